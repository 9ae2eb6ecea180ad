/*
 * Implements a platform that stands in for a serial port, so tests can script what each Read
 * answers and observe every Write. Read answers first from queued read steps, one per call, then
 * from a byte stream that Feed and the auto-reply fill. Write records each packet and its thread,
 * wakes WaitForWrites, and hands the packet to the auto-reply, whose answer joins the stream or,
 * once after DeferNextReply, is held for the next read that finds the stream empty. One mutex
 * guards all state except the three atomic write counters.
 */
#include "ScriptedPlatform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Device.h"
#include "DrovoErrorCodes.h"
#include "DrovoWire.h"

Bytes MakeReply(uint8_t type, const Bytes& payload) {
    Bytes packet = {0x02, type, static_cast<uint8_t>(payload.size())};
    packet.insert(packet.end(), payload.begin(), payload.end());
    // The checksum covers start byte, type, length and payload and goes last, so a two-byte
    // payload makes a six-byte packet.
    packet.push_back(DrovoWireChecksum(packet.data(), static_cast<int32_t>(packet.size())));
    return packet;
}

Bytes MakeAck(uint8_t command) {
    // Type 0xC9 with the acknowledged command echoed, then a zero byte.
    return MakeReply(0xC9, {command, 0x00});
}

ScriptedPlatform::AutoReply ScriptedPlatform::AckEverything(int32_t firmwareMajor) {
    return [firmwareMajor](const Bytes& written) {
        // Index 5 holds the first command byte of a framed packet, as in the eight-byte firmware
        // request that carries 0x42 there.
        const bool firmwareRequest = written.size() == 8 && written[5] == 0x42;
        if (firmwareRequest && firmwareMajor >= 0) {
            return MakeReply(0xC8, {0x42, 0x00, static_cast<uint8_t>(firmwareMajor)});
        }
        // Writes of five bytes or fewer have no command byte and are acknowledged as command 0.
        return MakeAck(written.size() > 5 ? written[5] : 0);
    };
}

int32_t ScriptedPlatform::Init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted even when the scripted result makes Init fail.
    ++m_initCount;
    return m_initResult < 0 ? m_initError : 0;
}

int32_t ScriptedPlatform::Discover(std::vector<std::string>& names, const CancelFlag*,
                                   int32_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    names = m_names;
    // A limit of zero or less keeps every name; with five names and limit 3, three are returned.
    if (limit > 0 && names.size() > static_cast<size_t>(limit))
        names.resize(limit);
    return static_cast<int32_t>(names.size());
}

int32_t ScriptedPlatform::Connect(DeviceConnection& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connectResult < 0)
        return m_connectError;
    // Close clears the handle again.
    connection.handle = this;
    return 0;
}

int32_t ScriptedPlatform::Close(DeviceConnection& connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_closeCount;
    connection.handle = nullptr;
    return 0;
}

int32_t ScriptedPlatform::Read(DeviceConnection& connection, int32_t bytesWanted, uint8_t* buffer,
                               int32_t* bytesRead, int32_t mode) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Every call is logged, including those a step answers or that are refused.
    m_wanted.push_back(bytesWanted);
    m_modes.push_back(mode);
    *bytesRead = 0;
    if (!m_steps.empty()) {
        ReadStep step = m_steps.front();
        m_steps.pop_front();
        // A step ignores bytesWanted and delivers its bytes, capped only by the buffer size
        // constant.
        size_t count = std::min<size_t>(step.bytes.size(), kReadBufferBytes);
        std::copy_n(step.bytes.begin(), count, buffer);
        *bytesRead = static_cast<int32_t>(count);
        if (step.gone)
            connection.portGone = true;
        // A failing step still reports the bytes it copied.
        return step.result < 0 ? step.error : 0;
    }
    // Checked only after the steps, so a scripted step answers even a negative request.
    if (bytesWanted < 0) {
        return DROVO_BAD_PARAMETER;
    }
    if (m_stream.empty() && m_replyDeferred) {
        const int32_t delayMs = m_deferReplyMs;
        Bytes reply = std::move(m_deferredReply);
        m_deferReplyMs = 0;
        m_replyDeferred = false;
        // The lock is released while sleeping so Write and Feed can run meanwhile. The reply lands
        // after the sleep, yet this read still answers idle; only the next read sees it.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        lock.lock();
        m_stream.insert(m_stream.end(), reply.begin(), reply.end());
        return m_idleReadError;
    }
    if (m_stream.empty()) {
        return m_idleReadError;
    }
    // With 4 bytes buffered and 6 wanted, 4 are copied and a partial read is returned.
    size_t count = std::min<size_t>(m_stream.size(), bytesWanted);
    std::copy_n(m_stream.begin(), count, buffer);
    m_stream.erase(m_stream.begin(), m_stream.begin() + count);
    *bytesRead = static_cast<int32_t>(count);
    if (count < static_cast<size_t>(bytesWanted)) {
        return DROVO_PARTIAL_READ;
    }
    return 0;
}

