/*
 * Keeps the registry of configured devices: their connection state, claims, learnt firmware and
 * segments, and telemetry history, all guarded by m_lock. A housekeeping thread reconnects devices
 * that are not connected, calls UpdateTI and samples telemetry once a second. It is also woken
 * early when a kit callback reports that a device stopped. Kit callbacks reach the registry
 * through g_registry, decode replies and publish them as events. One drain thread per device
 * forwards timeline events while some client wants that device's timeline. Start must run before
 * any other call, and Stop joins every thread before closing devices.
 */
#include "Devices.h"

#include <atomic>
#include <chrono>

#include "Client.h"
#include "Clock.h"
#include "DaemonErrors.h"
#include "Failure.h"
#include "Json.h"
#include "ReplyWords.h"
#include "Vibrolink.h"

namespace tactord {

namespace {

// The kit's callbacks carry no user data: they reach the one registry through this pointer.
std::atomic<Devices*> g_registry{nullptr};

// Maps the kit's stop reasons to the names published in state events; any other code becomes
// "unknown".
const char* StopReasonName(int32_t reason) {
    switch (reason) {
    case VIBROLINK_DEVICE_RUNNING: return "running";
    case VIBROLINK_STOPPED_SILENT: return "silent";
    case VIBROLINK_STOPPED_REFUSALS: return "refusals";
    case VIBROLINK_STOPPED_PORT_GONE: return "port-gone";
    case VIBROLINK_STOPPED_IO_ERROR: return "io-error";
    case VIBROLINK_STOPPED_CLOSED: return "closed";
    default: return "unknown";
    }
}

const char* ModeName(ClaimMode mode) {
    // Any mode other than exclusive is reported as shared.
    return mode == ClaimMode::kExclusive ? "exclusive" : "shared";
}

}  // namespace

Devices::Devices(EventSink& events) : m_events(events) {}

Devices::~Devices() {
    Stop();
}

void Devices::Start(const std::vector<DeviceSpec>& specs) {
    for (const DeviceSpec& spec : specs) {
        // m_devices is filled only here, before any thread starts. Drain threads keep an index
        // into it and Find hands out pointers, so nothing in this file resizes it afterwards.
        Device device;
        device.spec = spec;
        m_devices.push_back(device);
    }
    // Set before the dropped-actions callback is installed and before the housekeeper can call
    // Connect, so that kit callbacks find the registry from the first one on.
    g_registry = this;
    SetDroppedActionsCallback(&Devices::OnDropped);
    m_housekeeper = std::thread([this] { Housekeeping(); });
    for (size_t i = 0; i < m_devices.size(); ++i)
        m_drainers.emplace_back([this, i] { Drain(i); });
}

void Devices::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Set under m_lock so that a waiter cannot check its predicate and then miss the notify
        // that follows.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_drainWake.notify_all();
    if (m_housekeeper.joinable())
        m_housekeeper.join();
    for (std::thread& drainer : m_drainers)
        if (drainer.joinable())
            drainer.join();
    m_drainers.clear();
    // A second Stop (as from the destructor after an explicit Stop) finds no threads to join and
    // the registry already cleared, so it closes nothing twice.
    if (g_registry == this) {
        CloseAll();
        g_registry = nullptr;
    }
}

Devices::Device* Devices::Find(const std::string& name) {
    for (Device& device : m_devices)
        if (device.spec.name == name)
            return &device;
    return nullptr;
}

const Devices::Device* Devices::Find(const std::string& name) const {
    // Reuses the mutable search, which only reads.
    return const_cast<Devices*>(this)->Find(name);
}

Devices::Device* Devices::FindById(int32_t deviceId) {
    // Devices not connected carry id -1, and the id >= 0 test keeps a stray -1 from matching them.
    for (Device& device : m_devices)
        if (device.id == deviceId && device.id >= 0)
            return &device;
    return nullptr;
}

