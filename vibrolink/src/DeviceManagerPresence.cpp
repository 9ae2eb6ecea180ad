// Devices whose port goes away and comes back: the wait under a kept ID, the port watcher, the
// reconnect thread, and the state changes told to the client.
#include <algorithm>

#include "DebugPrint.h"
#include "DeviceManager.h"
#include "DrovoErrorCodes.h"
#include "HapsetBridge.h"
#include "PlatformRemote.h"
#include "PortWatcher.h"
#include "Recorder.h"

namespace {

// A port that is there but does not open or answer the handshake is tried again while it stays
// there: first after kFirstRetryNs, each wait twice the last, at most kLongestRetryNs apart. The
// short first wait is for a pseudo-terminal whose name outlives its closing by a moment and is
// then given at once to the controller that replaces it: the watcher sees no change then.
constexpr int64_t kFirstRetryNs = 10LL * 1000 * 1000;
constexpr int64_t kLongestRetryNs = 250LL * 1000 * 1000;

bool ValidId(int32_t id) {
    return id >= 0 && id <= 64;
}

// A daemon's device has no path to watch: whether it is back is the daemon's to say, so it is
// asked again (Connect) after the same growing waits as a port that is there but does not answer.
bool Watchable(const std::string& port) {
    return !IsRemotePortName(port.c_str());
}

}  // namespace

using Hold = std::lock_guard<std::mutex>;

void DeviceManager::TellState(int32_t id, int32_t state, int32_t reason) const {
    if (Recorder* recorder = ActiveRecorder(id))
        recorder->NoteState(state, reason);
    if (DeviceStateCallback callback = m_pStateCallback.load())
        callback(id, state, reason);
}

bool DeviceManager::IsAwaitingPort(int32_t id) {
    Hold guard(m_Lock);
    return m_Awaiting.count(id) != 0;
}

bool DeviceManager::KeptForReconnect(const Device* device) const {
    const int32_t id = device->GivenId();
    return ValidId(id) && m_AutoReconnect[static_cast<size_t>(id)] && device->HasStopped() &&
           device->StopReason() == VIBROLINK_STOPPED_PORT_GONE;
}

bool DeviceManager::EndWaitLocked(int32_t id, std::vector<std::string>& ports) {
    if (!ValidId(id))
        return false;
    m_AutoReconnect[static_cast<size_t>(id)] = 0;
    auto running = m_RunningWatch.find(id);
    if (running != m_RunningWatch.end()) {
        ports.push_back(running->second);
        m_RunningWatch.erase(running);
    }
    auto waiting = m_Awaiting.find(id);
    if (waiting == m_Awaiting.end())
        return false;
    if (waiting->second.watched)
        ports.push_back(waiting->second.port);
    m_Awaiting.erase(waiting);
    return true;
}

void DeviceManager::WatchRunningLocked(PortWatcher* watcher, int32_t id, const Device& device) {
    std::string port;
    if (!watcher || m_RunningWatch.count(id) != 0 || !device.CopyPortName(port) ||
        !Watchable(port))
        return;
    watcher->Watch(port);
    m_RunningWatch[id] = port;
}

void DeviceManager::Unwatch(const std::vector<std::string>& ports) {
    if (ports.empty())
        return;
    if (PortWatcher* watcher = Watcher()) {
        for (const std::string& port : ports)
            watcher->Unwatch(port);
    }
}

int32_t DeviceManager::SetAutoReconnect(int32_t id, bool enable) {
    if (!CheckInitialized("DeviceManager::SetAutoReconnect", 60))
        return -1;
    std::vector<std::string> unwatch;
    bool ended = false;
    if (enable)
        StartPresence();
    PortWatcher* watcher = Watcher();
    {
        Hold guard(m_Lock);
        const bool waiting = m_Awaiting.count(id) != 0;
        const Device* running = nullptr;
        for (const Device* device : m_Devices) {
            if (device && device->Id() == id && device->IsConnected())
                running = device;
        }
        if (!ValidId(id) || (!waiting && !running)) {
            Fail("DeviceManager::SetAutoReconnect", 70, DROVO_BAD_PARAMETER);
            return -1;
        }
        if (!enable) {
            ended = EndWaitLocked(id, unwatch);
        } else {
            m_AutoReconnect[static_cast<size_t>(id)] = 1;
            if (running)
                WatchRunningLocked(watcher, id, *running);
        }
    }
    Unwatch(unwatch);
    if (ended)
        TellState(id, VIBROLINK_STATE_STOPPED, VIBROLINK_STOPPED_PORT_GONE);
    return 0;
}

