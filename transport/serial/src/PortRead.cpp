#include "PortRead.h"

#include <unistd.h>

#include <cstring>

#include "DrovoErrorCodes.h"
#include "ModuleState.h"
#include "Port.h"
#include "SysCall.h"

namespace drovo_serial {
namespace {

constexpr int kFailed = -1;
constexpr int kPortGone = -2;

// Moves what is waiting on the port, up to `room` bytes, to `dest`. Returns the byte count
// (0 when nothing waits), kPortGone when the port went away (it hung up, or the system answered
// ENODEV, ENXIO or EIO), or kFailed when the read failed otherwise.
int Drain(int fd, uint8_t* dest, int room) {
    ssize_t got = SysCall("read", [&] { return read(fd, dest, static_cast<size_t>(room)); });
    if (got > 0) {
        return static_cast<int>(got);
    }
    // In raw mode without a minimum count a terminal answers "no bytes" with 0 rather than
    // EAGAIN, and it answers a hang-up with 0 as well; only poll tells the two apart.
    if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        return PortFailed(fd) ? kPortGone : 0;
    }
    return MeansPortGone(errno) ? kPortGone : kFailed;
}

void EndPendingRead(DrovoIoRecord* record) {
    record->pending = 0;
    record->wanted = 0;
    record->gathered = 0;
}

int Fail(int code) {
    SetLastError(code);
    return -1;
}

// Ends the pending read after Gather failed with `why` and reports it.
int FailRead(DrovoIoRecord* record, int why) {
    EndPendingRead(record);
    if (why == kPortGone) {
        SetLastErrorPortGone(DROVO_FAILED_TO_READ);
        return -1;
    }
    return Fail(DROVO_FAILED_TO_READ);
}

bool LineQuiet(const DrovoIoRecord* record) {
    const int64_t timeout = ReadTimeoutNs();
    return timeout > 0 && (record->lastByteNs == 0 || NowNs() - record->lastByteNs >= timeout);
}

// Hands the gathered bytes to the caller and ends the read.
void Deliver(DrovoIoRecord* record, uint8_t* buffer, int32_t* bytesRead) {
    memcpy(buffer, record->buffer, static_cast<size_t>(record->gathered));
    *bytesRead = record->gathered;
    EndPendingRead(record);
}

// Takes the bytes that have come since the last call into the pending read.
int Gather(int fd, DrovoIoRecord* record) {
    int got = Drain(fd, record->buffer + record->gathered, record->wanted - record->gathered);
    if (got > 0) {
        record->gathered += got;
        record->lastByteNs = NowNs();
    }
    return got;
}

}  // namespace

int StartRead(int fd, DrovoIoRecord* record, int32_t count, uint8_t* buffer, int32_t* bytesRead) {
    EndPendingRead(record);
    record->pending = 1;
    record->wanted = count;
    if (int got = Gather(fd, record); got < 0) {
        return FailRead(record, got);
    }
    if (record->gathered == count) {
        Deliver(record, buffer, bytesRead);
        return 0;
    }
    // A quiet line leaves the read pending, as an overlapped read does: the caller waits for
    // the port to become readable (serial_GetReadableDescriptor) instead of asking again.
    if (record->gathered == 0 && LineQuiet(record)) {
        EndPendingRead(record);
        return Fail(DROVO_NO_READ);
    }
    return Fail(DROVO_READ_PENDING);
}

int CollectRead(int fd, DrovoIoRecord* record, int32_t count, uint8_t* buffer, int32_t* bytesRead) {
    if (!record->pending) {
        return Fail(DROVO_INTERNAL_ERROR);
    }
    if (count != record->wanted) {
        return Fail(DROVO_BAD_PARAMETER);
    }
    int got = Gather(fd, record);
    if (got < 0) {
        return FailRead(record, got);
    }
    if (record->gathered == record->wanted) {
        Deliver(record, buffer, bytesRead);
        return 0;
    }
    if (got > 0 || !LineQuiet(record)) {
        return Fail(DROVO_READ_PENDING);
    }
    if (record->gathered == 0) {
        EndPendingRead(record);
        return Fail(DROVO_NO_READ);
    }
    Deliver(record, buffer, bytesRead);
    return Fail(DROVO_PARTIAL_READ);
}

}  // namespace drovo_serial