void Devices::Learn(Device& device, const DrovoReply& reply) {
    if (reply.kind == DROVO_REPLY_KIND_FIRMWARE) {
        device.hasFirmware = true;
        device.firmwareMajor = reply.firmwareMajor;
        device.firmwareMinor = reply.firmwareMinor;
    } else if (reply.kind == DROVO_REPLY_KIND_SEGMENTS) {
        device.segments.assign(reply.segmentLast, reply.segmentLast + reply.segmentCount);
    }
}

// Callers hold m_lock. Passing client 0, as the claim events do, leaves "mine" null unless a
// client numbered 0 holds a claim.
nlohmann::json Devices::Describe(const Device& device, uint64_t client) const {
    nlohmann::json out = {{"name", device.spec.name},
                          {"port", device.spec.port},
                          {"state", device.state},
                          {"deviceId", device.id},
                          {"listSize", device.maxCapacity}};
    if (device.state == "gone") {
        out["stopReason"] = device.stopReason;
        out["stopReasonName"] = StopReasonName(device.stopReason);
        if (!device.failure.empty())
            out["failure"] = device.failure;
    }
    if (device.hasFirmware)
        out["firmware"] = vibroctl::FirmwareText(device.firmwareMajor, device.firmwareMinor);
    out["segments"] = device.segments;
    int shared = 0;
    bool exclusive = false;
    // Summarises the claims as a count of shared holders plus whether any holder is exclusive.
    for (const auto& [holder, mode] : device.claims) {
        if (mode == ClaimMode::kExclusive)
            exclusive = true;
        else
            ++shared;
    }
    out["claims"] = {{"shared", shared}, {"exclusive", exclusive}};
    auto mine = device.claims.find(client);
    out["mine"] = mine == device.claims.end() ? nullptr : nlohmann::json(ModeName(mine->second));
    return out;
}

nlohmann::json Devices::List(uint64_t client) const {
    std::lock_guard<std::mutex> hold(m_lock);
    nlohmann::json list = nlohmann::json::array();
    for (const Device& device : m_devices)
        list.push_back(Describe(device, client));
    return list;
}

std::vector<std::string> Devices::Names() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::string> names;
    for (const Device& device : m_devices)
        names.push_back(device.spec.name);
    return names;
}

// Checks only existence and connection, not claims, unlike Use.
int32_t Devices::Look(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const Device* device = Find(name);
    if (!device)
        throw Failure(TACTORD_UNKNOWN_DEVICE, "no device is called \"" + name + "\"");
    if (device->state != "connected")
        throw Failure(TACTORD_DEVICE_GONE, "the device \"" + name + "\" is " + device->state);
    return device->id;
}

int32_t Devices::Use(const std::string& name, uint64_t client) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const Device* device = Find(name);
    if (!device)
        throw Failure(TACTORD_UNKNOWN_DEVICE, "no device is called \"" + name + "\"");
    auto mine = device->claims.find(client);
    // An unclaimed client is told about another client's exclusive claim before being told to
    // claim, since claiming would fail anyway.
    if (mine == device->claims.end()) {
        for (const auto& [holder, mode] : device->claims)
            if (mode == ClaimMode::kExclusive)
                throw Failure(TACTORD_CLAIMED_ELSEWHERE,
                              "another client holds \"" + name + "\" exclusively");
        throw Failure(TACTORD_NOT_CLAIMED, "claim \"" + name + "\" before sending it commands");
    }
    // The claim is checked before connection, so a claimed but gone device reports
    // TACTORD_DEVICE_GONE.
    if (device->state != "connected")
        throw Failure(TACTORD_DEVICE_GONE, "the device \"" + name + "\" is " + device->state);
    return device->id;
}

std::vector<int> Devices::Segments(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const Device* device = Find(name);
    return device ? device->segments : std::vector<int>{};
}

