/*
 * Builds one wire packet from a batch of encoded Actions and writes it to the device's port,
 * keeping a copy for resend. CreateActionList checks the batch as a whole. SendActionList then
 * packages and releases each record and writes header, payload and checksum. WriteToBoard lets
 * other threads hand raw writes to the device's thread: WriteHandedOver drains them, and
 * CloseHandOver fails any still queued. Every write goes through WritePort and AfterWrite, which
 * keep the await state, the last-write time, the statistics and the outgoing callback.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "ActionRecord.h"
#include "DebugPrint.h"
#include "Device.h"
#include "DrovoErrorCodes.h"
#include "Recorder.h"
#include "ThreadId.h"

namespace {

constexpr int32_t kHeaderBytes = DROVO_WIRE_PACKET_HEADER_BYTES;
constexpr int32_t kFramingBytes = DROVO_WIRE_PACKET_FRAMING_BYTES;
// The scratch size for one packaged record: two leading bytes plus the full payload.
constexpr int32_t kPackagedActionBytes = 2 + DROVO_ACTION_PAYLOAD_SIZE;

void ReleaseBatch(Action** batch, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        ReleaseAction(batch[i]);
        batch[i] = nullptr;
    }
}

void LogFraming(const char* method, int32_t line) {
    DebugPrint("[TI:D] ERROR %s %s %i\n", method, "Device", line);
}

}  // namespace

// The length is clamped, so a negative length counts as 2 bytes and an oversized one as the full
// payload.
int32_t PackagedActionSize(const Action* action) {
    return 2 + std::clamp<int32_t>(action->length, 0, DROVO_ACTION_PAYLOAD_SIZE);
}

// Takes ownership of the records: every refusal path releases the whole batch, and SendActionList
// releases the rest.
int32_t Device::CreateActionList(Action** batch, int32_t count) {
    if (!batch || count <= 0)
        return -1;
    // A single null entry refuses the whole batch.
    if (std::find(batch, batch + count, nullptr) != batch + count) {
        ReleaseBatch(batch, count);
        return -1;
    }
    int32_t payloadLength = 0;
    bool sameTimeFactor = true;
    for (int32_t i = 0; i < count; ++i) {
        payloadLength += PackagedActionSize(batch[i]);
        sameTimeFactor = sameTimeFactor && batch[i]->timeFactor == batch[0]->timeFactor;
    }
    int32_t line = 0;
    // The first failing check sets the error. The packet must fit, the batch must stay within
    // GetMaxActions, and all records must share one time factor, because the header has only one
    // byte for it.
    if (payloadLength + kFramingBytes > kMaxPacketBytes) {
        line = 1760;
        m_iLastError = DROVO_BAD_PARAMETER;
    } else if (count > GetMaxActions()) {
        line = 1762;
        m_iLastError = DROVO_LIST_FULL;
    } else if (!sameTimeFactor) {
        line = 1764;
        m_iLastError = DROVO_BAD_PARAMETER;
    }
    if (line != 0) {
        LogFraming("Device::CreateActionList", line);
        ReleaseBatch(batch, count);
        return -1;
    }
    // Returns the port write result; a negative one becomes DROVO_SEND_FAILED.
    int32_t result = SendActionList(batch, count, payloadLength);
    if (result < 0) {
        LogFraming("Device::CreateActionList", 1768);
        m_iLastError = DROVO_SEND_FAILED;
    }
    return result;
}

int32_t Device::SendActionList(Action** batch, int32_t count, int32_t payloadLength) {
    if (!batch || !batch[0]) {
        LogFraming("Device::SendActionList", batch ? 1523 : 1519);
        m_iLastError = DROVO_BAD_PARAMETER;
        return -1;
    }
    // Never more payload than fits one packet, whatever the caller announced.
    payloadLength = std::clamp(payloadLength, 0, kMaxPacketBytes - kFramingBytes);
    uint8_t packet[kMaxPacketBytes] = {};
    packet[0] = DROVO_WIRE_START_BYTE;
    // Only the low byte of the first record's time factor goes in the header.
    packet[1] = static_cast<uint8_t>(batch[0]->timeFactor & 0xFF);
    // One byte holds the count; CreateActionList keeps it at or below GetMaxActions.
    packet[2] = static_cast<uint8_t>(count);
    int32_t payloadSum = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t scratch[kPackagedActionBytes];
        int32_t packaged = batch[i] ? Package_Action(batch[i], scratch, sizeof(scratch)) : 0;
        ReleaseAction(batch[i]);
        batch[i] = nullptr;
        // A skipped record has already been released, so it is dropped from the payload but not
        // leaked.
        if (packaged <= 0 || payloadSum + packaged > payloadLength)
            continue;
        std::memcpy(packet + kHeaderBytes + payloadSum, scratch, packaged);
        payloadSum += packaged;
    }
    // Little-endian payload length, for example 300 gives 0x2C then 0x01.
    packet[3] = static_cast<uint8_t>(payloadSum & 0xFF);
    packet[4] = static_cast<uint8_t>(payloadSum >> 8);
    packet[kHeaderBytes + payloadSum] = DrovoWireChecksum(packet, kHeaderBytes + payloadSum);
    const int32_t packetLength = payloadSum + kFramingBytes;
    m_iLastWriteLength = packetLength;
    m_iLastWriteActions = count;
    // The whole buffer is copied. m_iLastWriteLength tells ResendLastWrite how much of it is real,
    // and m_iLastWriteActions feeds the resent-actions count.
    std::memcpy(m_LastWrite, packet, sizeof(m_LastWrite));
    return WriteRaw(packet, packetLength);
}

int32_t Device::WriteRaw(const uint8_t* bytes, int32_t length) {
    const int32_t result = WritePort(bytes, length, false);
    AfterWrite(result, bytes, length);
    return result;
}

int32_t Device::WriteToBoard(const uint8_t* bytes, int32_t length) {
    if (OnOwnThread()) {
        // A callback of this device: its thread is here, so it writes now.
        const int32_t result = WritePort(bytes, length, true);
        AfterWrite(result, bytes, length);
        return result;
    }
    RawWrite write{bytes, length};
    std::unique_lock<std::mutex> hold(m_RawLock);
    // A closed or stopping device fails at once, and AfterWrite(-1) still counts a sent packet.
    if (m_bRawClosed || m_bStopping || !m_pPlatform || m_iConnected != 1) {
        hold.unlock();
        AfterWrite(-1, bytes, length);
        return -1;
    }
    m_RawWrites.push_back(&write);
    Wake();
    // A caller running on some device thread waits only kRawHandOffLimitMs for its record to be
    // picked up, then withdraws it.
    if (OnSomeDeviceThread()) {
        const auto limit = std::chrono::milliseconds(kRawHandOffLimitMs);
        if (!m_RawDone.wait_for(hold, limit, [&write] { return write.taken || write.done; })) {
            // The record was not taken and the lock is still held, so it is still in the queue to
            // erase.
            m_RawWrites.erase(std::find(m_RawWrites.begin(), m_RawWrites.end(), &write));
            hold.unlock();
            AfterWrite(-1, bytes, length);
            return -1;
        }
    }
    // write lives on this stack frame, so the call may return only once done is set.
    m_RawDone.wait(hold, [&write] { return write.done; });
    return write.result;
}

void Device::WriteHandedOver() {
    for (;;) {
        RawWrite* write;
        {
            std::lock_guard<std::mutex> hold(m_RawLock);
            if (m_RawWrites.empty())
                return;
            write = m_RawWrites.front();
            m_RawWrites.pop_front();
            // taken is set under the lock, so a time-limited waiter sees either taken or a record
            // still queued.
            write->taken = true;
        }
        m_RawDone.notify_all();
        const int32_t result = WritePort(write->bytes, write->length, true);
        AfterWrite(result, write->bytes, write->length);
        {
            // The writer may return, and its record go, as soon as this lock is released.
            std::lock_guard<std::mutex> hold(m_RawLock);
            write->result = result;
            write->done = true;
        }
        m_RawDone.notify_all();
    }
}

void Device::CloseHandOver() {
    std::deque<RawWrite*> failed;
    {
        std::lock_guard<std::mutex> hold(m_RawLock);
        // Set before the swap, so WriteToBoard refuses new records from here on.
        m_bRawClosed = true;
        failed.swap(m_RawWrites);
    }
    for (RawWrite* write : failed)
        AfterWrite(-1, write->bytes, write->length);
    {
        std::lock_guard<std::mutex> hold(m_RawLock);
        for (RawWrite* write : failed)
            write->done = true;
    }
    m_RawDone.notify_all();
}

int32_t Device::WritePort(const uint8_t* bytes, int32_t length, bool remember) {
    if (!m_pPlatform || m_bStopping || m_bPortClosed)
        return -1;
    // Marked before the bytes go out: the silence limit counts from this write.
    const int64_t previousWriteNs = m_LastWriteNs.exchange(SteadyNowNs());
    // Awaiting is set before the write. A failed write restores it and the previous write time, so
    // the failure starts no silence wait.
    const int32_t wasAwaiting = m_iAwaitingResponse.exchange(1);
    const int32_t result = m_pPlatform->Write(m_Connection, bytes, length);
    // Stamped at once: the written event says when the port took the bytes.
    if (ActiveTimeline())
        m_WriteReturned = TimelineStamp::Now();
    if (result >= 0) {
        if (Recorder* recorder = ActiveRecorder(m_iGivenId))
            recorder->NotePacket(Recorder::Kind::Out, bytes, length);
    }
    if (result < 0) {
        m_iAwaitingResponse = wasAwaiting;
        m_LastWriteNs = previousWriteNs;
    } else if (remember) {
        // An oversized write leaves the saved length at 0, so a later resend sends nothing. Raw
        // writes report 0 actions to the resend statistics.
        const bool fits = length <= kMaxPacketBytes;
        m_iLastWriteLength = fits ? length : 0;
        m_iLastWriteActions = 0;
        if (fits)
            std::memcpy(m_LastWrite, bytes, length);
    }
    return result;
}

void Device::AfterWrite(int32_t result, const uint8_t* bytes, int32_t length) {
    if (result >= 0) {
        m_Stats.CountWritten();
        // A client writing in the turn found no callback set; one set since sees the next write.
        OutgoingDataCallback callback = m_bClientWriting ? nullptr : m_pOutgoingDataCallback.load();
        if (callback) {
            callback(m_ID, bytes, length);
        }
    }
    // Counted whether or not the write succeeded.
    ++m_iPacketsSent;
}
