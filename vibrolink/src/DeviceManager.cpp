/*
 * Keeps the process-wide list of connected devices behind m_Lock, hands out IDs 0 to 64, and
 * routes client calls to the device that holds an ID. A lookup takes the lock only long enough to
 * pin the device with a reference, so the device is then used without the lock. Removal works the
 * other way round: devices leave the list under the lock, and Finish then stops, waits for and
 * frees them outside it. Update sweeps away stopped devices, records why each ID's device stopped,
 * and moves the first device error into the manager's error. Every failure goes through Raise,
 * which sets both the shared atomic error and a thread-local copy.
 */
#include "DeviceManager.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "DebugPrint.h"
#include "Device.h"
#include "DrovoErrorCodes.h"
#include "HapsetBridge.h"
#include "PortWatcher.h"

namespace {

// Device IDs run from 0 to this number.
constexpr int32_t kMaxDeviceId = 64;

// The manager's error as the calling thread's own last failure raised it. The shared error may
// meanwhile hold another thread's code, so a caller reads its own from here.
thread_local int32_t t_threadError = 0;

// Platform type bits in the order discovery asks them.
constexpr int32_t kDiscoveryOrder[] = {PLATFORM_TYPE_SERIAL, PLATFORM_TYPE_USB,
                                       PLATFORM_TYPE_RESERVED_4, PLATFORM_TYPE_RESERVED_8,
                                       PLATFORM_TYPE_RESERVED_16};

// The manager's own connects are never cancelled.
const CancelFlag kNeverCancelled{0};

// The entry is value-initialised and strncpy copies at most 255 bytes, so the last byte stays zero
// and the name is always terminated; a 300-character name keeps its first 255.
DeviceManager::DiscoveredDevice MakeDiscovered(const char* name, int32_t platformType) {
    DeviceManager::DiscoveredDevice entry{};
    std::strncpy(entry.name, name, sizeof(entry.name) - 1);
    entry.platformType = platformType;
    return entry;
}

}  // namespace

using Hold = std::lock_guard<std::mutex>;

// Gives back the reference that Find's Acquire took. A moved-from ref holds null and releases
// nothing.
DeviceManager::DeviceRef::~DeviceRef() {
    if (m_Device)
        m_Device->Release();
}

DeviceManager::DeviceManager() {
    // -1 marks each of the 65 IDs as never given. GetStopReason fails for such an ID and
    // RememberStop leaves it alone until Connect stores 0.
    m_StopReasons.fill(-1);
}

DeviceManager::~DeviceManager() {
    Unload();
}

void DeviceManager::Fail(const char* method, int line, int32_t code) {
    DebugPrint("[TI:DM] ERROR %s %s %i\n", method, "DeviceManager", line);
    Raise(code);
}

// The shared code can be overwritten by another thread at any time; the thread_local copy changes
// only through this thread's own calls.
void DeviceManager::Raise(int32_t code) {
    m_iLastError.store(code);
    t_threadError = code;
}

void DeviceManager::ClearLastDMError() {
    m_iLastError.store(0);
    t_threadError = 0;
}

// Reads and resets in one step, so a second call answers 0 until this thread fails again.
int32_t DeviceManager::TakeThreadDMError() {
    return std::exchange(t_threadError, 0);
}

bool DeviceManager::CheckInitialized(const char* method, int line) {
    if (IsInitialized())
        return true;
    Fail(method, line, DROVO_NOT_INITIALISED);
    return false;
}

// Caller holds m_Lock. Answers the position in m_Devices, which is connection order, not the ID;
// null entries are skipped, and a miss raises DROVO_BAD_PARAMETER and answers -1.
int32_t DeviceManager::FindDeviceIndexLocked(int32_t id) {
    for (size_t i = 0; i < m_Devices.size(); ++i) {
        if (m_Devices[i] && m_Devices[i]->Id() == id)
            return static_cast<int32_t>(i);
    }
    Fail("DeviceManager::FindDeviceIndex", 58, DROVO_BAD_PARAMETER);
    return -1;
}

