/*
 * Simulates a serial controller on a pseudo-terminal. The constructor opens a raw pty pair and
 * starts a worker thread that polls the master end, frames the host's packets, records them and
 * writes replies. Test code on other threads shapes the behaviour through setters that change
 * shared state under m_lock: queued replies, silence, hang-up counts, chunking, junk prefixes and
 * reply delays. It reads results back or waits on m_changed for a packet count. Every reply goes
 * through Write, which holds m_writeLock so bytes from the worker and from direct Send calls never
 * interleave; delayed replies wait in m_delayed until the worker flushes them between polls.
 */
#include "SimController.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace drovo_sim {
namespace {

// The length field sits in header bytes 3 and 4, low byte first, and one byte follows the payload,
// so a whole packet is header, payload length and one.
constexpr size_t kHeaderSize = 5;
// Cap used in framing: a header announcing a longer packet is treated as noise.
constexpr size_t kMaxPacket = 1024;
// The worker's longest poll wait, and the step of the drain loop and of the paused-reading wait.
constexpr int kPollMs = 10;
// Bound both on the drain before a hang-up and on waiting for room during a blocked write.
constexpr int kWriteGiveUpMs = 1000;

// Returns byte 5, the first payload byte, which serves as the command code in refusals and fault
// lists. It returns 0 when the payload is empty or the raw bytes end there; for example, a 6-byte
// packet gives 0.
uint8_t FirstCommand(const SimPacket& packet) {
    return packet.raw.size() > kHeaderSize + 1 && packet.payloadLength > 0 ? packet.raw[5] : 0;
}

// The opening exchange of a connection asks only for the firmware version and segment list.
bool IsCommandPacket(const SimPacket& packet) {
    // An unreadable packet counts as a command, so queued refusals apply to it.
    if (!packet.decoded) {
        return true;
    }
    // Any action other than 0x42 or 0x45 makes a command: {0x42, 0x45} gives false, while {0x42,
    // 0x11} gives true. A decoded packet with no actions also gives false.
    for (const SimAction& action : packet.actions) {
        if (action.command != 0x42 && action.command != 0x45) {
            return true;
        }
    }
    return false;
}

}  // namespace

// On failure both descriptors are -1 and no worker starts, so Ok reports false. The name buffer
// receives the terminal's path, which becomes PortName.
SimController::SimController() {
    char name[256] = {};
    if (openpty(&m_master, &m_terminal, name, nullptr, nullptr) != 0) {
        m_master = m_terminal = -1;
        return;
    }
    termios raw{};
    tcgetattr(m_terminal, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_terminal, TCSANOW, &raw);
    // A non-blocking master lets WriteAll see EAGAIN and poll, rather than hang when the host
    // stops reading.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_terminal, F_SETFD, FD_CLOEXEC);
    m_portName = name;
    // Started last, once every member the worker reads has been set.
    m_worker = std::thread(&SimController::Run, this);
}

// m_stop is set under the lock and then notified. This wakes the worker from its hung-up and
// paused waits, and wakes any HangUp caller. The join comes before the close, so the worker never
// polls a closed descriptor.
SimController::~SimController() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    // After a hang-up both descriptors are already -1, so they are not closed twice.
    if (m_master >= 0) {
        close(m_master);
    }
    if (m_terminal >= 0) {
        close(m_terminal);
    }
}

// True only when the constructor got a pty and started the worker, until the destructor joins it.
bool SimController::Ok() const {
    return m_worker.joinable();
}

const std::string& SimController::PortName() const {
    return m_portName;
}

void SimController::SetFirmware(uint8_t major, uint8_t minor) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_firmwareMajor = major;
    m_firmwareMinor = minor;
}

void SimController::SetSegments(std::vector<uint8_t> lastTactors) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_segments = std::move(lastTactors);
}

// A negative level leaves battery requests with a plain acknowledgement in NormalReply.
void SimController::SetBatteryLevel(int level) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_batteryLevel = level;
}

// 0 reports a passed test, a positive code reports a one-entry fault list, and a negative value
// gives a plain acknowledgement.
void SimController::SetSelfTestResult(int faultCode) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_selfTestResult = faultCode;
}

