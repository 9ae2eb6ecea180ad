/*
 * Reads the monotonic and real-time clocks into one Stamp, each as nanoseconds.
 */
#include "Clock.h"

#include <time.h>

namespace tactord {

namespace {
int64_t Read(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}  // namespace

Stamp Now() {
    return {Read(CLOCK_MONOTONIC), Read(CLOCK_REALTIME)};
}

}  // namespace tactord