void Devices::Claim(const std::string& name, uint64_t client, ClaimMode mode) {
    nlohmann::json event;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Device* device = Find(name);
        if (!device)
            throw Failure(TACTORD_UNKNOWN_DEVICE, "no device is called \"" + name + "\"");
        // The caller's own entry is skipped, so a sole holder can switch between shared and
        // exclusive. Example: A holds shared; B asking for exclusive fails, while A asking for
        // exclusive succeeds and overwrites its mode.
        for (const auto& [holder, held] : device->claims) {
            if (holder == client)
                continue;
            if (held == ClaimMode::kExclusive)
                throw Failure(TACTORD_CLAIMED_ELSEWHERE,
                              "another client holds \"" + name + "\" exclusively");
            if (mode == ClaimMode::kExclusive)
                throw Failure(TACTORD_CLAIMED_ELSEWHERE,
                              "\"" + name + "\" is shared with other clients; it can be claimed "
                              "exclusively once they release it");
        }
        device->claims[client] = mode;
        event = Describe(*device, 0)["claims"];
    }
    // Published after the lock is released, as in every method here that publishes.
    m_events.Publish("claim", name, {{"claims", event}});
}

void Devices::Release(const std::string& name, uint64_t client) {
    nlohmann::json event;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Device* device = Find(name);
        if (!device)
            throw Failure(TACTORD_UNKNOWN_DEVICE, "no device is called \"" + name + "\"");
        if (device->claims.erase(client) == 0)
            throw Failure(TACTORD_NOT_CLAIMED, "this client holds no claim on \"" + name + "\"");
        event = Describe(*device, 0)["claims"];
    }
    m_events.Publish("claim", name, {{"claims", event}});
}

void Devices::ReleaseAll(uint64_t client) {
    std::vector<std::pair<std::string, nlohmann::json>> released;
    bool wanted = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The leaving client also stops wanting timelines. SyncTimelines takes m_lock itself, so
        // it runs only after this block has released it.
        wanted = m_timelineWanted.erase(client) != 0;
        for (Device& device : m_devices)
            if (device.claims.erase(client))
                released.emplace_back(device.spec.name, Describe(device, 0)["claims"]);
    }
    if (wanted)
        SyncTimelines();
    for (auto& [name, claims] : released)
        m_events.Publish("claim", name, {{"claims", claims}});
}

nlohmann::json Devices::History(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_lock);
    const Device* device = Find(name);
    if (!device)
        throw Failure(TACTORD_UNKNOWN_DEVICE, "no device is called \"" + name + "\"");
    nlohmann::json samples = nlohmann::json::array();
    for (const nlohmann::json& sample : device->history)
        samples.push_back(sample);
    return samples;
}

void Devices::OnResponse(int32_t deviceId, const uint8_t* packet, int32_t length) {
    // After Stop clears g_registry, callbacks are dropped.
    if (Devices* registry = g_registry)
        registry->Response(deviceId, packet, length);
}

void Devices::OnDropped(int32_t deviceId, int32_t listFull, int32_t unsent) {
    if (Devices* registry = g_registry)
        registry->Dropped(deviceId, listFull, unsent);
}

void Devices::Response(int32_t deviceId, const uint8_t* packet, int32_t length) {
    // A null packet means the device stopped. Setting m_lost wakes the housekeeper to reconnect
    // now instead of at its next tick.
    if (!packet) {
        // The device stopped on its own; the reason is readable from now on.
        int32_t reason = GetDeviceStopReason(deviceId);
        std::string name;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            Device* device = FindById(deviceId);
            if (!device)
                return;
            device->state = "gone";
            device->stopReason = reason;
            device->failure.clear();
            name = device->spec.name;
            m_lost = true;
        }
        m_wake.notify_all();
        m_events.Publish("state", name,
                         {{"state", "gone"}, {"stopReason", reason},
                          {"stopReasonName", StopReasonName(reason)}});
        return;
    }
    DrovoReply reply{};
    // Decoded outside the lock. ReplyJson is built only when the event will be published.
    const bool decodes = DecodeReply(packet, length, &reply) == 0;
    // Firmware and segment replies also change the device's published state, so they go out
    // whoever listens; the stream of acknowledgements only when some client wants replies.
    const bool changesState = decodes && (reply.kind == DROVO_REPLY_KIND_FIRMWARE ||
                                          reply.kind == DROVO_REPLY_KIND_SEGMENTS);
    const bool publish = changesState || Subscribers::Any("reply");
    nlohmann::json decoded = nullptr;
    if (decodes && publish)
        decoded = ReplyJson(reply);
    std::string name;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Device* device = FindById(deviceId);
        if (!device) {
            // Replies of a device whose Connect has not returned yet (its firmware version)
            // are kept until it has its ID.
            m_early.push_back({deviceId, std::vector<uint8_t>(packet, packet + length)});
            return;
        }
        name = device->spec.name;
        if (decodes)
            Learn(*device, reply);
    }
    if (!publish)
        return;
    m_events.Publish("reply", name,
                     {{"bytes", HexText(packet, length)},
                      {"words", vibroctl::DescribeReply(packet, length)},
                      {"decoded", decoded}});
}