// Each entry is consumed by one command packet, and the command code is read from that packet when
// it arrives. A count of 0 adds nothing.
void SimController::RefuseCommands(size_t count, uint8_t reason) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (size_t i = 0; i < count; ++i) {
        m_commandReplies.push_back([reason](const SimPacket& packet) {
            return reply::Refuse(FirstCommand(packet), reason);
        });
    }
}

// Shares the queue with RefuseCommands, so it answers the command packet after any refusals queued
// earlier.
void SimController::ControllerErrorForNextCommand() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_commandReplies.push_back([](const SimPacket&) { return reply::ControllerError(); });
}

// Compared with the packet count, which starts at 1: with 3, packets 1 to 3 are answered and later
// ones are not.
void SimController::SetSilentAfter(size_t packets) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_silentAfter = packets;
}

// Hang-up is requested once the count reaches this value, after that packet's reply; with 0, the
// first packet triggers it.
void SimController::HangUpAfter(size_t packets) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hangUpAfter = packets;
}

// One-shot replies come before the command queue and apply to any packet, including connect
// packets.
void SimController::QueueReply(ReplyMaker maker) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_oneShotReplies.push_back(std::move(maker));
}

void SimController::ReplyNextWith(std::vector<uint8_t> bytes) {
    QueueReply([bytes](const SimPacket&) { return bytes; });
}

void SimController::RefuseNext(uint8_t reason) {
    QueueReply(
        [reason](const SimPacket& packet) { return reply::Refuse(FirstCommand(packet), reason); });
}

void SimController::FaultListNext(const std::vector<reply::Fault>& faults) {
    QueueReply([faults](const SimPacket& packet) {
        return reply::FaultList(FirstCommand(packet), faults);
    });
}

// Packets are still counted, recorded and observed while silent, but no queued reply is consumed.
void SimController::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_silent = silent;
}

// A chunk size of 0 sends each reply in one write.
void SimController::SetChunking(size_t chunkSize, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_chunkSize = chunkSize;
    m_chunkPause = pause;
}

void SimController::SetJunkPrefix(std::vector<uint8_t> junk) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_junk = std::move(junk);
}

// The longest delay is raised to the shortest: 20 and 5 become 20 and 20. With a longest of 0 no
// delay is drawn.
void SimController::SetReplyDelay(std::chrono::milliseconds shortest,
                                  std::chrono::milliseconds longest) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_replyDelayMin = shortest;
    m_replyDelayMax = std::max(shortest, longest);
}

void SimController::SendBeltChange(uint8_t reason) {
    Write(reply::BeltChange(reason));
}

void SimController::SendControllerError() {
    Write(reply::ControllerError());
}

// Runs on the caller's thread; m_writeLock keeps these bytes apart from the worker's replies.
void SimController::Send(const std::vector<uint8_t>& bytes) {
    Write(bytes);
}

// Blocks until the worker has closed the pty, or until the controller is being destroyed. It
// returns at once when no worker runs.
void SimController::HangUp() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_worker.joinable()) {
        return;
    }
    m_hangUpRequested = true;
    m_changed.wait(lock, [this] { return m_hungUp || m_stop; });
}

// Returns a copy; it holds only packets received while keeping was enabled.
std::vector<SimPacket> SimController::Packets() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_packets;
}

size_t SimController::PacketCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_packetCount;
}

// Counts every packet since start, kept or not. HandlePacket notifies after each one, and the call
// returns false on timeout.
bool SimController::WaitForPackets(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_packetCount >= count; });
}

void SimController::SetKeepPackets(bool keep) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_keepPackets = keep;
}

// Firmware, segments, battery, self-test and the hang-up count are left as they are.
void SimController::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_oneShotReplies.clear();
    m_commandReplies.clear();
    m_silentAfter = SIZE_MAX;
    m_silent = false;
    m_chunkSize = 0;
    m_chunkPause = std::chrono::milliseconds(0);
    m_junk.clear();
    m_replyDelayMin = m_replyDelayMax = std::chrono::milliseconds(0);
    // The worker discards any partly framed bytes at its next read, so a packet cut off earlier
    // cannot absorb new bytes.
    m_dropIncoming = true;
    m_reading = true;
}

