// A Hapset drawn as a timeline: a standalone SVG picture with one row per tactor, time along
// the horizontal axis in milliseconds, one bar per pulse (its length the pulse's, its shade the
// tactor's gain at that moment), ramps as gradients and gain or frequency changes as marks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HapsetStore.h"

namespace vibroctl {

// A moment on the wire: a packet written, or the controller's answer to it. Marked on a tactor's
// row, or with tactor 0 on the band of packets above the rows.
struct TimelineMark {
    enum Kind { kWritten, kAcknowledged, kRefused };
    Kind kind = kWritten;
    int tactor = 0;
    double atMs = 0;
    std::string title;  // the mark's tooltip
};

struct TimelineLayout {
    int tactors = 0;  // rows for tactors 1..tactors at least (more when the Hapset uses more)
    // Controller segments (first, last) to band the rows with; empty: the Hapset's own.
    std::vector<std::pair<int, int>> segments;
    std::string subtitle;  // a line under the title, such as the placement
    std::string facts;     // replaces the counts under the title when set
    // Moments on the wire; with any, the band of packets and their legend are drawn.
    std::vector<TimelineMark> marks;
    // One flag per action of the Hapset: drawn as refused by the controller. Empty: none.
    std::vector<bool> refused;
};

// The whole SVG document. Every pulse bar is a <rect class="pulse"> carrying data-tactor,
// data-start-ms, data-length-ms and data-gain; ramps are <rect class="ramp">; actions drawn as
// refused add the class "refused". Marks are <g class="written|ack|refusal"> with data-tactor
// and data-at-ms.
std::string DrawTimeline(const HapsetModel& hapset, const TimelineLayout& layout);

}  // namespace vibroctl
