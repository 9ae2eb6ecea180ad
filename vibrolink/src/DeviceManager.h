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
// Lock order: m_Lock, then a device's own m_Lock; never the other way round.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Action.h"
#include "PlatformInterface.h"
#include "Vibrolink.h"

class Device;

class DeviceManager {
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
    int32_t AddActions(Action** actions, int32_t count, int32_t id);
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
    mutable std::mutex m_Lock;
};
