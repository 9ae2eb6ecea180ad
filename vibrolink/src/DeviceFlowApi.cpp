// The exported flow and telemetry functions: a device's counters and latencies, the room left in
// its list, and waits for room or for the device to go idle.
#include <chrono>
#include <functional>

#include "Device.h"
#include "DeviceStats.h"
#include "DrovoErrorCodes.h"
#include "Vibrolink.h"
#include "VibrolinkLibrary.h"

namespace {

int32_t Refuse(int32_t code) {
    SetLastError(code);
    return -1;
}

// Waits, without holding any lock of the library, until ready(device) holds. The device is
// looked up again after every change a device reports, so a device closed meanwhile is noticed.
int32_t WaitUntil(int32_t deviceId, int32_t timeoutMs, const std::function<bool(Device&)>& ready) {
    if (timeoutMs < 0)
        return Refuse(DROVO_BAD_PARAMETER);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const uint64_t seen = device_progress::Generation();
        bool done = false;
        bool running = false;
        const bool found = Manager().WithDevice(deviceId, [&](Device& device) {
            done = ready(device);
            running = device.IsConnected();
        });
        if (done)
            return 0;
        if (!found || !running)
            return Refuse(DROVO_BAD_PARAMETER);
        if (!device_progress::WaitForChange(seen, deadline) &&
            std::chrono::steady_clock::now() >= deadline)
            return Refuse(DROVO_WAIT_TIMED_OUT);
    }
}

}  // namespace

extern "C" {

VIBROLINK_API int32_t GetDeviceStats(int32_t deviceId, DrovoDeviceStats* stats) {
    if (!stats)
        return Refuse(DROVO_BAD_PARAMETER);
    if (!Manager().WithDevice(deviceId,
                              [stats](Device& device) { *stats = device.Stats().Snapshot(); }))
        return Refuse(DROVO_BAD_PARAMETER);
    return 0;
}

VIBROLINK_API int32_t GetDeviceActionsResent(int32_t deviceId, uint64_t* actions) {
    if (!actions)
        return Refuse(DROVO_BAD_PARAMETER);
    if (!Manager().WithDevice(
            deviceId, [actions](Device& device) { *actions = device.Stats().ActionsResent(); }))
        return Refuse(DROVO_BAD_PARAMETER);
    return 0;
}

VIBROLINK_API int32_t ResetDeviceStats(int32_t deviceId) {
    if (!Manager().WithDevice(deviceId, [](Device& device) { device.Stats().Reset(); }))
        return Refuse(DROVO_BAD_PARAMETER);
    return 0;
}

VIBROLINK_API int32_t GetActionCapacity(int32_t deviceId) {
    int32_t capacity = 0;
    if (!Manager().WithDevice(deviceId,
                              [&capacity](Device& device) { capacity = device.GetActionCapacity(); }))
        return Refuse(DROVO_BAD_PARAMETER);
    return capacity;
}

VIBROLINK_API int32_t WaitForActionCapacity(int32_t deviceId, int32_t actions, int32_t timeoutMs) {
    int32_t most = 0;
    if (!Manager().WithDevice(deviceId, [&most](Device& device) { most = device.GetMaxCapacity(); }))
        return Refuse(DROVO_BAD_PARAMETER);
    if (actions < 0 || actions > most)
        return Refuse(DROVO_BAD_PARAMETER);
    return WaitUntil(deviceId, timeoutMs,
                     [actions](Device& device) { return device.GetActionCapacity() >= actions; });
}

VIBROLINK_API int32_t WaitDeviceIdle(int32_t deviceId, int32_t timeoutMs) {
    return WaitUntil(deviceId, timeoutMs, [](Device& device) { return device.IsIdle(); });
}

}  // extern "C"
