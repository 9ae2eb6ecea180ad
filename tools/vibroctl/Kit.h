// The kit as vibroctl uses it: initialised for the life of a verb, and one connected controller
// whose traffic, in both directions, is recorded and read in plain words.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Cli.h"
#include "ReplyWords.h"

namespace vibroctl {

// InitializeTI on construction (after routing the kit's lines), ShutdownTI on destruction.
class Kit {
  public:
    explicit Kit(const Context& context);
    ~Kit();
    Kit(const Kit&) = delete;
    Kit& operator=(const Kit&) = delete;
};

// One packet on the wire.
struct Traffic {
    bool sent = false;  // host to controller; otherwise a reply
    std::vector<uint8_t> bytes;
    std::vector<std::string> words;  // a sent packet: one line per command; a reply: one line
    std::chrono::steady_clock::time_point at;
};

// Traffic as JSON: {"direction": "sent"|"received", "bytes": hex, "words": [...]}.
Json TrafficJson(const Traffic& traffic);
// Traffic as one line: "-> pulse tactor 1 for 100 ms after 0 ms" or "<- acknowledged Pulse".
std::string TrafficLine(const Traffic& traffic);

// A controller connected through the kit. Only one exists at a time: the kit's callbacks carry
// no user data, so they reach the connection through one process-wide pointer.
// Makes every Connection from now on record its device's traffic into file (docs/recording.md),
// from the connect to its end; an empty name records nothing.
void RecordConnectionsInto(const std::string& file);

class Connection {
  public:
    // Connects to port (a platform type of the kit, serial by default) and waits up to readyMs
    // for the firmware version and segment list. Throws Failure naming the cause when the
    // port does not open.
    explicit Connection(const std::string& port, int readyMs = 3000, int type = 1);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int32_t Id() const { return m_id; }
    const std::string& Port() const { return m_port; }

    // Records outgoing packets from now on (replies are recorded from the connect on) and
    // calls watcher, on the device's thread, for each packet sent or received.
    void Watch(std::function<void(const Traffic&)> watcher);

    // Keeps the device across its port going away and coming back (the kit's automatic
    // reconnection) and calls onState, on a thread of the kit, with each state change
    // (VIBROLINK_STATE_*, and the stop reason). Poll then no longer throws while the port is gone.
    void FollowPresence(std::function<void(int32_t state, int32_t reason)> onState);
    // True while the port is gone and the kit waits for it.
    bool PortGone() const;

    // Polls the kit, as a client does, until done() answers true (true) or timeoutMs passes
    // (false). Throws Failure when the kit reports an error or the controller is lost.
    bool Poll(const std::function<bool()>& done, int timeoutMs);
    // Waits until `actions` commands have gone out since Watch and the controller answered
    // the last packet. False on time-out.
    bool WaitIdle(size_t actions, int timeoutMs);

    // What the controller reported (false/empty when it did not).
    bool HasFirmware() const;
    int FirmwareMajor() const;
    int FirmwareMinor() const;
    std::vector<int> Segments() const;
    // Replies received so far, and all traffic recorded since Watch.
    std::vector<Traffic> Replies() const;
    std::vector<Traffic> Recorded() const;

  private:
    static void OnReply(int32_t deviceId, const uint8_t* packet, int32_t length);
    static void OnSent(int32_t deviceId, const uint8_t* bytes, int32_t length);
    static void OnState(int32_t deviceId, int32_t state, int32_t reason);
    void Record(Traffic traffic);

    std::string m_port;
    int32_t m_id = -1;

    mutable std::mutex m_lock;
    std::function<void(const Traffic&)> m_watcher;  // m_lock
    bool m_watching = false;                        // m_lock
    bool m_lost = false;                            // m_lock
    bool m_following = false;                       // m_lock; FollowPresence was called
    bool m_gone = false;                            // m_lock; the port is gone, awaited
    std::function<void(int32_t, int32_t)> m_onState;  // m_lock
    std::vector<Traffic> m_replies;                 // m_lock
    std::vector<Traffic> m_recorded;                // m_lock
    size_t m_actionsSent = 0;                       // m_lock
    uint64_t m_repliesAfterLastWrite = 0;           // m_lock
    bool m_hasFirmware = false;                     // m_lock
    int m_major = 0, m_minor = 0;                   // m_lock
    std::vector<int> m_segments;                    // m_lock
};

}  // namespace vibroctl
