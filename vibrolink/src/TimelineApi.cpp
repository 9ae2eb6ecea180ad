// The exported timeline functions: sequence numbers of the calling thread's last commands, the
// ring of events a client drains, and the latest-wins policy.
#include <memory>

#include "Device.h"
#include "DrovoErrorCodes.h"
#include "Timeline.h"
#include "Vibrolink.h"
#include "VibrolinkLibrary.h"

namespace {

constexpr int32_t kMaxTimelineCapacity = 1 << 20;

int32_t Refuse(int32_t code) {
    SetLastError(code);
    return -1;
}

// Runs use on the device, or answers -1 with the manager's error (unknown ID, not initialised).
template <typename Use>
int32_t OnDevice(int32_t deviceId, Use use) {
    if (!Manager().WithDevice(deviceId, use)) {
        TakeManagerError();
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

VIBROLINK_API int32_t GetLastSequence(int32_t deviceId, uint64_t* first, int32_t* count) {
    if (!Manager().IsInitialized())
        return Refuse(DROVO_NOT_INITIALISED);
    if (!first || !count || !LastSequence(deviceId, first, count))
        return Refuse(DROVO_BAD_PARAMETER);
    return 0;
}

VIBROLINK_API int32_t SetTimeline(int32_t deviceId, int32_t capacity) {
    if (capacity < 0 || capacity > kMaxTimelineCapacity) {
        return Manager().IsInitialized() ? Refuse(DROVO_BAD_PARAMETER)
                                         : Refuse(DROVO_NOT_INITIALISED);
    }
    return OnDevice(deviceId, [capacity](Device& device) { device.SetTimeline(capacity); });
}

VIBROLINK_API int32_t ReadTimeline(int32_t deviceId, DrovoTimelineEvent* events, int32_t max,
                                   int32_t timeoutMs) {
    if (!events || max < 1 || timeoutMs < 0) {
        return Manager().IsInitialized() ? Refuse(DROVO_BAD_PARAMETER)
                                         : Refuse(DROVO_NOT_INITIALISED);
    }
    std::shared_ptr<TimelineRing> ring;
    if (OnDevice(deviceId, [&ring](Device& device) { ring = device.Timeline(); }) != 0)
        return -1;
    // The wait holds the ring, not the device, so a Close meanwhile is not held up.
    return ring ? ring->Drain(events, max, timeoutMs) : 0;
}

VIBROLINK_API int32_t GetTimelineLost(int32_t deviceId, uint64_t* lost) {
    if (!lost)
        return Manager().IsInitialized() ? Refuse(DROVO_BAD_PARAMETER)
                                         : Refuse(DROVO_NOT_INITIALISED);
    return OnDevice(deviceId, [lost](Device& device) {
        std::shared_ptr<TimelineRing> ring = device.Timeline();
        *lost = ring ? ring->Lost() : 0;
    });
}

VIBROLINK_API int32_t SetLatestWins(int32_t deviceId, int32_t enable) {
    return OnDevice(deviceId, [enable](Device& device) { device.SetLatestWins(enable != 0); });
}

VIBROLINK_API int32_t GetDeviceActionsReplaced(int32_t deviceId, uint64_t* actions) {
    if (!actions)
        return Manager().IsInitialized() ? Refuse(DROVO_BAD_PARAMETER)
                                         : Refuse(DROVO_NOT_INITIALISED);
    return OnDevice(deviceId,
                    [actions](Device& device) { *actions = device.Stats().ActionsReplaced(); });
}

}  // extern "C"