int32_t DeviceManager::FindDeviceIndex(int32_t id) {
    if (!CheckInitialized("DeviceManager::FindDeviceIndex", 49))
        return -1;
    Hold guard(m_Lock);
    return FindDeviceIndexLocked(id);
}

// Acquire runs under m_Lock. Close removes a device under the same lock before it destroys it, so
// a device found here cannot be freed before its reference is taken.
DeviceManager::DeviceRef DeviceManager::Find(int32_t id) {
    Hold guard(m_Lock);
    for (Device* device : m_Devices) {
        // One waiting for its port takes nothing from the moment its client hears it is gone.
        if (device && device->Id() == id && !KeptForReconnect(device)) {
            device->Acquire();
            return DeviceRef(device);
        }
    }
    return DeviceRef();
}

// The reference in device lives until return, so a concurrent close waits for use to finish.
// LogDeviceScope tags the logging done meanwhile with the ID.
bool DeviceManager::WithDevice(int32_t id, const std::function<void(Device&)>& use) {
    if (!CheckInitialized("DeviceManager::FindDeviceIndex", 49))
        return false;
    DeviceRef device = Find(id);
    if (!device) {
        Fail("DeviceManager::FindDeviceIndex", 58, DROVO_BAD_PARAMETER);
        return false;
    }
    drovo::LogDeviceScope logDevice(id);
    use(*device.get());
    return true;
}

bool DeviceManager::WithDeviceIfAny(int32_t id, const std::function<void(Device&)>& use) {
    if (!IsInitialized())
        return false;
    DeviceRef device = Find(id);
    if (!device)
        return false;
    drovo::LogDeviceScope logDevice(id);
    use(*device.get());
    return true;
}

// While the manager's error is non-zero, the sweep does not run at all and that error is returned,
// until ClearLastDMError resets it. The first device error other than DROVO_MORE_TO_READ ends the
// sweep, so devices after it are only checked on a later call.
int32_t DeviceManager::Update() {
    if (!CheckInitialized("DeviceManager::Update", 65))
        return -1;
    int32_t pending = m_iLastError.load();
    if (pending != 0) {
        DebugPrint("[TI:DM] GetLastDMError non-zero: %d\n", pending);
        DebugPrint("[TI:DM] GetLastDMError non-zero: %d\n", pending);
        DebugPrint("[TI] Error With DeviceManager %i\n", pending);
        DebugPrint("[TI:DM] GetLastDMError non-zero: %d\n", pending);
        return pending;
    }
    // Stopped devices are collected here and finished only after m_Lock is released, because
    // Finish waits for each device's thread.
    std::vector<Device*> stopped;
    int32_t result = 0;
    {
        Hold guard(m_Lock);
        size_t i = 0;
        while (i < m_Devices.size()) {
            Device* device = m_Devices[i];
            if (device && (device->IsDecidingStop() || KeptForReconnect(device))) {
                // Stopping on its own: it is taken once its thread has decided why (before the
                // client hears of the stop), so its ID is never free while that is unknown.
                // One waiting for its port keeps the ID for the device that will replace it.
                ++i;
                continue;
            }
            if (!device || device->HasStopped()) {
                if (device) {
                    stopped.push_back(device);
                    RememberStop(device);
                }
                // i is not advanced, because erase moves the next entry into position i.
                m_Devices.erase(m_Devices.begin() + static_cast<long>(i));
                continue;
            }
            int32_t code = device->PendingError();
            if (code == DROVO_MORE_TO_READ) {
                DebugPrint("[TI] Tactor device %i has more to read.\n", static_cast<int>(i));
                device->ForgetError(code);
            } else if (code != 0) {
                Fail("DeviceManager::Update", 109, code);
                DebugPrint("[TI] Error With Tactor Device %i\n", static_cast<int>(i));
                DebugPrint("[TI:DM] GetLastDMError non-zero: %d\n", code);
                // The code now lives in the manager's error; taking it from the device lets a
                // client that cleared the error get the sweep of the devices behind it back.
                device->ForgetError(code);
                result = code;
                break;
            }
            ++i;
        }
    }
    // Runs outside m_Lock, after the sweep's block has released it.
    Finish(stopped);
    return result;
}

