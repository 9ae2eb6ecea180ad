// The process-wide owner of every connected device: hands out device IDs, finds devices for
// the exported calls, keeps the discovery results and sweeps away devices that have stopped.
//
// Locking. m_Lock (a plain mutex) guards m_Devices, m_PendingIds, m_Discovered and
// m_StopReasons, and is held only to look things up and change the lists: never across a port
// write, a read, a wait, a client callback or a call into the Hapset manager. A client thread
// uses a device found by ID through a reference (Device::Acquire under m_Lock, Release when
// done), so the use runs without m_Lock. Closing takes the device out of the list under m_Lock,
// then, without it, stops the device, waits for its thread and for the last reference, and
// frees it (Device::Destroy); no new reference can appear once the device is out of the list.
// A device closed from its own thread (a callback) is finished by that thread as it ends.
// Lock order: m_Lock, then a device's own m_Lock; never the other way round. m_PresenceLock
// (the reconnect thread's queue) is never held together with m_Lock.
//
// Presence (DeviceManagerPresence.cpp): a device with automatic reconnection whose port goes
// away stays listed, stopped, with its ID in m_Awaiting; the sweep leaves it alone. The port
// watcher and the reconnect thread start with the first SetAutoReconnect. The watcher's thread
// only queues attempts; the reconnect thread makes them (a connect blocks for the handshake)
// and puts the new device in the old one's place under the same ID.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Action.h"
#include "PlatformInterface.h"
#include "Vibrolink.h"

#include "Device.h"
#include "PortWatcher.h"

class DeviceManager : private DeviceStopListener {
  public:
    struct DiscoveredDevice {
        char name[256];  // always terminated, so at most 255 characters
        int32_t platformType;
    };

    DeviceManager();
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    int32_t GetLastDMError() const { return m_iLastError.load(); }
    // Lets a client that cleared the library's last error get the device sweep back; clears the
    // calling thread's own code as well.
    void ClearLastDMError();
    // The code the calling thread's own last failure in the manager raised, and forgets it (0
    // when it raised none since). Another thread's failure never shows here.
    static int32_t TakeThreadDMError();
    void SetInitialized() { m_bInitialized.store(1); }
    bool IsInitialized() const { return m_bInitialized.load() != 0; }

    int32_t FindDeviceIndex(int32_t id);
    int32_t Update();
    int32_t Connect(const char* portName, int32_t platformType, ResponseCallback callback);
    const char* GetDiscoveredDeviceName(int32_t index);
    int32_t GetDiscoveredDeviceType(int32_t index);
    int32_t Close(int32_t id);
    void SetDeviceCloseOnNak(uint8_t flag);
    int32_t CloseALL();
    int32_t DiscoverDevicesLimited(int32_t typeMask, int32_t limit, const CancelFlag* cancel);
    int32_t GetDeviceCount();
    // firstSequence, when given, receives the first action's sequence number; notBeforeNs
    // above 0 holds the actions until that CLOCK_MONOTONIC time (Device::AddToList).
    int32_t AddActions(Action** actions, int32_t count, int32_t id,
                       uint64_t* firstSequence = nullptr, int64_t notBeforeNs = 0);
    void SetTactorStateCallback(TactorStateCallback callback);
    void SetOutgoingDataCallback(OutgoingDataCallback callback);
    // Given to every device connected now and later; nullptr removes it.
    void SetDroppedActionsCallback(DroppedActionsCallback callback);
    // What GetDeviceStopReason answers: 0 while the device with the ID runs, a
    // VIBROLINK_STOPPED_* value once the device that last held it stopped (until the ID is
    // given again), or -1 with the manager's error set (never given, or not initialised).
    int32_t GetStopReason(int32_t id);
    int32_t WriteToBoard(int32_t id, const uint8_t* bytes, int32_t length);
    int32_t AddFalseConnectedDevice();

    // Runs use on the device with the ID, holding a reference and no lock, so a close meanwhile
    // waits until use returns. Answers false, with the manager's error set as FindDeviceIndex
    // sets it, when there is no such device.
    bool WithDevice(int32_t id, const std::function<void(Device&)>& use);
    // As WithDevice, but an unknown ID (or a library not initialised) is no failure: it
    // answers false and leaves the manager's error and the output alone.
    bool WithDeviceIfAny(int32_t id, const std::function<void(Device&)>& use);

    // Closes every device and forgets the discovery results; the library is going away.
    void Unload();

    // What SetAutoReconnect answers: 0, or -1 with the manager's error set (no connected or
    // waiting device with the ID, not initialised). Starts the watcher and the reconnect thread
    // the first time it turns reconnection on.
    int32_t SetAutoReconnect(int32_t id, bool enable);
    // Given every state change from now on; nullptr removes it.
    void SetStateCallback(DeviceStateCallback callback) { m_pStateCallback.store(callback); }
    // Tells the state callback, if any. Called with no lock held.
    void TellState(int32_t id, int32_t state, int32_t reason) const;
    // What a reconnected device still needs after its handshake, as Connect's caller does it
    // after a first connect (the Hapset manager's entry, the segment-list request). Set once by
    // the library before any device connects.
    void SetAfterReconnect(std::function<void(int32_t)> step) { m_AfterReconnect = std::move(step); }
    // True while the device with the ID waits for its port.
    bool IsAwaitingPort(int32_t id);