void DeviceManager::OnStoppedOnItsOwn(Device& device) {
    const int32_t id = device.GivenId();
    const int32_t reason = device.StopReason();
    AwaitedPort awaited;
    bool listed = false;
    bool waits = false;
    std::vector<std::string> unwatch;
    {
        Hold guard(m_Lock);
        // A device stopping during its connect is not the client's yet: Connect tells that.
        listed = std::find(m_Devices.begin(), m_Devices.end(), &device) != m_Devices.end();
        auto running = m_RunningWatch.find(id);
        if (listed && running != m_RunningWatch.end()) {
            unwatch.push_back(running->second);
            m_RunningWatch.erase(running);
        }
        if (listed && KeptForReconnect(&device) && device.CopyPortName(awaited.port)) {
            awaited.platformType = device.PlatformType();
            awaited.callback = device.GetResponseCallback();
            awaited.tactorState = device.GetTactorStateCallback();
            awaited.outgoing = device.GetOutgoingDataCallback();
            awaited.staleLink = m_ConnectedLink[static_cast<size_t>(id)];
            m_Awaiting[id] = awaited;
            waits = true;
        }
    }
    Unwatch(unwatch);
    if (!listed)
        return;
    if (!waits) {
        TellState(id, VIBROLINK_STATE_STOPPED, reason);
        return;
    }
    DebugPrint("[TI:DM] Port gone, waiting for it to return: %s\n", awaited.port.c_str());
    TellState(id, VIBROLINK_STATE_GONE, reason);
}

void DeviceManager::OnPortClosed(Device& device) {
    // Watched only now: while the device held the port, a pseudo-terminal's name stayed there
    // after its controller had gone, and a new controller given the same name at once would
    // not have looked like a change to the watcher.
    const int32_t id = device.GivenId();
    PortWatcher* watcher = Watcher();
    {
        // Watched under m_Lock, so that a wait ended meanwhile cannot unwatch first. The
        // watcher takes m_Lock only in its callback, which runs with no lock of its own held.
        Hold guard(m_Lock);
        auto waiting = m_Awaiting.find(id);
        if (!watcher || waiting == m_Awaiting.end() ||
            std::find(m_Devices.begin(), m_Devices.end(), &device) == m_Devices.end())
            return;
        if (Watchable(waiting->second.port)) {
            watcher->Watch(waiting->second.port);
            waiting->second.watched = true;
        }
    }
    // The port may be back already.
    QueueAttempt(id, 0);
}

void DeviceManager::StartPresence() {
    Hold guard(m_PresenceLock);
    if (m_ReconnectThread.joinable())
        return;
    m_bPresenceStopping = false;
    m_ReconnectCancel = 0;
    if (!m_Watcher) {
        m_Watcher = std::make_unique<PortWatcher>(
            [this](const std::string& path, bool present) { OnPortPresence(path, present); });
    }
    m_ReconnectThread = std::thread([this] { ReconnectLoop(); });
}

void DeviceManager::StopReconnecting() {
    std::thread ending;
    {
        Hold guard(m_PresenceLock);
        m_bPresenceStopping = true;
        m_ReconnectCancel = 1;
        m_Attempts.clear();
        ending = std::move(m_ReconnectThread);
    }
    m_PresenceWake.notify_all();
    if (ending.joinable())
        ending.join();
}

void DeviceManager::StopWatcher() {
    std::unique_ptr<PortWatcher> watcher;
    {
        Hold guard(m_PresenceLock);
        watcher = std::move(m_Watcher);
    }
    // Freed without the lock: its thread may be queueing an attempt meanwhile.
    watcher.reset();
}

PortWatcher* DeviceManager::Watcher() {
    Hold guard(m_PresenceLock);
    return m_Watcher.get();
}

void DeviceManager::OnPortPresence(const std::string& path, bool present) {
    std::vector<int32_t> ids;
    {
        Hold guard(m_Lock);
        if (!present) {
            // The name went away while the port may still be open (a link removed): the port
            // is gone for the client all the same.
            for (const auto& running : m_RunningWatch) {
                for (Device* device : m_Devices) {
                    if (running.second == path && device && device->Id() == running.first)
                        device->StopAsPortGone();
                }
            }
            return;
        }
        for (const auto& waiting : m_Awaiting) {
            if (waiting.second.port == path)
                ids.push_back(waiting.first);
        }
    }
    for (int32_t id : ids)
        QueueAttempt(id, 0);
}

