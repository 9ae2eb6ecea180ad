/*
 * Wraps the kit's process-wide initialise and shutdown, and one connected controller. The kit's
 * callbacks carry no user data, so the live Connection is published in g_connection. The
 * constructor sets it by compare-exchange, and every exit path and the destructor clear it. The
 * static OnReply, OnSent and OnState callbacks load that pointer and update the connection's
 * fields under m_lock. Poll drives the kit with UpdateTI in 5 ms steps until a predicate holds, a
 * deadline passes, or the connection is marked lost. Watch must be called before outgoing packets
 * are counted or recorded.
 */
#include "Kit.h"

#include <atomic>
#include <thread>

#include "PacketWords.h"
#include "SimPacket.h"
#include "Vibrolink.h"

namespace vibroctl {
namespace {

// The one Connection the static callbacks reach; it is atomic because those callbacks run on the
// kit's threads.
std::atomic<Connection*> g_connection{nullptr};
std::string g_recordFile;  // set before any verb runs, then only read

// The sleep between UpdateTI calls, which also limits how closely a time-out is met.
constexpr auto kPollStep = std::chrono::milliseconds(5);

}  // namespace

Kit::Kit(const Context& context) {
    // Lines are routed before InitializeTI, so anything the kit writes during initialisation goes
    // through the route.
    RouteKitLines(context);
    if (InitializeTI() != 0)
        throw Failure(LastKitError("cannot initialise the kit"));
}

Kit::~Kit() {
    ShutdownTI();
}

Json TrafficJson(const Traffic& traffic) {
    Json entry = NewJsonObject();
    cJSON_AddStringToObject(entry.get(), "direction", traffic.sent ? "sent" : "received");
    cJSON_AddStringToObject(entry.get(), "bytes",
                            Hex(traffic.bytes.data(), traffic.bytes.size()).c_str());
    cJSON* words = cJSON_AddArrayToObject(entry.get(), "words");
    for (const std::string& line : traffic.words)
        cJSON_AddItemToArray(words, cJSON_CreateString(line.c_str()));
    return entry;
}

// Joins the packet's lines with "; " behind an arrow: "->" for sent, "<-" for received.
std::string TrafficLine(const Traffic& traffic) {
    std::string line;
    for (const std::string& words : traffic.words)
        line += (line.empty() ? "" : "; ") + words;
    return (traffic.sent ? "-> " : "<- ") + line;
}

void RecordConnectionsInto(const std::string& file) {
    g_recordFile = file;
}

Connection::Connection(const std::string& port, int readyMs, int type) : m_port(port) {
    Connection* expected = nullptr;
    // The exchange fails, leaving the pointer as it is, when another Connection is already
    // published.
    if (!g_connection.compare_exchange_strong(expected, this))
        throw Failure("internal: a second connection while one is open");
    m_id = Connect(port.c_str(), type, OnReply);
    // The kit's connect-failure text is preferred over the bare error code. The pointer is cleared
    // before throwing, because no destructor runs for a failed constructor.
    if (m_id < 0) {
        int32_t code = GetLastDrovoError();
        char reason[512] = {};
        GetLastConnectFailure(reason, sizeof reason);
        g_connection = nullptr;
        if (reason[0])
            throw Failure("cannot connect to " + port + ": " + reason);
        throw Failure(KitError("cannot connect to " + port, code));
    }
    // Started as soon as the device has an ID: the connect's questions are written by then,
    // but their answers are read later and recorded.
    if (!g_recordFile.empty() && StartRecording(m_id, g_recordFile.c_str()) != 0) {
        const std::string failure = LastKitError("recording into " + g_recordFile);
        Close(m_id);
        g_connection = nullptr;
        throw Failure(failure);
    }
    // Waits for both the firmware version and a segment list. Poll's result is ignored, so after a
    // time-out the connection still exists and HasFirmware or Segments report nothing.
    Poll([this] {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_hasFirmware && !m_segments.empty();
    }, readyMs);
}

Connection::~Connection() {
    // The close is this program's own doing, not news to print.
    if (m_following)
        SetDeviceStateCallback(nullptr);
    // Recording is stopped only when a file was set, matching the start in the constructor.
    if (!g_recordFile.empty())
        StopRecording(m_id);
    Close(m_id);
    // Cleared last, so a later Connection can publish itself.
    g_connection = nullptr;
}

void Connection::Watch(std::function<void(const Traffic&)> watcher) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_watcher = std::move(watcher);
        m_watching = true;
    }
    // OnSent is registered only here, so packets sent before Watch are neither counted in
    // m_actionsSent nor recorded.
    SetOutgoingDataCallback(OnSent);
}

void Connection::FollowPresence(std::function<void(int32_t, int32_t)> onState) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_onState = std::move(onState);
        // m_following is set before the callbacks are installed, so a null packet from a vanished
        // port no longer marks the connection lost in OnReply.
        m_following = true;
    }
    if (SetDeviceStateCallback(OnState) != 0 || SetAutoReconnect(m_id, 1) != 0)
        throw Failure(LastKitError("following the controller across reconnects"));
}