// The ID is reserved in m_PendingIds under the lock, and the handshake then runs without the lock;
// a concurrent Connect skips the reserved ID. On success, the stop reason, reconnection flag and
// link for the ID are reset as the device is listed. On failure the device was never listed, so it
// is finished on its own and -1 is returned with the error raised.
int32_t DeviceManager::Connect(const char* portName, int32_t platformType,
                               ResponseCallback callback) {
    if (!CheckInitialized("DeviceManager::Connect", 123))
        return -1;
    int32_t id;
    {
        Hold guard(m_Lock);
        id = CreateNewID();
        if (id < 0)
            return -1;
        m_PendingIds.push_back(id);
    }
    drovo::LogDeviceScope logDevice(id);
    auto* device = new Device();
    device->SetId(id);
    device->SetStopListener(this);
    // Taken before the open, so that a link made again meanwhile is not mistaken for this one.
    const PortWatcher::LinkId link =
        portName ? PortWatcher::LinkIdentity(portName) : PortWatcher::LinkId{};
    const int32_t failure = device->Connect(portName, platformType, callback, &kNeverCancelled);
    {
        Hold guard(m_Lock);
        // The ID pushed above is still present, because this is the only place in this file that
        // removes it.
        m_PendingIds.erase(std::find(m_PendingIds.begin(), m_PendingIds.end(), id));
        if (failure == 0) {
            device->SetCloseOnNak(m_bCloseOnNak.load());
            // Installed only now, so the Hapset manager never sees the connect-time replies.
            device->SetHapsetPacketCallback(ForwardPacketToHapsetManager);
            device->SetDroppedActionsCallback(m_pDroppedActionsCallback.load());
            m_Devices.push_back(device);
            m_StopReasons[static_cast<size_t>(id)] = 0;
            m_AutoReconnect[static_cast<size_t>(id)] = 0;
            m_ConnectedLink[static_cast<size_t>(id)] = link;
            return id;
        }
    }
    Raise(failure);
    DebugPrint("[TI:DM] ERROR %s %s %i\n", "DeviceManager::Connect", "DeviceManager", 136);
    Finish({device});
    return -1;
}

// The pointer refers into m_Discovered, so it stays valid only until the next discovery or Unload
// replaces or clears that vector.
const char* DeviceManager::GetDiscoveredDeviceName(int32_t index) {
    if (!CheckInitialized("DeviceManager::GetDiscoveredDeviceName", 155))
        return nullptr;
    Hold guard(m_Lock);
    if (index < 0 || static_cast<size_t>(index) >= m_Discovered.size()) {
        Fail("DeviceManager::GetDiscoveredDeviceName", 161, DROVO_BAD_PARAMETER);
        return nullptr;
    }
    return m_Discovered[static_cast<size_t>(index)].name;
}

int32_t DeviceManager::GetDiscoveredDeviceType(int32_t index) {
    if (!CheckInitialized("DeviceManager::GetDiscoveredDeviceType", 171))
        return 0;
    Hold guard(m_Lock);
    if (index < 0 || static_cast<size_t>(index) >= m_Discovered.size()) {
        Fail("DeviceManager::GetDiscoveredDeviceType", 177, DROVO_BAD_PARAMETER);
        return 0;
    }
    return m_Discovered[static_cast<size_t>(index)].platformType;
}