void DeviceManager::QueueAttempt(int32_t id, int64_t dueNs) {
    {
        Hold guard(m_PresenceLock);
        if (m_bPresenceStopping)
            return;
        auto queued = m_Attempts.find(id);
        if (queued == m_Attempts.end())
            m_Attempts[id] = dueNs;
        else
            queued->second = std::min(queued->second, dueNs);
    }
    m_PresenceWake.notify_all();
}

void DeviceManager::ReconnectLoop() {
    std::unique_lock<std::mutex> hold(m_PresenceLock);
    while (!m_bPresenceStopping) {
        if (m_Attempts.empty()) {
            m_PresenceWake.wait(hold);
            continue;
        }
        auto next =
            std::min_element(m_Attempts.begin(), m_Attempts.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        const int64_t waitNs = next->second - SteadyNowNs();
        if (waitNs > 0) {
            m_PresenceWake.wait_for(hold, std::chrono::nanoseconds(waitNs));
            continue;
        }
        const int32_t id = next->first;
        m_Attempts.erase(next);
        hold.unlock();
        TryReconnect(id);
        hold.lock();
    }
}

void DeviceManager::TryReconnect(int32_t id) {
    AwaitedPort awaited;
    {
        Hold guard(m_Lock);
        auto waiting = m_Awaiting.find(id);
        if (waiting == m_Awaiting.end())
            return;
        awaited = waiting->second;
    }
    // An absent port is the watcher's to report when it is back; so is a link left as it was
    // when the port went away, which may point at someone else's pseudo-terminal by now.
    if (Watchable(awaited.port) &&
        (!PortWatcher::IsPresent(awaited.port) ||
         (awaited.staleLink.IsLink() &&
          PortWatcher::LinkIdentity(awaited.port) == awaited.staleLink)))
        return;
    drovo::LogDeviceScope logDevice(id);
    auto* device = new Device();
    device->SetId(id);
    device->SetStopListener(this);
    const PortWatcher::LinkId link = PortWatcher::LinkIdentity(awaited.port);
    const int32_t failure = device->Connect(awaited.port.c_str(), awaited.platformType,
                                            awaited.callback, &m_ReconnectCancel);
    Device* old = nullptr;
    bool placed = false;
    PortWatcher* watcher = Watcher();
    if (failure == 0) {
        Hold guard(m_Lock);
        if (m_Awaiting.erase(id) != 0) {
            device->SetCloseOnNak(m_bCloseOnNak.load());
            device->SetHapsetPacketCallback(ForwardPacketToHapsetManager);
            device->SetDroppedActionsCallback(m_pDroppedActionsCallback.load());
            if (awaited.tactorState)
                device->SetTactorStateCallback(awaited.tactorState);
            if (awaited.outgoing)
                device->SetOutgoingDataCallback(awaited.outgoing);
            // The new device takes the old one's place, so the connection order stays.
            auto slot = std::find_if(m_Devices.begin(), m_Devices.end(), [id](Device* listed) {
                return listed && listed->GivenId() == id && listed->HasStopped();
            });
            if (slot != m_Devices.end()) {
                old = *slot;
                device->ContinueTimelineOf(*old);
                *slot = device;
            } else {
                m_Devices.push_back(device);
            }
            m_StopReasons[static_cast<size_t>(id)] = 0;
            m_ConnectedLink[static_cast<size_t>(id)] = link;
            WatchRunningLocked(watcher, id, *device);
            placed = true;
        }
    }
    if (!placed) {
        Finish({device});
        // Still waiting (not closed meanwhile): the port is there but did not answer.
        int64_t retryNs = -1;
        if (failure != 0) {
            Hold guard(m_Lock);
            auto waiting = m_Awaiting.find(id);
            if (waiting != m_Awaiting.end()) {
                const int doublings = std::min(waiting->second.failures++, 5);
                retryNs = std::min(kFirstRetryNs << doublings, kLongestRetryNs);
            }
        }
        if (retryNs > 0)
            QueueAttempt(id, SteadyNowNs() + retryNs);
        return;
    }
    if (Watchable(awaited.port))
        Unwatch({awaited.port});  // watched: attempts follow OnPortClosed
    if (old)
        Device::DestroyInto(old, device->Stats());
    if (m_AfterReconnect)
        m_AfterReconnect(id);
    DebugPrint("[TI:DM] Port back, device %d runs again: %s\n", static_cast<int>(id),
               awaited.port.c_str());
    TellState(id, VIBROLINK_STATE_BACK, 0);
}