void Devices::Dropped(int32_t deviceId, int32_t listFull, int32_t unsent) {
    std::string name;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Device* device = FindById(deviceId);
        if (!device)
            return;
        name = device->spec.name;
    }
    // The device lookup runs first so that drops of an unknown ID publish nothing.
    if (!Subscribers::Any("dropped"))
        return;
    m_events.Publish("dropped", name, {{"listFull", listFull}, {"unsent", unsent}});
}

void Devices::Housekeeping() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> hold(m_lock);
    // next starts at now, so the first pass ticks at once and connects every device.
    Clock::time_point next = Clock::now();
    while (!m_stopping) {
        // The lock is held while waiting and released during the work below, because ConnectGone,
        // SyncTimelines and Telemetry each take it.
        m_wake.wait_until(hold, next, [this] { return m_stopping || m_lost; });
        if (m_stopping)
            break;
        // Cleared before ConnectGone runs, so a device lost during this pass sets it again and the
        // loop runs once more.
        m_lost = false;
        bool tick = Clock::now() >= next;
        hold.unlock();
        ConnectGone();
        if (tick) {
            if (int32_t code = UpdateTI()) {
                m_events.Publish("kit", "", ErrorObject(code));
                // The daemon is the kit's only client: it clears the code so that UpdateTI
                // goes on reporting and removing stopped devices.
                SetLastDrovoError(0);
            }
            Telemetry();
            // The max skips missed ticks instead of bursting. Example: next was 10.0 s and the
            // pass ends at 12.3 s, so next becomes 12.3 s rather than 11.0 s.
            next = std::max(next + std::chrono::seconds(1), Clock::now());
        }
        hold.lock();
    }
}