// While paused the worker skips poll, so delayed replies also stay unsent.
void SimController::SetReading(bool reading) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_reading = reading;
}

// Called on the worker thread, outside m_lock, once per framed packet.
void SimController::SetPacketObserver(std::function<void(const SimPacket&)> observer) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_observer = std::move(observer);
}

// Each pass checks the control flags under the lock, sends due delayed replies, polls the master,
// reads up to 4096 bytes, timestamps the read and hands the bytes to framing.
void SimController::Run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m_stop) {
                return;
            }
            if (m_hangUpRequested && !m_hungUp) {
                // m_lock is released before the drain so that setters are not blocked for up to a
                // second. The lock order matches Write: m_writeLock first, then m_lock. Holding
                // m_writeLock keeps any reply from starting while the pty is drained and closed.
                lock.unlock();
                std::lock_guard<std::mutex> writing(m_writeLock);
                WaitUntilRead();
                lock.lock();
                close(m_master);
                close(m_terminal);
                // At -1, later Write calls return without writing.
                m_master = m_terminal = -1;
                m_hungUp = true;
                m_changed.notify_all();
            }
            // After a hang-up the worker idles until the destructor sets m_stop.
            if (m_hungUp) {
                m_changed.wait(lock, [this] { return m_stop; });
                return;
            }
            if (!m_reading) {
                // The host's bytes pile up in the terminal until its writes block.
                m_changed.wait_for(lock, std::chrono::milliseconds(kPollMs));
                continue;
            }
        }
        pollfd entry{m_master, POLLIN, 0};
        // The timeout comes from SendDueReplies and never exceeds kPollMs, so the flags are
        // checked again within that time.
        if (poll(&entry, 1, SendDueReplies()) == 1 && (entry.revents & POLLIN)) {
            uint8_t chunk[4096];
            ssize_t got = read(m_master, chunk, sizeof chunk);
            if (got > 0) {
                timespec monotonic{};
                timespec realtime{};
                clock_gettime(CLOCK_MONOTONIC, &monotonic);
                clock_gettime(CLOCK_REALTIME, &realtime);
                // Stored for HandlePacket: every packet completed by this read gets the same
                // timestamps.
                m_readMonotonicNs = monotonic.tv_sec * 1000000000LL + monotonic.tv_nsec;
                m_readRealtimeNs = realtime.tv_sec * 1000000000LL + realtime.tv_nsec;
                TakeBytes(chunk, static_cast<size_t>(got));
            }
        }
    }
}

// Closing the controller's end throws away what the host has not read yet, so a hang-up first
// lets the host take the last reply: it waits until the terminal has held no unread byte for
// a few polls in a row (bytes written reach the host's side a moment later), at most a second.
void SimController::WaitUntilRead() const {
    // FIONREAD on the terminal end counts bytes the host has not read yet. Five quiet polls take
    // about 50 ms, and a failing ioctl ends the wait at once.
    int quietPolls = 0;
    for (int waited = 0; waited < kWriteGiveUpMs && quietPolls < 5; waited += kPollMs) {
        int pending = 0;
        if (ioctl(m_terminal, FIONREAD, &pending) != 0) {
            return;
        }
        quietPolls = pending == 0 ? quietPolls + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// Frames host packets out of the byte stream: bytes before a start byte are skipped, and a
// header announcing more than a packet can hold is taken for noise.
void SimController::TakeBytes(const uint8_t* bytes, size_t count) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // m_incoming is used only on the worker thread, so only the flag needs the lock.
        if (m_dropIncoming) {
            m_incoming.clear();
            m_dropIncoming = false;
        }
    }
    m_incoming.insert(m_incoming.end(), bytes, bytes + count);
    for (;;) {
        size_t start = 0;
        // Skips to the first 0x02 start byte, discarding everything before it.
        while (start < m_incoming.size() && m_incoming[start] != 0x02) {
            ++start;
        }
        m_incoming.erase(m_incoming.begin(), m_incoming.begin() + start);
        if (m_incoming.size() < kHeaderSize) {
            return;
        }
        // Length bytes 0x04 0x00 give 5 + 4 + 1 = 10 bytes.
        size_t total = kHeaderSize + (m_incoming[3] | (m_incoming[4] << 8)) + 1;
        if (total > kMaxPacket) {
            // Only the start byte is dropped, so a real start byte inside the rejected header is
            // found on the next pass. For example, length bytes FF FF announce 65541 bytes.
            m_incoming.erase(m_incoming.begin());
            continue;
        }
        if (m_incoming.size() < total) {
            // An incomplete packet stays buffered for the next read.
            return;
        }
        std::vector<uint8_t> raw(m_incoming.begin(), m_incoming.begin() + total);
        m_incoming.erase(m_incoming.begin(), m_incoming.begin() + total);
        // Replies are written from here, so framing waits while a reply goes out.
        HandlePacket(raw);
    }
}