  private:
    // A reference to a listed device, dropped when it goes out of scope.
    class DeviceRef {
      public:
        explicit DeviceRef(Device* device = nullptr) : m_Device(device) {}
        DeviceRef(DeviceRef&& other) noexcept : m_Device(std::exchange(other.m_Device, nullptr)) {}
        DeviceRef& operator=(DeviceRef&&) = delete;
        DeviceRef(const DeviceRef&) = delete;
        ~DeviceRef();
        Device* get() const { return m_Device; }
        explicit operator bool() const { return m_Device != nullptr; }

      private:
        Device* m_Device;
    };

    // The listed device with the ID, referenced; empty when there is none. Takes m_Lock briefly.
    DeviceRef Find(int32_t id);
    bool CheckInitialized(const char* method, int line);
    void Fail(const char* method, int line, int32_t code);
    // Sets the manager's error and the calling thread's own copy of it.
    void Raise(int32_t code);
    int32_t FindDeviceIndexLocked(int32_t id);
    int32_t CreateNewID();
    bool IdInUse(int32_t id) const;
    int32_t DiscoverPlatform(int32_t platformType, int32_t limit, const CancelFlag* cancel,
                             std::vector<DiscoveredDevice>& found);
    void AppendConnectedPorts(int32_t platformType, std::vector<DiscoveredDevice>& found);
    // Stops the devices taken out of the list, all at once, then waits for each and frees it
    // (Device::Destroy). Called without m_Lock.
    static void Finish(const std::vector<Device*>& devices);
    // Remembers why the device that held its ID left the lists: its own reason, or closed by
    // the client when it had none. Caller holds m_Lock.
    void RememberStop(const Device* device);

    // A port that went away, as the waiting device had it.
    struct AwaitedPort {
        std::string port;
        int32_t platformType = 0;
        ResponseCallback callback = nullptr;
        TactorStateCallback tactorState = nullptr;
        OutgoingDataCallback outgoing = nullptr;
        bool watched = false;  // the watcher watches port (from OnPortClosed on)
        int failures = 0;      // attempts that found the port there but failed
        // The link port was when it went away: while the same link stays, what it points to is
        // not the controller's (see PortWatcher::LinkIdentity).
        PortWatcher::LinkId staleLink;
    };

    void OnStoppedOnItsOwn(Device& device) override;
    void OnPortClosed(Device& device) override;
    // Starts the watcher and the reconnect thread once; the watcher then lives until Unload.
    void StartPresence();
    // Stops the reconnect thread (cancelling a connect in progress); the watcher stays, so that
    // devices still stopping can unwatch. StopWatcher frees it once every device is gone.
    void StopReconnecting();
    void StopWatcher();
    PortWatcher* Watcher();
    void OnPortPresence(const std::string& path, bool present);
    // Asks the reconnect thread to try the ID at steady time dueNs (0: at once).
    void QueueAttempt(int32_t id, int64_t dueNs);
    void ReconnectLoop();
    void TryReconnect(int32_t id);
    // Ends the wait of the ID: out of m_Awaiting, reconnection off. Caller holds m_Lock. Appends
    // the port to unwatch to ports when the watcher watches it for the ID (waiting or running).
    // Answers whether the ID was waiting.
    bool EndWaitLocked(int32_t id, std::vector<std::string>& ports);
    void Unwatch(const std::vector<std::string>& ports);
    // True for a listed device that stopped because its port went away while reconnection was
    // on for its ID: the sweep leaves it. Caller holds m_Lock.
    bool KeptForReconnect(const Device* device) const;
    // Watches the running device's port name for the ID. Caller holds m_Lock; watcher is
    // Watcher()'s answer, taken before m_Lock.
    void WatchRunningLocked(PortWatcher* watcher, int32_t id, const Device& device);

    std::atomic<int32_t> m_iLastError{0};
    std::atomic<uint8_t> m_bCloseOnNak{0};
    std::vector<Device*> m_Devices;              // m_Lock; connected devices in connection order
    std::vector<DiscoveredDevice> m_Discovered;  // m_Lock; result of the last discovery
    std::atomic<uint8_t> m_bInitialized{0};
    std::vector<int32_t> m_PendingIds;  // m_Lock; IDs of devices in the middle of connecting
    // m_Lock; per device ID, the reason the device that last held it stopped: 0 while it runs,
    // -1 for an ID never given or last given to a planning device.
    std::array<int32_t, 65> m_StopReasons;
    std::atomic<DroppedActionsCallback> m_pDroppedActionsCallback{nullptr};
    std::atomic<DeviceStateCallback> m_pStateCallback{nullptr};
    std::array<uint8_t, 65> m_AutoReconnect{};  // m_Lock; per device ID, 1 reconnects
    // m_Lock; per device ID, the link its port name was when the device opened it
    std::array<PortWatcher::LinkId, 65> m_ConnectedLink{};
    std::map<int32_t, AwaitedPort> m_Awaiting;  // m_Lock; IDs waiting for their port
    // m_Lock; running devices with reconnection on, by ID: the port name the watcher watches
    // for them, so that a name that goes away while the port is open stops the device.
    std::map<int32_t, std::string> m_RunningWatch;
    std::function<void(int32_t)> m_AfterReconnect;  // set before any device connects
    mutable std::mutex m_Lock;

    std::mutex m_PresenceLock;
    std::condition_variable m_PresenceWake;     // with m_PresenceLock: an attempt or a stop
    std::map<int32_t, int64_t> m_Attempts;      // m_PresenceLock; ID -> steady time due
    bool m_bPresenceStopping = false;           // m_PresenceLock
    std::thread m_ReconnectThread;              // started under m_PresenceLock
    std::unique_ptr<PortWatcher> m_Watcher;     // m_PresenceLock; made with the thread
    CancelFlag m_ReconnectCancel{0};            // raised to cut a reconnect's handshake short
};
