// A simulated tactor controller on a pseudo-terminal, for tests, demonstrations and benchmarks.
//
// It opens a pseudo-terminal in raw mode and plays the controller's side of the wire protocol
// on it: the host connects to PortName() exactly as to a real serial port. Every host packet is
// decoded, recorded and answered from a worker thread:
//   - a packet whose checksum is wrong is refused with reason 2;
//   - a packet whose actions cannot be decoded is refused with reason 4 (unknown command) or 3
//     (the byte count does not add up);
//   - a firmware-version request (0x42) is answered with the configured version, a
//     segment-list request (0x45) with the configured segments (both when a packet holds both);
//   - a battery-level request (0x3A) is answered with (0x3A, level) and a self-test request (0x30)
//     with (0x30, 0) or a fault list, when a level or a self-test result is configured;
//   - any other packet is acknowledged with (its first command code, 0).
// Faults can be injected: a one-shot reply instead of the normal one (a refusal with any reason,
// a fault list, any bytes), silence, replies split into chunks with pauses or preceded by junk,
// unsolicited reports (belt change, 0xEE, any bytes) and a hang-up, each at once or after a
// number of packets.
//
// Thread safety: every member function may be called from any thread while the controller runs.
// The packet observer runs on the worker thread without any of the controller's locks held, so
// it may call back into the controller. Lifecycle: the constructor opens the terminal and starts
// the worker (check Ok()); the destructor stops and joins the worker and closes the terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "SimPacket.h"

namespace drovo_sim {

class SimController {
  public:
    SimController();
    ~SimController();
    SimController(const SimController&) = delete;
    SimController& operator=(const SimController&) = delete;

    // True when the pseudo-terminal opened and the worker runs.
    bool Ok() const;
    // The name to connect to, such as "/dev/pts/3".
    const std::string& PortName() const;

    // What the controller reports about itself (default firmware 0x22.05, one segment of 8).
    void SetFirmware(uint8_t major, uint8_t minor);
    void SetSegments(std::vector<uint8_t> lastTactors);
    // Battery level answered to a battery request; -1 (the default) only acknowledges it.
    void SetBatteryLevel(int level);
    // Self-test outcome: -1 (the default) only acknowledges the request, 0 answers "passed",
    // any other value refuses it with a fault list of one entry (tactor 1, bus address 1,
    // this fault code).
    void SetSelfTestResult(int faultCode);

    // One-shot replies: the next host packets are answered, in order, with these instead of the
    // normal reply (each queued reply serves one packet). Refusals and fault lists name the
    // first command of the packet they answer.
    void ReplyNextWith(std::vector<uint8_t> bytes);
    void RefuseNext(uint8_t reason);
    void FaultListNext(const std::vector<reply::Fault>& faults);

    // Command packets are those that carry anything besides firmware-version and segment-list
    // requests, so the injections below leave a connection's opening exchange alone.
    // The next `count` command packets are refused with `reason`.
    void RefuseCommands(size_t count, uint8_t reason);
    // The next command packet is answered with the controller's error report (0xEE).
    void ControllerErrorForNextCommand();

    // While silent, packets are recorded but not answered.
    void SetSilent(bool silent);
    // While not reading, the controller takes no bytes at all: the host's writes fill the
    // terminal and then block. Unsolicited reports still go out.
    void SetReading(bool reading);
    // Answers only the first `packets` packets received; later ones are recorded, not answered.
    void SetSilentAfter(size_t packets);
    // Hangs up once `packets` packets have been received (and the last one answered).
    void HangUpAfter(size_t packets);
    // Replies (and unsolicited reports) go out in pieces of `chunkSize` bytes with `pause`
    // between them; 0 sends them whole.
    void SetChunking(size_t chunkSize, std::chrono::milliseconds pause);
    // Bytes sent before every reply and report; empty for none.
    void SetJunkPrefix(std::vector<uint8_t> junk);
    // Every reply goes out between `shortest` and `longest` after its packet came in (uniformly
    // spread, from a fixed seed), as over a slow wireless link; replies keep their packets'
    // order. Unsolicited reports are not delayed. 0 and 0 (the default) answer at once.
    void SetReplyDelay(std::chrono::milliseconds shortest, std::chrono::milliseconds longest);

