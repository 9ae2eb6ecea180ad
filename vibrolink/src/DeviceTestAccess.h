// The one way tests and the fuzzers reach inside a Device: each private field a test reads or
// sets, and each internal step a test drives on its own, by its own name. Library code never
// includes this header. Inside(device).m_iConnected() is device's m_iConnected.
#pragma once

#include <memory>
#include <utility>

#include "Device.h"

// Holds only a reference, so it must not outlive the Device it was made from.
class DeviceTestAccess {
  public:
    explicit DeviceTestAccess(Device& device) : m_device(device) {}

// Returns a reference, so a test can set the field as well as read it; auto& keeps the field's own
// type, atomics and mutexes included.
#define DROVO_DEVICE_FIELD(name) \
    auto& name() const {         \
        return m_device.name;    \
    }
// Arguments are perfectly forwarded, and decltype(auto) returns exactly what the Device method
// returns, whether a reference or a value.
#define DROVO_DEVICE_STEP(name)                            \
    template <typename... Args>                            \
    decltype(auto) name(Args&&... args) const {            \
        return m_device.name(std::forward<Args>(args)...); \
    }
    // Every name below must match a Device member exactly, because the macro expands to
    // m_device.name.
    DROVO_DEVICE_FIELD(_alerterror)
    DROVO_DEVICE_FIELD(ls_trialCounter)
    DROVO_DEVICE_FIELD(m_Connection)
    DROVO_DEVICE_FIELD(m_ID)
    DROVO_DEVICE_FIELD(m_LastWrite)
    DROVO_DEVICE_FIELD(m_Lock)
    DROVO_DEVICE_FIELD(m_ReadPacket)
    DROVO_DEVICE_FIELD(m_Segments)
    DROVO_DEVICE_FIELD(m_Stats)
    DROVO_DEVICE_FIELD(m_bCloseOnNak)
    DROVO_DEVICE_FIELD(m_bFirmwareRequestPending)
    DROVO_DEVICE_FIELD(m_bThreadRunning)
    DROVO_DEVICE_FIELD(m_iActionCount)
    DROVO_DEVICE_FIELD(m_iAwaitingResponse)
    DROVO_DEVICE_FIELD(m_iConnected)
    DROVO_DEVICE_FIELD(m_iFirmwareMajor)
    DROVO_DEVICE_FIELD(m_iFirmwareMinor)
    DROVO_DEVICE_FIELD(m_iLastError)
    DROVO_DEVICE_FIELD(m_iLastWriteLength)
    DROVO_DEVICE_FIELD(m_iPacketsSent)
    DROVO_DEVICE_FIELD(m_iReadStarted)
    DROVO_DEVICE_FIELD(m_pActions)
    DROVO_DEVICE_FIELD(m_pHapsetPacketCallback)
    DROVO_DEVICE_FIELD(m_pOutgoingDataCallback)
    DROVO_DEVICE_FIELD(m_pPlatform)
    DROVO_DEVICE_FIELD(m_pPortName)
    DROVO_DEVICE_FIELD(m_pResponseCallback)
    DROVO_DEVICE_FIELD(m_pTactorStateCallback)
    DROVO_DEVICE_FIELD(trialCounter)

    DROVO_DEVICE_STEP(ClearActionList)
    DROVO_DEVICE_STEP(CreateActionList)
    DROVO_DEVICE_STEP(ErrorHandler)
    DROVO_DEVICE_STEP(ProcessPacket)
    DROVO_DEVICE_STEP(Read)
    DROVO_DEVICE_STEP(TakeNextBatch)
#undef DROVO_DEVICE_FIELD
#undef DROVO_DEVICE_STEP

  private:
    // Copying the accessor copies this reference, never the device.
    Device& m_device;
};

inline DeviceTestAccess Inside(Device& device) {
    return DeviceTestAccess(device);
}
// The pointer must not be null; it is dereferenced without a check.
inline DeviceTestAccess Inside(Device* device) {
    return DeviceTestAccess(*device);
}
// Takes a unique_ptr with any deleter by const reference, so no ownership moves.
template <typename Deleter>
DeviceTestAccess Inside(const std::unique_ptr<Device, Deleter>& device) {
    return DeviceTestAccess(*device);
}
