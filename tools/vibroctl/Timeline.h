// A Hapset drawn as a timeline: a standalone SVG picture with one row per tactor, time along
// the horizontal axis in milliseconds, one bar per pulse (its length the pulse's, its shade the
// tactor's gain at that moment), ramps as gradients and gain or frequency changes as marks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HapsetStore.h"

namespace vibroctl {

struct TimelineLayout {
    int tactors = 0;  // rows for tactors 1..tactors at least (more when the Hapset uses more)
    // Controller segments (first, last) to band the rows with; empty: the Hapset's own.
    std::vector<std::pair<int, int>> segments;
    std::string subtitle;  // a line under the title, such as the placement
};

// The whole SVG document. Every pulse bar is a <rect class="pulse"> carrying data-tactor,
// data-start-ms, data-length-ms and data-gain; ramps are <rect class="ramp">.
std::string DrawTimeline(const HapsetModel& hapset, const TimelineLayout& layout);

}  // namespace vibroctl
