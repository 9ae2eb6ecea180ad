/*
 * Checks every action of a Hapset, before anything is sent, for a start time or tactor location
 * that a command cannot carry or that placement cannot move. FindUnplayable walks the actions in
 * order and asks problemOf for each one's first problem. It counts every action that has a problem
 * and keeps the text of the earliest. insideSegments is the membership test against the Hapset's
 * segment list.
 */
#include "Playability.h"

namespace {

constexpr int32_t kLatestStart = 255;   // the delay byte of a command
constexpr int32_t kLastTactor = 64;     // the last tactor a pulse, gain or ramp reaches
constexpr int32_t kLastFreqTactor = 65;  // a frequency setting reaches one more

// True when location lies in the inclusive range first..last of some segment; with an empty
// segment list it is never true.
bool insideSegments(const Hapset& hapset, int32_t location) {
    for (const Segment& segment : hapset.segments) {
        if (segment.first <= location && location <= segment.last) {
            return true;
        }
    }
    return false;
}

// The first problem of one action in words, or empty.
std::string problemOf(const Hapset& hapset, const TimedAction& action, size_t number) {
    const std::string which = "action " + std::to_string(number);
    if (action.startTime < 0 || action.startTime > kLatestStart) {
        return which + " starts at " + std::to_string(action.startTime) +
               " time units; a command waits 0 to " + std::to_string(kLatestStart);
    }
    // The upper bound depends on the type: location 65 passes for ACTION_FREQUENCY but fails for a
    // pulse, gain or ramp.
    const int32_t last = action.actionType == ACTION_FREQUENCY ? kLastFreqTactor : kLastTactor;
    for (int32_t location : hapset.locations(action)) {
        if (location < 0 || location > last) {
            return which + " names tactor " + std::to_string(location) +
                   "; commands reach tactors 0 to " + std::to_string(last);
        }
        // Location 0 skips the segment check, so it passes even when no segment covers it.
        if (location != 0 && !insideSegments(hapset, location)) {
            return which + " names tactor " + std::to_string(location) +
                   ", outside the Hapset's segments, so placement cannot move it";
        }
    }
    return "";
}

}  // namespace

Unplayable FindUnplayable(const Hapset& hapset) {
    Unplayable found;
    for (size_t i = 0; i < hapset.actions.size(); ++i) {
        std::string problem = problemOf(hapset, hapset.actions[i], i + 1);
        if (problem.empty()) {
            continue;
        }
        // The post-increment compares the count from before this action, so every failing action
        // is counted but only the first one's text is kept.
        if (found.actions++ == 0) {
            found.first = std::move(problem);
        }
    }
    return found;
}