// EndWaitLocked runs first, so reconnection is off before the device leaves the list. For a
// waiting device, the PORT_GONE reason that RememberStop records is then overwritten with CLOSED.
// The client is told of the stop only after Finish, with no lock held.
int32_t DeviceManager::Close(int32_t id) {
    if (!CheckInitialized("DeviceManager::Close", 188))
        return -1;
    drovo::LogDeviceScope logDevice(id);
    std::vector<Device*> closing;
    std::vector<std::string> unwatch;
    {
        Hold guard(m_Lock);
        // A device waiting for its port is found by the ID it keeps; its stop reason becomes
        // the client's close.
        const bool waiting = EndWaitLocked(id, unwatch);
        // The condition stops the loop at the first match, so the erase never leaves a stale index
        // in use.
        for (size_t i = 0; i < m_Devices.size() && closing.empty(); ++i) {
            Device* device = m_Devices[i];
            if (device && (device->Id() == id || (waiting && device->GivenId() == id))) {
                RememberStop(device);
                if (waiting)
                    m_StopReasons[static_cast<size_t>(id)] = VIBROLINK_STOPPED_CLOSED;
                closing.push_back(device);
                m_Devices.erase(m_Devices.begin() + static_cast<long>(i));
            }
        }
        if (closing.empty()) {
            DebugPrint("[TI:DM] ERROR %s %s %i\n", "Cannot Close Device", "", -1);
            Raise(DROVO_NO_SUCH_DEVICE);
            return -1;
        }
    }
    Unwatch(unwatch);
    Finish(closing);
    TellState(id, VIBROLINK_STATE_STOPPED, VIBROLINK_STOPPED_CLOSED);
    return 0;
}

// Also stored, because Connect and TryReconnect copy m_bCloseOnNak into each new device.
void DeviceManager::SetDeviceCloseOnNak(uint8_t flag) {
    if (!CheckInitialized("DeviceManager::SetDeviceCloseOnNak", 220))
        return;
    Hold guard(m_Lock);
    m_bCloseOnNak.store(flag);
    for (Device* device : m_Devices) {
        if (device)
            device->SetCloseOnNak(flag);
    }
}

// An ID is told of the stop only if it was waiting or its device was still running. For example,
// with device A running and device B already stopped on a timeout, only A's ID gets the STOPPED
// callback.
int32_t DeviceManager::CloseALL() {
    if (!CheckInitialized("DeviceManager::CloseALL", 234))
        return -1;
    std::vector<Device*> closing;
    std::vector<std::string> unwatch;
    std::vector<int32_t> told;
    {
        Hold guard(m_Lock);
        for (Device* device : m_Devices) {
            if (!device)
                continue;
            // Those that stopped on their own were told then, unless they waited for a port.
            const int32_t id = device->GivenId();
            const bool waited = EndWaitLocked(id, unwatch);
            RememberStop(device);
            if (waited)
                m_StopReasons[static_cast<size_t>(id)] = VIBROLINK_STOPPED_CLOSED;
            if (waited || !device->HasStopped())
                told.push_back(id);
            closing.push_back(device);
        }
        m_Devices.clear();
    }
    Unwatch(unwatch);
    Finish(closing);
    for (int32_t id : told)
        TellState(id, VIBROLINK_STATE_STOPPED, VIBROLINK_STOPPED_CLOSED);
    return 0;
}

// Caller holds m_Lock. An ID counts as used while a connect holds it in m_PendingIds or while a
// listed device reports it.
bool DeviceManager::IdInUse(int32_t id) const {
    if (std::find(m_PendingIds.begin(), m_PendingIds.end(), id) != m_PendingIds.end())
        return true;
    for (Device* device : m_Devices) {
        if (device && device->Id() == id)
            return true;
    }
    return false;
}

// Takes the lowest free ID from 0 to 64 inclusive, which matches the 65-entry arrays. For example,
// with 0 and 2 in use, the answer is 1.
int32_t DeviceManager::CreateNewID() {
    for (int32_t id = 0; id <= kMaxDeviceId; ++id) {
        if (!IdInUse(id))
            return id;
    }
    Fail("DeviceManager::CreateNewID", 282, DROVO_NO_FREE_ID);
    return -1;
}

