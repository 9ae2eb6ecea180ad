// Every event carries both clocks: the monotonic one for durations, the real-time one to line
// events up with other machines' records.
#pragma once

#include <cstdint>

namespace tactord {

struct Stamp {
    int64_t monotonicNs = 0;
    int64_t realtimeNs = 0;
};

Stamp Now();

}  // namespace tactord