bool Connection::PortGone() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_gone;
}

void Connection::OnState(int32_t deviceId, int32_t state, int32_t reason) {
    Connection* connection = g_connection.load();
    // Calls for other device ids are ignored.
    if (!connection || deviceId != connection->m_id)
        return;
    std::function<void(int32_t, int32_t)> onState;
    {
        std::lock_guard<std::mutex> hold(connection->m_lock);
        // Any state other than VIBROLINK_STATE_GONE clears m_gone. STOPPED sets m_lost for good,
        // so the next Poll throws.
        connection->m_gone = state == VIBROLINK_STATE_GONE;
        if (state == VIBROLINK_STATE_STOPPED)
            connection->m_lost = true;
        // The callback is copied under the lock and called outside it, so it may call PortGone
        // without deadlocking.
        onState = connection->m_onState;
    }
    if (onState)
        onState(state, reason);
}

// Each step checks done, then UpdateTI, then m_lost, then the deadline, then sleeps. An
// already-true predicate returns without touching the kit. timeoutMs 0 still makes one UpdateTI
// call before returning false.
bool Connection::Poll(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done())
            return true;
        int32_t error = UpdateTI();
        if (error != 0) {
            // The kit's last error is reset before throwing, so a later error check does not see
            // this one again.
            SetLastDrovoError(0);
            throw Failure(KitError("the kit reported an error for " + m_port, error));
        }
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_lost)
                throw Failure("lost the controller on " + m_port +
                              " (it failed or stopped answering)");
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// With actions 4, this is true once OnSent has counted at least 4 actions and a reply arrived
// after the latest write; each write resets the reply count to 0.
bool Connection::WaitIdle(size_t actions, int timeoutMs) {
    return Poll([this, actions] {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_actionsSent >= actions && m_repliesAfterLastWrite > 0;
    }, timeoutMs);
}

bool Connection::HasFirmware() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_hasFirmware;
}

int Connection::FirmwareMajor() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_major;
}

int Connection::FirmwareMinor() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_minor;
}

std::vector<int> Connection::Segments() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_segments;
}

std::vector<Traffic> Connection::Replies() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_replies;
}

std::vector<Traffic> Connection::Recorded() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_recorded;
}

void Connection::OnReply(int32_t, const uint8_t* packet, int32_t length) {
    Connection* connection = g_connection.load();
    if (!connection)
        return;
    // A null packet or negative length signals that the link ended rather than a reply.
    if (!packet || length < 0) {
        std::lock_guard<std::mutex> hold(connection->m_lock);
        // A device that waits for its port is not lost; the state callback says when it is.
        if (!connection->m_following)
            connection->m_lost = true;
        return;
    }
    Traffic traffic;
    traffic.bytes.assign(packet, packet + length);
    traffic.words = {DescribeReply(packet, length)};
    traffic.at = std::chrono::steady_clock::now();
    // The reply is decoded outside the lock; only the stores happen under it.
    ReplyFacts facts = ReadReply(packet, length);
    {
        std::lock_guard<std::mutex> hold(connection->m_lock);
        if (facts.kind == ReplyFacts::kFirmware) {
            connection->m_hasFirmware = true;
            connection->m_major = facts.major;
            connection->m_minor = facts.minor;
        } else if (facts.kind == ReplyFacts::kSegments) {
            connection->m_segments = facts.lastTactors;
        }
        // Every reply is kept in m_replies whether or not Watch was called, while Record keeps it
        // only when watching.
        connection->m_replies.push_back(traffic);
        ++connection->m_repliesAfterLastWrite;
    }
    connection->Record(std::move(traffic));
}

void Connection::OnSent(int32_t, const uint8_t* bytes, int32_t length) {
    Connection* connection = g_connection.load();
    if (!connection || !bytes || length <= 0)
        return;
    Traffic traffic;
    traffic.sent = true;
    traffic.bytes.assign(bytes, bytes + length);
    // The sent bytes are parsed into a SimPacket to describe them and to count their actions.
    drovo_sim::SimPacket packet = drovo_sim::SimPacket::FromBytes(traffic.bytes);
    traffic.words = DescribeInWords(packet);
    traffic.at = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(connection->m_lock);
        connection->m_actionsSent += packet.actions.size();
        connection->m_repliesAfterLastWrite = 0;
    }
    connection->Record(std::move(traffic));
}

// The watcher is copied under the lock and called outside it, on whichever kit thread delivered
// the packet.
void Connection::Record(Traffic traffic) {
    std::function<void(const Traffic&)> watcher;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_watching)
            return;
        watcher = m_watcher;
        m_recorded.push_back(traffic);
    }
    if (watcher)
        watcher(traffic);
}

}  // namespace vibroctl
