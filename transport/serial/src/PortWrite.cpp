#include "PortWrite.h"

#include <poll.h>
#include <unistd.h>

#include "DrovoErrorCodes.h"
#include "ModuleState.h"
#include "Port.h"
#include "SysCall.h"

namespace drovo_serial {
namespace {

constexpr int64_t kWriteTimeoutNs = 2LL * 1000 * 1000 * 1000;

// Waits until the port takes more bytes, or until `cancelFd` (when not -1) becomes readable.
// Returns 0, or the error code to report; sets gone when the port hung up.
int WaitWritable(int fd, int cancelFd, int64_t deadline, bool& gone) {
    int64_t left = deadline - NowNs();
    if (left <= 0) {
        return DROVO_INTERNAL_ERROR;
    }
    pollfd entries[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    const nfds_t count = cancelFd >= 0 ? 2 : 1;
    int ready = SysCall(
        "poll", [&] { return poll(entries, count, static_cast<int>(left / 1000000) + 1); });
    if (ready < 0 || (entries[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        gone = ready > 0;
        return DROVO_FAILED_TO_READ;
    }
    // The owner is closing the connection: the rest of the bytes must not go out later.
    if (count == 2 && entries[1].revents != 0) {
        return DROVO_INTERNAL_ERROR;
    }
    return ready == 0 ? DROVO_INTERNAL_ERROR : 0;
}

}  // namespace

int WriteAll(int fd, int cancelFd, const uint8_t* bytes, int32_t count) {
    const int64_t deadline = NowNs() + kWriteTimeoutNs;
    int32_t written = 0;
    while (written < count) {
        ssize_t put = SysCall("write", [&] {
            return write(fd, bytes + written, static_cast<size_t>(count - written));
        });
        if (put > 0) {
            written += static_cast<int32_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (MeansPortGone(errno)) {
                SetLastErrorPortGone(DROVO_FAILED_TO_READ);
            } else {
                SetLastError(DROVO_FAILED_TO_READ);
            }
            return -1;
        }
        bool gone = false;
        int code = WaitWritable(fd, cancelFd, deadline, gone);
        if (code != 0) {
            if (gone) {
                SetLastErrorPortGone(code);
            } else {
                SetLastError(code);
            }
            return -1;
        }
    }
    return count;
}

}  // namespace drovo_serial