// The platforms are asked without m_Lock and the results are swapped in under it at the end, so
// readers never see a partial list. With a positive limit, the count carries across platforms: for
// a limit of 5, if serial finds 3, USB is asked for 2, and if USB then finds 2, every later
// platform is skipped.
int32_t DeviceManager::DiscoverDevicesLimited(int32_t typeMask, int32_t limit,
                                              const CancelFlag* cancel) {
    if (!CheckInitialized("DeviceManager::DiscoverDevicesLimited", 290))
        return -1;
    std::vector<DiscoveredDevice> found;
    int32_t remaining = limit;
    for (int32_t type : kDiscoveryOrder) {
        if ((typeMask & type) == 0)
            continue;
        // A platform asked with a count of 0 would take it as "no limit"; a used-up limit
        // therefore ends the discovery instead.
        if (limit > 0 && remaining <= 0)
            break;
        // Only the names the platform itself reported are subtracted; the connected ports appended
        // after them do not count against the limit.
        remaining -= DiscoverPlatform(type, remaining, cancel, found);
    }
    // The daemon's type shares its bits with serial and USB, so only a mask asking for both
    // reaches it; an existing caller's mask of 1 or 2 finds what it always found.
    const bool daemonWanted = (typeMask & PLATFORM_TYPE_DAEMON) == PLATFORM_TYPE_DAEMON;
    if (daemonWanted && !(limit > 0 && remaining <= 0))
        DiscoverPlatform(PLATFORM_TYPE_DAEMON, remaining, cancel, found);
    Hold guard(m_Lock);
    m_Discovered = std::move(found);
    return static_cast<int32_t>(m_Discovered.size());
}

// An unknown platform type adds nothing and counts 0.
int32_t DeviceManager::DiscoverPlatform(int32_t platformType, int32_t limit,
                                        const CancelFlag* cancel,
                                        std::vector<DiscoveredDevice>& found) {
    PlatformInterface* platform = GetPlatformInterface(platformType);
    if (!platform)
        return 0;
    std::vector<std::string> names;
    platform->Discover(names, cancel, limit);
    for (const std::string& name : names)
        found.push_back(MakeDiscovered(name.c_str(), platformType));
    // Ports of devices already connected on this platform are added to the results after the fresh
    // names.
    AppendConnectedPorts(platformType, found);
    return static_cast<int32_t>(names.size());
}

// Takes m_Lock itself, so DiscoverPlatform must be called without it.
void DeviceManager::AppendConnectedPorts(int32_t platformType,
                                         std::vector<DiscoveredDevice>& found) {
    Hold guard(m_Lock);
    for (Device* device : m_Devices) {
        if (!device || device->PlatformType() != platformType)
            continue;
        std::string name;
        if (device->CopyPortName(name))
            found.push_back(MakeDiscovered(name.c_str(), platformType));
    }
}

int32_t DeviceManager::GetDeviceCount() {
    if (!CheckInitialized("DeviceManager::GetDeviceCount", 350))
        return -1;
    Hold guard(m_Lock);
    return static_cast<int32_t>(m_Devices.size());
}

int32_t DeviceManager::AddActions(Action** actions, int32_t count, int32_t id,
                                  uint64_t* firstSequence, int64_t notBeforeNs) {
    if (!CheckInitialized("DeviceManager::AddActions", 361))
        return -1;
    // The reference is held across AddToList, so a close waits until the actions are queued.
    if (DeviceRef device = Find(id))
        return device.get()->AddToList(actions, count, firstSequence, notBeforeNs);
    Fail("DeviceManager::AddActions", 368, DROVO_BAD_PARAMETER);
    return -1;
}

// A null callback is ignored. The callback reaches only the devices listed now, because Connect
// sets none on new devices.
void DeviceManager::SetTactorStateCallback(TactorStateCallback callback) {
    if (!CheckInitialized("DeviceManager::SetTactorStateCallback", 387) || !callback)
        return;
    Hold guard(m_Lock);
    for (Device* device : m_Devices) {
        if (device)
            device->SetTactorStateCallback(callback);
    }
}

void DeviceManager::SetOutgoingDataCallback(OutgoingDataCallback callback) {
    if (!CheckInitialized("DeviceManager::SetOutgoingDataCallback", 403) || !callback)
        return;
    Hold guard(m_Lock);
    for (Device* device : m_Devices) {
        if (device)
            device->SetOutgoingDataCallback(callback);
    }
}

// Has no initialisation check. The callback is stored so that devices connected later receive it
// too.
void DeviceManager::SetDroppedActionsCallback(DroppedActionsCallback callback) {
    Hold guard(m_Lock);
    m_pDroppedActionsCallback.store(callback);
    for (Device* device : m_Devices) {
        if (device)
            device->SetDroppedActionsCallback(callback);
    }
}

