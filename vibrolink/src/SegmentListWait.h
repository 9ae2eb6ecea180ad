// Plays and placements on a device that has just connected wait for its segment list: Connect
// returns once the controller answers, and the segment list arrives a moment later.
#pragma once

#include <cstdint>

// Waits, holding no lock of the library, until device deviceId has answered the segment-list
// request Connect sent, at most twice the silence limit after Connect asked (time for the
// firmware answer and then the segment list). Returns 0 when the Hapset manager may place
// Hapsets on the device now (its segments arrived, or there is nothing to wait for: an unknown
// ID, a planning device, a stopped device, or a call from the device's own thread), or -1 with
// the last error set to DROVO_NO_SEGMENT_LIST when the controller answered without segments or
// not in time.
int32_t AwaitSegmentList(int32_t deviceId);
