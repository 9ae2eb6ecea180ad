// The controllers the daemon owns: each under the name clients address it by, connected through
// the kit's public exports, kept connected, and shared among clients by claims.
//
// Threads: requests of clients call Use/Claim/Release from the request pool; the kit calls
// OnResponse and OnDropped on its device threads; one housekeeping thread of the registry's own
// connects, reconnects, polls UpdateTI and publishes telemetry once a second. Every field below
// is guarded by m_lock, which is held for lookups only: never across a call into the kit that
// blocks, and never while an event is published.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DrovoWire.h"
#include "Events.h"

namespace tactord {

struct DeviceSpec {
    std::string name;  // for clients; unique
    std::string port;  // the kit's port name
};

// How a client holds a device.
enum class ClaimMode { kShared, kExclusive };

class Devices {
  public:
    explicit Devices(EventSink& events);
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // Adds the devices and starts the housekeeping thread, which connects them (a device whose
    // port does not open yet is "gone" and tried again every second). Call once.
    void Start(const std::vector<DeviceSpec>& specs);
    // Stops the housekeeping thread and closes every device. Blocks until done.
    void Stop();

    // Every device as clients see it; "mine" tells the claim of client.
    nlohmann::json List(uint64_t client) const;
    // Names of every device.
    std::vector<std::string> Names() const;

    // The kit's device ID for a command of client on the device named name. Throws Failure:
    // unknown device, not claimed by client, held exclusively by another, not connected.
    int32_t Use(const std::string& name, uint64_t client) const;
    // As Use, for reading (stats, capacity): needs no claim.
    int32_t Look(const std::string& name) const;
    // Segments (last tactor of each) the controller reported; empty when none.
    std::vector<int> Segments(const std::string& name) const;

    // Claims or releases the device for client. Throws Failure: unknown device, a conflicting
    // claim (an exclusive claim wants no other holder; a shared one no exclusive holder), or
    // Release of a device not claimed.
    void Claim(const std::string& name, uint64_t client, ClaimMode mode);
    void Release(const std::string& name, uint64_t client);
    // Releases everything client held, its wish for timelines too: it has gone.
    void ReleaseAll(uint64_t client);

    // Records whether client wants the command timeline of the devices named (empty: every
    // device), and turns each device's timeline on while some client wants it (again after
    // each reconnect) and off once none does; a drain thread per device then publishes each
    // step as a "timeline" event, and a growth of the ring's lost count as "timelineLost".
    void WantTimeline(uint64_t client, bool wants, const std::set<std::string>& names);

    // The telemetry samples of the last minutes, oldest first.
    nlohmann::json History(const std::string& name) const;

    // Samples kept per device: five minutes at one a second.
    static constexpr size_t kHistorySamples = 300;
    // Events each device's timeline ring holds between two drains.
    static constexpr int32_t kTimelineCapacity = 4096;

  private:
    struct Device {
        DeviceSpec spec;
        int32_t id = -1;          // the kit's ID while connected, else -1
        std::string state = "connecting";  // connecting, connected, gone
        int32_t stopReason = 0;   // the kit's reason when gone
        std::string failure;      // why the last connect failed
        int32_t maxCapacity = 0;  // the most room seen in its list: its size
        bool hasFirmware = false;
        int firmwareMajor = 0, firmwareMinor = 0;
        std::vector<int> segments;
        std::map<uint64_t, ClaimMode> claims;
        std::deque<nlohmann::json> history;
        bool everConnected = false;
        bool timeline = false;   // some client wants its timeline
        int32_t timelineId = -1; // the kit's ID the timeline is on for
        uint64_t timelineTurn = 0;  // counts the times it was turned on: a fresh lost count
    };

    static void OnResponse(int32_t deviceId, const uint8_t* packet, int32_t length);
    static void OnDropped(int32_t deviceId, int32_t listFull, int32_t unsent);
    void Response(int32_t deviceId, const uint8_t* packet, int32_t length);
    void Dropped(int32_t deviceId, int32_t listFull, int32_t unsent);

    void Housekeeping();
    void ConnectGone();
    void Telemetry();
    void SyncTimelines();
    void Drain(size_t index);
    Device* Find(const std::string& name);
    const Device* Find(const std::string& name) const;
    Device* FindById(int32_t deviceId);
    static void Learn(Device& device, const DrovoReply& reply);  // m_lock held
    nlohmann::json Describe(const Device& device, uint64_t client) const;

    EventSink& m_events;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;  // m_lock: a device went, or Stop
    std::vector<Device> m_devices;   // m_lock; fixed in number after Start
    bool m_stopping = false;         // m_lock
    bool m_lost = false;             // m_lock: a device went since the last round
    // m_lock: replies of a device whose Connect has not returned yet, with its ID
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> m_early;
    std::thread m_housekeeper;
    // m_lock: the devices each client wants the timeline of (empty: every device)
    std::map<uint64_t, std::set<std::string>> m_timelineWanted;
    std::condition_variable m_drainWake;  // m_lock: a timeline was turned on, or Stop
    // One per device: forward its timeline events, so no device or client thread waits, and
    // each waits in the kit for its own device's events rather than polling them in turn.
    std::vector<std::thread> m_drainers;
};

}  // namespace tactord