// A running entry with the ID answers 0 at once. Otherwise the last stopped entry's own reason is
// used, and only after that the remembered array. For example, if ID 3 has a stopped entry and a
// running one, the answer is 0.
int32_t DeviceManager::GetStopReason(int32_t id) {
    if (!CheckInitialized("DeviceManager::GetStopReason", 422))
        return -1;
    Hold guard(m_Lock);
    // A stopped device may wait in the list for the sweep while its ID already belongs to a
    // new device; the running one is the ID's device then.
    const Device* stopped = nullptr;
    for (const Device* device : m_Devices) {
        if (!device || device->GivenId() != id)
            continue;
        if (!device->HasStopped())
            return 0;
        stopped = device;
    }
    if (stopped)
        return stopped->StopReason();
    if (id < 0 || static_cast<size_t>(id) >= m_StopReasons.size() ||
        m_StopReasons[static_cast<size_t>(id)] < 0) {
        Fail("DeviceManager::GetStopReason", 431, DROVO_BAD_PARAMETER);
        return -1;
    }
    return m_StopReasons[static_cast<size_t>(id)];
}

// An entry of -1 stays -1, so an ID never given, or given by AddFalseConnectedDevice, records
// nothing. A stop reason of 0 is stored as VIBROLINK_STOPPED_CLOSED.
void DeviceManager::RememberStop(const Device* device) {
    const int32_t id = device->GivenId();
    if (id < 0 || static_cast<size_t>(id) >= m_StopReasons.size() ||
        m_StopReasons[static_cast<size_t>(id)] < 0)
        return;
    const int32_t reason = device->StopReason();
    m_StopReasons[static_cast<size_t>(id)] = reason != 0 ? reason : VIBROLINK_STOPPED_CLOSED;
}

int32_t DeviceManager::WriteToBoard(int32_t id, const uint8_t* bytes, int32_t length) {
    if (!CheckInitialized("DeviceManager::WriteToBoard", 418))
        return -1;
    if (DeviceRef device = Find(id))
        return device.get()->WriteToBoard(bytes, length);
    // A missing device reports DROVO_SEND_FAILED here, not DROVO_BAD_PARAMETER.
    Fail("DeviceManager::WriteToBoard", 426, DROVO_SEND_FAILED);
    return -1;
}

// The device is listed without a connect, a stop listener or an initialisation check. Its stop
// reason is set to -1, so GetStopReason fails for the ID and RememberStop ignores it.
int32_t DeviceManager::AddFalseConnectedDevice() {
    Hold guard(m_Lock);
    auto* device = new Device();
    int32_t id = CreateNewID();
    device->SetId(id);
    device->SetCloseOnNak(m_bCloseOnNak.load());
    m_Devices.push_back(device);
    if (id >= 0) {
        m_StopReasons[static_cast<size_t>(id)] = -1;
        m_AutoReconnect[static_cast<size_t>(id)] = 0;
    }
    return id;
}

// Destroy waits for the device's thread and its last reference before freeing it, so callers must
// not hold m_Lock.
void DeviceManager::Finish(const std::vector<Device*>& devices) {
    // All are told first, so that closing many devices takes as long as the slowest one.
    for (Device* device : devices)
        device->RequestStop();
    for (Device* device : devices)
        Device::Destroy(device);
}

// The reconnect thread is stopped first, so it cannot list a new device during teardown. The
// watcher is freed only after Finish, so that devices still stopping can unwatch their ports. The
// initialised flag is cleared last.
void DeviceManager::Unload() {
    StopReconnecting();
    std::vector<Device*> closing;
    {
        Hold guard(m_Lock);
        closing = m_Devices;
        m_Devices.clear();
        m_Discovered.clear();
        m_Awaiting.clear();
        m_RunningWatch.clear();
        m_AutoReconnect.fill(0);
    }
    Finish(closing);
    StopWatcher();
    m_bInitialized.store(0);
}