int32_t ScriptedPlatform::Write(DeviceConnection& connection, const uint8_t* bytes, int32_t count) {
    int32_t active = ++m_activeWrites;
    // Lock-free maximum: compare_exchange_weak reloads seen on failure, and the loop ends once the
    // stored maximum is at least active.
    for (int32_t seen = m_maxActiveWrites; active > seen;) {
        if (m_maxActiveWrites.compare_exchange_weak(seen, active))
            break;
    }
    // Sleeping outside the mutex lets concurrent writes overlap, which MaxConcurrentWrites then
    // shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_writeDelayMs.load()));
    --m_activeWrites;
    std::lock_guard<std::mutex> lock(m_mutex);
    Bytes written(bytes, bytes + count);
    // Recorded before the failure check, so failed writes appear in Writes too.
    m_writes.push_back(written);
    m_writers.insert(std::this_thread::get_id());
    m_written.notify_all();
    if (m_writeResult < 0) {
        if (m_writeFailureGone)
            connection.portGone = true;
        // A failing write returns the scripted result itself and produces no auto-reply.
        return m_writeResult;
    }
    if (m_autoReply) {
        Bytes reply = m_autoReply(written);
        // Only one reply is held at a time; while one is held, later replies go straight to the
        // stream.
        if (m_deferReplyMs > 0 && !m_replyDeferred) {
            m_deferredReply = std::move(reply);
            m_replyDeferred = true;
        } else {
            m_stream.insert(m_stream.end(), reply.begin(), reply.end());
        }
    }
    return count;
}

void ScriptedPlatform::QueueRead(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back({0, 0, bytes});
}

void ScriptedPlatform::QueueReadError(int32_t error, const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back({-1, error, bytes});
}

void ScriptedPlatform::DeferNextReply(int32_t delayMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deferReplyMs = delayMs;
}

void ScriptedPlatform::Feed(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stream.insert(m_stream.end(), bytes.begin(), bytes.end());
}

void ScriptedPlatform::SetAutoReply(AutoReply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_autoReply = std::move(reply);
}

void ScriptedPlatform::SetConnectResult(int32_t result, int32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectResult = result;
    m_connectError = error;
}

void ScriptedPlatform::SetInitResult(int32_t result, int32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_initResult = result;
    m_initError = error;
}

void ScriptedPlatform::QueueReadErrorPortGone(int32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps.push_back({-1, error, {}, true});
}

void ScriptedPlatform::SetWriteFailureMeansGone(bool gone) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeFailureGone = gone;
}

void ScriptedPlatform::SetWriteResult(int32_t result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeResult = result;
}

void ScriptedPlatform::SetDiscoveredNames(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_names = std::move(names);
}

void ScriptedPlatform::SetIdleReadError(int32_t error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleReadError = error;
}

std::vector<Bytes> ScriptedPlatform::Writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

bool ScriptedPlatform::WaitForWrites(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked under the lock first, so writes made before the wait count and
    // spurious wakeups are ignored.
    return m_written.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_writes.size() >= count; });
}

int32_t ScriptedPlatform::CloseCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closeCount;
}

void ScriptedPlatform::SetWriteDelayMs(int32_t delayMs) {
    // Atomic, because Write reads it before taking the mutex.
    m_writeDelayMs = delayMs;
}

std::set<std::thread::id> ScriptedPlatform::WriterThreads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writers;
}

int32_t ScriptedPlatform::MaxConcurrentWrites() const {
    return m_maxActiveWrites;
}

int32_t ScriptedPlatform::InitCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initCount;
}

std::vector<int32_t> ScriptedPlatform::WantedCounts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wanted;
}

std::vector<int32_t> ScriptedPlatform::ReadModes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modes;
}