    // Unsolicited reports, sent at once (with chunking and junk as configured).
    void SendBeltChange(uint8_t reason);
    void SendControllerError();
    void Send(const std::vector<uint8_t>& bytes);

    // Closes the controller's end of the terminal, once the host has read what was sent (or a
    // second has passed): the host sees a hang-up. Waits until done. A reply going out in
    // pieces is cut after the piece being written.
    void HangUp();
    // Ends every injected fault: queued one-shot replies, silence, not reading, chunking, junk
    // and reply delays (replies already waiting still go out); the part of a host packet received so far is dropped, as by a controller that
    // restarts.
    void ClearFaults();

    // Every packet received so far, in order (none kept while SetKeepPackets(false)).
    std::vector<SimPacket> Packets() const;
    // Packets received so far, kept or not.
    size_t PacketCount() const;
    // Long runs that only count packets keep none, so memory stays flat. Default: keep.
    void SetKeepPackets(bool keep);
    // Waits until at least `count` packets have been received or `timeout` has passed.
    // Returns true when they have.
    bool WaitForPackets(size_t count, std::chrono::milliseconds timeout) const;
    // Called for every packet received, on the worker thread (see the top of this header).
    void SetPacketObserver(std::function<void(const SimPacket&)> observer);

  private:
    using ReplyMaker = std::function<std::vector<uint8_t>(const SimPacket&)>;

    void QueueReply(ReplyMaker maker);
    std::vector<uint8_t> AnswerFor(const SimPacket& packet);
    void Run();
    void WaitUntilRead() const;
    void TakeBytes(const uint8_t* bytes, size_t count);
    void HandlePacket(const std::vector<uint8_t>& raw);
    std::vector<uint8_t> NormalReply(const SimPacket& packet);
    void Write(const std::vector<uint8_t>& bytes);
    // Sends the delayed replies that are due; answers how long until the next one (kPollMs
    // when none waits). Worker thread only.
    int SendDueReplies();
    void WriteAll(const uint8_t* bytes, size_t count);

    // Lock order: m_writeLock may be taken while m_lock is not held; never the reverse.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::mutex m_writeLock;  // keeps one reply's pieces together on the wire

    int m_master = -1;    // controller's end; closed by the worker on hang-up (m_lock)
    int m_terminal = -1;  // kept open so the controller's end never sees "no one attached"
    std::string m_portName;
    bool m_stop = false;             // m_lock
    bool m_hangUpRequested = false;  // m_lock
    bool m_hungUp = false;           // m_lock

    uint8_t m_firmwareMajor = 0x22;                    // m_lock
    uint8_t m_firmwareMinor = 0x05;                    // m_lock
    std::vector<uint8_t> m_segments = {8};             // m_lock
    std::deque<ReplyMaker> m_oneShotReplies;           // m_lock
    std::deque<ReplyMaker> m_commandReplies;           // m_lock
    int m_batteryLevel = -1;                           // m_lock
    int m_selfTestResult = -1;                         // m_lock
    bool m_silent = false;                             // m_lock
    size_t m_silentAfter = SIZE_MAX;                   // m_lock
    size_t m_hangUpAfter = SIZE_MAX;                   // m_lock
    size_t m_chunkSize = 0;                            // m_lock
    std::chrono::milliseconds m_chunkPause{0};         // m_lock
    std::vector<uint8_t> m_junk;                       // m_lock
    std::vector<SimPacket> m_packets;                  // m_lock
    size_t m_packetCount = 0;                          // m_lock
    bool m_keepPackets = true;                         // m_lock
    bool m_dropIncoming = false;                       // m_lock
    bool m_reading = true;                             // m_lock
    std::function<void(const SimPacket&)> m_observer;  // m_lock

    std::chrono::milliseconds m_replyDelayMin{0};      // m_lock
    std::chrono::milliseconds m_replyDelayMax{0};      // m_lock
    std::minstd_rand m_delayDraws{23};                 // m_lock

    std::vector<uint8_t> m_incoming;  // worker thread only: bytes not yet framed
    int64_t m_readMonotonicNs = 0;    // worker thread only: when the last read returned
    int64_t m_readRealtimeNs = 0;
    // Worker thread only: replies waiting for their time, in the order they go out.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> m_delayed;
    std::thread m_worker;
};

}  // namespace drovo_sim
