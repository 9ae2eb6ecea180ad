/*
 * Blocks a client call until a just-connected device has answered its segment-list request. Each
 * round rereads the device's answer, then sleeps on the device-progress generation until something
 * changes or the deadline passes.
 */
#include "SegmentListWait.h"

#include <chrono>

#include "Device.h"
#include "DeviceStats.h"
#include "DrovoErrorCodes.h"
#include "VibrolinkLibrary.h"

namespace {

// Two exchanges: the firmware request's answer, then the segment list's.
constexpr int64_t kSegmentListWaitNs = 2 * kSilenceNs;

}  // namespace

int32_t AwaitSegmentList(int32_t deviceId) {
    for (;;) {
        // Read before the device, so an answer that lands between this read and the wait still
        // ends the wait.
        const uint64_t seen = device_progress::Generation();
        int32_t state = SEGMENT_LIST_NOT_ASKED;
        int64_t askedNs = 0;
        bool waitable = false;
        // An unknown ID is the play's own failure to report.
        Manager().WithDeviceIfAny(deviceId, [&](Device& device) {
            state = device.SegmentListAnswer();
            askedNs = device.SegmentListAskedNs();
            waitable = device.IsConnected() && !device.OnOwnThread();
        });
        if (state == SEGMENT_LIST_NOT_ASKED || state == SEGMENT_LIST_REPORTED || !waitable)
            return 0;
        const int64_t leftNs = askedNs + kSegmentListWaitNs - SteadyNowNs();
        // An answer without segments fails at once, however much time is left.
        if (state == SEGMENT_LIST_MISSING || leftNs <= 0) {
            SetLastError(DROVO_NO_SEGMENT_LIST);
            return -1;
        }
        device_progress::WaitForChange(
            seen, std::chrono::steady_clock::now() + std::chrono::nanoseconds(leftNs));
    }
}