// Counting, recording and choosing the reply happen under m_lock. The observer and the writes run
// outside it, so a slow host or observer does not block the setters.
void SimController::HandlePacket(const std::vector<uint8_t>& raw) {
    SimPacket packet = SimPacket::FromBytes(raw);
    packet.receivedMonotonicNs = m_readMonotonicNs;
    packet.receivedRealtimeNs = m_readRealtimeNs;
    std::vector<uint8_t> answer;
    std::function<void(const SimPacket&)> observer;
    bool hangUp = false;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_packetCount;
        if (m_keepPackets) {
            m_packets.push_back(packet);
        }
        observer = m_observer;
        // A silent packet never reaches AnswerFor, so queued replies stay for later packets.
        if (!m_silent && m_packetCount <= m_silentAfter) {
            answer = AnswerFor(packet);
        }
        // Checked even for silent packets.
        hangUp = m_packetCount >= m_hangUpAfter;
        if (!answer.empty() && m_replyDelayMax.count() > 0) {
            // Uniform over the inclusive range from the shortest to the longest delay.
            std::uniform_int_distribution<long> draw(m_replyDelayMin.count(),
                                                     m_replyDelayMax.count());
            delay = std::chrono::milliseconds(draw(m_delayDraws));
        }
    }
    m_changed.notify_all();
    if (observer) {
        observer(packet);
    }
    if (!answer.empty() && (delay.count() > 0 || !m_delayed.empty())) {
        // A controller answers in turn: a reply never overtakes the one before it.
        auto due = std::chrono::steady_clock::now() + delay;
        if (!m_delayed.empty()) {
            // A reply drawn with 0 ms behind one due in 200 ms is still queued, and becomes due at
            // the same moment, after it.
            due = std::max(due, m_delayed.back().first);
        }
        m_delayed.emplace_back(due, std::move(answer));
    } else if (!answer.empty()) {
        Write(answer);
    }
    if (hangUp) {
        // The worker is this thread: it closes the terminal on its next pass.
        std::lock_guard<std::mutex> lock(m_lock);
        m_hangUpRequested = true;
    }
}

// Caller holds m_lock.
std::vector<uint8_t> SimController::AnswerFor(const SimPacket& packet) {
    // Connect packets get normal replies while refusals wait. With two queued refusals, the
    // connect is answered normally and the next two command packets are refused.
    std::deque<ReplyMaker>* queue = nullptr;
    if (!m_oneShotReplies.empty()) {
        queue = &m_oneShotReplies;
    } else if (!m_commandReplies.empty() && IsCommandPacket(packet)) {
        queue = &m_commandReplies;
    }
    if (!queue) {
        return NormalReply(packet);
    }
    // The maker runs with m_lock held, so it must not call the controller's setters, which lock
    // the same non-recursive mutex.
    std::vector<uint8_t> answer = queue->front()(packet);
    queue->pop_front();
    return answer;
}