void Devices::ConnectGone() {
    std::vector<std::pair<size_t, int32_t>> stale;
    std::vector<size_t> waiting;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (size_t i = 0; i < m_devices.size(); ++i) {
            // Every device not connected is retried, including those that failed before, so a
            // failing port is tried about once a second.
            Device& device = m_devices[i];
            if (device.state == "connected")
                continue;
            if (device.id >= 0)
                stale.emplace_back(i, device.id);
            device.id = -1;
            device.timelineId = -1;  // closed with its device: on again after the connect
            waiting.push_back(i);
        }
    }
    // Stopped devices are closed before any connect, so that no ID closed here can already
    // belong to a device connected again (only this thread connects).
    for (auto& [index, id] : stale)
        Close(id);
    for (size_t index : waiting) {
        // m_lock is not held across Connect: the response callback takes it while Connect has not
        // yet returned.
        std::string port;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            port = m_devices[index].spec.port;
            m_early.clear();
        }
        int32_t id = Connect(port.c_str(), VIBROLINK_PLATFORM_SERIAL, &Devices::OnResponse);
        if (id < 0) {
            char text[512] = "";
            GetLastConnectFailure(text, sizeof text);
            // The failure is reported as this device's state; left as the kit's last error it
            // would come back from UpdateTI every second as if something new had gone wrong.
            SetLastDrovoError(0);
            std::string name, why = text[0] ? text : ErrorObject(GetThreadLastDrovoError())["text"];
            bool changed = false;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                Device& device = m_devices[index];
                // A failure is published only when the state or its text changes, not on every
                // retry.
                changed = device.state != "gone" || device.failure != why;
                device.state = "gone";
                device.failure = why;
                name = device.spec.name;
            }
            if (changed)
                m_events.Publish("state", name, {{"state", "gone"}, {"failure", why}});
            continue;
        }
        // The handshake's own queries sit in the list for a moment after Connect; the room
        // taken once they are answered is the list's size that clients are told.
        WaitDeviceIdle(id, 500);
        int32_t capacity = GetActionCapacity(id);
        std::string name;
        bool back = false;
        std::vector<std::vector<uint8_t>> early;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            Device& device = m_devices[index];
            device.id = id;
            device.state = "connected";
            device.stopReason = 0;
            device.failure.clear();
            // maxCapacity only grows, so it records the largest free room ever seen, which
            // Telemetry uses to work out queue depth.
            device.maxCapacity = std::max(device.maxCapacity, capacity);
            back = device.everConnected;
            device.everConnected = true;
            name = device.spec.name;
            // What the early replies tell is learnt before "connected" goes out, so that no
            // state is published with the segments of a reply that overtook the firmware's.
            for (auto& [earlyId, bytes] : m_early) {
                if (earlyId != id)
                    continue;
                DrovoReply reply{};
                if (DecodeReply(bytes.data(), int32_t(bytes.size()), &reply) == 0)
                    Learn(device, reply);
                early.push_back(std::move(bytes));
            }
            m_early.clear();
        }
        // SyncTimelines turns the timeline on for the new ID if any client wants it, because
        // ConnectGone reset timelineId to -1.
        SyncTimelines();
        m_events.Publish("state", name,
                         {{"state", "connected"}, {"back", back}, {"deviceId", id}});
        // Replayed through Response now that FindById finds the device, so they are published as
        // reply events after "connected". Learn sees them again with the same values.
        for (const std::vector<uint8_t>& bytes : early)
            Response(id, bytes.data(), int32_t(bytes.size()));
    }
}

void Devices::WantTimeline(uint64_t client, bool wants, const std::set<std::string>& names) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (wants)
            m_timelineWanted[client] = names;
        else
            m_timelineWanted.erase(client);
    }
    SyncTimelines();
}

void Devices::SyncTimelines() {
    std::vector<std::pair<int32_t, int32_t>> changes;  // ID, capacity (0: off)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (Device& device : m_devices) {
            // A device's timeline is wanted if any client's name set is empty (meaning all
            // devices) or names it.
            device.timeline = false;
            for (const auto& [client, names] : m_timelineWanted)
                if (names.empty() || names.count(device.spec.name))
                    device.timeline = true;
            bool live = device.state == "connected" && device.id >= 0;
            // A differing timelineId means the device connected under a new ID. Bumping
            // timelineTurn tells its drain thread that the kit's lost count has restarted.
            if (device.timeline && live && device.timelineId != device.id) {
                device.timelineId = device.id;
                ++device.timelineTurn;
                changes.emplace_back(device.id, kTimelineCapacity);
            } else if (!device.timeline && device.timelineId >= 0) {
                // Off once nobody wants it: the kit then stamps and keeps no events, and the
                // device's drain thread sleeps until a client asks again.
                if (live && device.timelineId == device.id)
                    changes.emplace_back(device.id, 0);
                device.timelineId = -1;
            }
        }
        // Set under the lock, so that an off and a later on for the same device cannot reach
        // the kit in the other order. SetTimeline does not block.
        for (auto& [id, capacity] : changes)
            if (SetTimeline(id, capacity) < 0)
                SetLastDrovoError(0);  // the device went meanwhile: its state event tells
    }
    // Drain threads recheck their predicate only when woken, so any on or off here must wake them.
    if (!changes.empty())
        m_drainWake.notify_all();
}

namespace {
const char* TimelineKindName(int32_t kind) {
    // Maps the kit's timeline event kinds to published names; any other value becomes "unknown".
    switch (kind) {
        case DROVO_EVENT_QUEUED: return "queued";
        case DROVO_EVENT_WRITTEN: return "written";
        case DROVO_EVENT_ACKNOWLEDGED: return "acknowledged";
        case DROVO_EVENT_REFUSED: return "refused";
        case DROVO_EVENT_DROPPED: return "dropped";
        case DROVO_EVENT_REPLACED: return "replaced";
        default: return "unknown";
    }
}
}  // namespace

void Devices::Drain(size_t index) {
    // Bounds one wait in the kit: how late a drain notices that its timeline was turned off
    // (the kit's wait holds the old ring) or that the daemon stops.
    constexpr int32_t kWaitMs = 500;
    // Up to 256 events are read per ReadTimeline call; the rest wait for the next pass.
    std::vector<DrovoTimelineEvent> events(256);
    uint64_t turn = 0, reported = 0;
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        // Sleeps until the device is connected and its timeline is on for its current ID, or until
        // the daemon stops.
        m_drainWake.wait(hold, [&] {
            const Device& device = m_devices[index];
            return m_stopping || (device.timelineId >= 0 && device.timelineId == device.id &&
                                  device.state == "connected");
        });
        if (m_stopping)
            break;
        const Device& device = m_devices[index];
        std::string name = device.spec.name;
        int32_t id = device.id;
        if (device.timelineTurn != turn) {
            turn = device.timelineTurn;
            reported = 0;  // SetTimeline restarted the kit's count
        }
        // The name and ID are copied so that the kit is read without m_lock.
        hold.unlock();
        // ReadTimeline waits for the first event, so an idle device's drain sleeps here.
        int32_t got = ReadTimeline(id, events.data(), int32_t(events.size()), kWaitMs);
        for (int32_t i = 0; i < got; ++i) {
            const DrovoTimelineEvent& event = events[size_t(i)];
            m_events.Publish("timeline", name,
                             {{"sequence", event.sequence},
                              {"kind", TimelineKindName(event.kind)},
                              {"command", event.command},
                              {"tactor", event.tactor},
                              {"mono", event.monotonicNs},
                              {"real", event.realtimeNs}});
        }
        // The kit's lost count is cumulative, and only the growth is published. Example: reported
        // 3 and lost 7 publish added 4, and reported becomes 7.
        uint64_t lost = 0;
        if (got < 0 || GetTimelineLost(id, &lost) < 0) {
            SetLastDrovoError(0);  // the device went meanwhile: its state event tells
        } else if (lost > reported) {
            m_events.Publish("timelineLost", name, {{"lost", lost}, {"added", lost - reported}});
            reported = lost;
        }
        hold.lock();
    }
}

void Devices::Telemetry() {
    // The list is taken under the lock, but the kit is queried outside it.
    std::vector<std::pair<std::string, int32_t>> connected;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const Device& device : m_devices)
            if (device.state == "connected")
                connected.emplace_back(device.spec.name, device.id);
    }
    for (auto& [name, id] : connected) {
        DrovoDeviceStats stats{};
        int32_t capacity = GetActionCapacity(id);
        if (GetDeviceStats(id, &stats) < 0 || capacity < 0)
            continue;
        nlohmann::json sample = StatsJson(stats);
        sample["capacity"] = capacity;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            Device* device = Find(name);
            // Found again by name: the device may have gone or reconnected under another ID while
            // the lock was released, and then the sample is discarded.
            if (!device || device->id != id)
                continue;
            device->maxCapacity = std::max(device->maxCapacity, capacity);
            // Free room below the largest ever seen. Example: maxCapacity 64 and capacity 60 give
            // a queueDepth of 4.
            sample["queueDepth"] = device->maxCapacity - capacity;
            Stamp now = Now();
            sample["mono"] = now.monotonicNs;
            sample["real"] = now.realtimeNs;
            device->history.push_back(sample);
            // At most kHistorySamples are kept; the oldest sample goes first.
            if (device->history.size() > kHistorySamples)
                device->history.pop_front();
        }
        m_events.Publish("telemetry", name, sample);
    }
}

}  // namespace tactord