// Caller holds m_lock.
std::vector<uint8_t> SimController::NormalReply(const SimPacket& packet) {
    // The checksum is judged before decoding, and the reason codes are passed through unchanged.
    const uint8_t command = FirstCommand(packet);
    if (!packet.checksumOk) {
        return reply::Refuse(command, 2);
    }
    if (!packet.decoded) {
        // A CommandName beginning with "Unknown" marks a code that has no name.
        bool known = CommandName(command).compare(0, 7, "Unknown") != 0;
        return reply::Refuse(command, known ? 3 : 4);
    }
    // Answers to several requests in one packet are concatenated in a fixed order: firmware,
    // segments, battery, self-test. When none applies, the first command is acknowledged.
    std::vector<uint8_t> answer;
    if (packet.Has(0x42)) {
        answer = reply::Firmware(m_firmwareMajor, m_firmwareMinor);
    }
    if (packet.Has(0x45)) {
        std::vector<uint8_t> segments = reply::Segments(m_segments);
        answer.insert(answer.end(), segments.begin(), segments.end());
    }
    if (packet.Has(0x3A) && m_batteryLevel >= 0) {
        std::vector<uint8_t> battery = reply::Make(reply::kData, {0x3A, static_cast<uint8_t>(m_batteryLevel)});
        answer.insert(answer.end(), battery.begin(), battery.end());
    }
    if (packet.Has(0x30) && m_selfTestResult >= 0) {
        std::vector<uint8_t> test =
            m_selfTestResult == 0
                ? reply::Make(reply::kData, {0x30, 0})
                : reply::FaultList(0x30, {{1, 1, static_cast<uint8_t>(m_selfTestResult)}});
        answer.insert(answer.end(), test.begin(), test.end());
    }
    return answer.empty() ? reply::Acknowledge(command) : answer;
}

// Writes every due reply in order, then returns the poll timeout. This is kPollMs when nothing
// waits; otherwise it is the time to the next due reply plus 1, clamped to 0 to kPollMs. For
// example, 3.4 ms truncates to 3 and gives 4, and an overdue reply gives 0.
int SimController::SendDueReplies() {
    while (!m_delayed.empty() && m_delayed.front().first <= std::chrono::steady_clock::now()) {
        Write(m_delayed.front().second);
        m_delayed.pop_front();
    }
    if (m_delayed.empty()) {
        return kPollMs;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_delayed.front().first - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long>(wait.count() + 1, 0, kPollMs));
}

void SimController::Write(const std::vector<uint8_t>& bytes) {
    // Held for the whole reply, so the pieces of two replies never interleave.
    std::lock_guard<std::mutex> writing(m_writeLock);
    std::vector<uint8_t> wire;
    size_t chunkSize = 0;
    std::chrono::milliseconds pause{0};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_master < 0) {
            return;
        }
        // The junk prefix goes before every reply, and chunking splits junk and reply together.
        // Three junk bytes and a 6-byte reply, in chunks of 4, go out as 4, 4 and 1 bytes.
        wire = m_junk;
        chunkSize = m_chunkSize;
        pause = m_chunkPause;
    }
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    size_t piece = chunkSize ? chunkSize : wire.size();
    for (size_t at = 0; at < wire.size(); at += piece) {
        if (at > 0) {
            std::this_thread::sleep_for(pause);
            // A hang-up requested meanwhile cuts the reply short, as a cable pulled mid-packet.
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_hangUpRequested) {
                return;
            }
        }
        WriteAll(wire.data() + at, std::min(piece, wire.size() - at));
    }
}

// Caller holds m_writeLock, which keeps m_master open. A host that stops reading for a second
// loses the rest of the bytes rather than stalling the controller.
void SimController::WriteAll(const uint8_t* bytes, size_t count) {
    // A short write continues with the rest, and EINTR retries. On EAGAIN it waits up to
    // kWriteGiveUpMs for room, then gives up; any other error also drops the remainder.
    while (count > 0) {
        ssize_t put = write(m_master, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        }
        pollfd entry{m_master, POLLOUT, 0};
        if (put < 0 && errno == EAGAIN && poll(&entry, 1, kWriteGiveUpMs) <= 0) {
            return;
        }
    }
}

}  // namespace drovo_sim
