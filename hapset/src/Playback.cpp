/*
 * Scales a Hapset's actions, encodes each action at each of its locations into a calloc'ed Action,
 * and gathers those Actions into a HapsetOutput. ScaleAction rewrites start times and data values
 * in the Hapset in place, clamping them to encoder ranges. MakeAction later reads those values
 * through encode. makeActions collects one Action per action and location, and BuildOutput hands
 * the array to the output only once every Action was made. HapsetDuration adds each action's
 * scaled start to its own length to find the latest end.
 */
#include "Playback.h"

#include <algorithm>
#include <cstdlib>

#include "ManagerState.h"
#include "Numbers.h"

namespace {

// Clamp bounds used by ScaleAction and scaleRamp for a length (a pulse's or a ramp's), a gain and
// a frequency.
constexpr double kMinDuration = 10, kMaxDuration = 2500;
constexpr double kMinGain = 1, kMaxGain = 255;
constexpr double kMinFrequency = 300, kMaxFrequency = 3500;
// Values of a ramp's data[0] that mark its two endpoints as gains or as frequencies; a ramp of any
// other kind keeps its endpoints unscaled.
constexpr int32_t kGainRamp = 32, kFrequencyRamp = 18;

// Lowers a value above the maximum first, then raises one below the minimum.
double clampScaled(double value, double scale, double minimum, double maximum) {
    double scaled = value * scale;
    // Because the minimum is applied last, value 3000 at scale 1 gives 2500 and value 4 at scale 2
    // gives 10. A NaN product fails both comparisons and comes back unchanged.
    if (scaled > maximum) {
        scaled = maximum;
    }
    if (scaled < minimum) {
        scaled = minimum;
    }
    return scaled;
}

// Reads and writes data[0] through data[3], so the range must hold at least four values. data[3]
// is scaled by time as a length, and data[1] and data[2] are scaled by gain or frequency according
// to the kind in data[0].
void scaleRamp(ValueRange<double> data, double gainScale, double frequencyScale,
               double timeScale) {
    data[3] = clampScaled(data[3], timeScale, kMinDuration, kMaxDuration);
    const int32_t kind = TruncateToInt(data[0]);
    if (kind == kGainRamp) {
        data[1] = clampScaled(data[1], gainScale, kMinGain, kMaxGain);
        data[2] = clampScaled(data[2], gainScale, kMinGain, kMaxGain);
    } else if (kind == kFrequencyRamp) {
        data[1] = clampScaled(data[1], frequencyScale, kMinFrequency, kMaxFrequency);
        data[2] = clampScaled(data[2], frequencyScale, kMinFrequency, kMaxFrequency);
    }
}

// Fills out through the encoder for the action's type. Every value is truncated to an integer, so
// 99.9 becomes 99. A ramp passes five values, d[0] to d[4], and an unknown type leaves out
// untouched.
void encode(Action* out, const TimedAction& action, ValueRange<const double> d,
            uint32_t location) {
    switch (action.actionType) {
        case ACTION_PULSE:
            TacOnTime(out, action.startTime, location, TruncateToInt(d[0]));
            break;
        case ACTION_GAIN:
            SetGain(out, action.startTime, location, TruncateToInt(d[0]));
            break;
        case ACTION_FREQUENCY:
            SetFreq(out, action.startTime, location, TruncateToInt(d[0]));
            break;
        case ACTION_RAMP:
            Ramp(out, action.startTime, location, TruncateToInt(d[0]), TruncateToInt(d[1]),
                 TruncateToInt(d[2]), TruncateToInt(d[3]), TruncateToInt(d[4]));
            break;
        default:
            break;
    }
}

// The length an action runs past its start, as HapsetDuration adds it. That is data[0] for a
// pulse, data[3] for a ramp, and 0 for gain, frequency and pulses or ramps short of data. An
// unknown type gives -1, which puts its end one unit before its scaled start.
int64_t actionLength(const Hapset& hapset, const TimedAction& action) {
    const ValueRange<const double> data = hapset.data(action);
    switch (action.actionType) {
        case ACTION_PULSE:
            return data.empty() ? 0 : TruncateToInt(data[0]);
        case ACTION_GAIN:
        case ACTION_FREQUENCY:
            return 0;
        case ACTION_RAMP:
            return data.size() < 4 ? 0 : TruncateToInt(data[3]);
        default:
            return -1;
    }
}

// Frees the first count Actions and then the array itself; entries past count are not read.
void freeActions(Action** actions, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        FreeAction(actions[i]);
    }
    free(actions);
}

// One Action per action and location, in order, in a new array with room for at least one
// entry per action. NULL when memory runs out (nothing is left allocated).
Action** makeActions(const Hapset& hapset, int32_t& count, size_t& capacity) {
    const size_t total = hapset.locationValues.size();
    // Room for every location value and every action, and at least 1 so calloc is never asked for
    // zero; 3 actions over 5 location values give 5.
    capacity = std::max<size_t>({total, hapset.actions.size(), 1});
    Action** actions = static_cast<Action**>(calloc(capacity, sizeof(Action*)));
    count = 0;
    // Testing actions in the loop condition makes a failed calloc fall straight through to
    // returning nullptr.
    for (size_t a = 0; actions && a < hapset.actions.size(); ++a) {
        for (int32_t location : hapset.locations(hapset.actions[a])) {
            Action* made = MakeAction(hapset, hapset.actions[a], location);
            if (!made) {
                // Frees every Action made so far, so the caller gets nullptr with nothing left
                // allocated.
                freeActions(actions, count);
                return nullptr;
            }
            actions[count++] = made;
        }
    }
    return actions;
}

}  // namespace

void ScaleAction(Hapset& hapset, TimedAction& action, float gainScale, float frequencyScale,
                 float timeScale) {
    // Goes through float and truncates: a start of 7 with timeScale 1.5 becomes 10. It is not
    // clamped here.
    action.startTime = TruncateToInt(static_cast<float>(action.startTime) * timeScale);
    if (!action.hasDataForType()) {
        return;
    }
    // A view onto the Hapset's own values, so the writes below change the Hapset itself.
    const ValueRange<double> data = hapset.data(action);
    switch (action.actionType) {
        case ACTION_PULSE:
            data[0] = clampScaled(data[0], timeScale, kMinDuration, kMaxDuration);
            break;
        case ACTION_GAIN:
            data[0] = clampScaled(data[0], gainScale, kMinGain, kMaxGain);
            break;
        case ACTION_FREQUENCY:
            data[0] = clampScaled(data[0], frequencyScale, kMinFrequency, kMaxFrequency);
            break;
        case ACTION_RAMP:
            scaleRamp(data, gainScale, frequencyScale, timeScale);
            break;
        default:
            break;
    }
}

Action* MakeAction(const Hapset& hapset, const TimedAction& action, int32_t location) {
    // calloc zeroes the record, so data stays null when no encoder runs, and FreeAction's free of
    // it then does nothing.
    Action* out = static_cast<Action*>(calloc(1, sizeof(Action)));
    if (!out) {
        return nullptr;
    }
    out->timeFactor = static_cast<uint32_t>(hapset.timeFactor);
    if (action.hasDataForType()) {
        encode(out, action, hapset.data(action), static_cast<uint32_t>(location));
    }
    return out;
}

void FreeAction(Action* action) {
    if (action) {
        free(action->data);
        free(action);
    }
}

int32_t BuildOutput(HapsetManagerState* state, const Hapset* hapset, HapsetOutput* output) {
    if (!hapset || !output) {
        SetLastError(state, HAPSET_NOTHING_TO_BUILD);
        return -1;
    }
    // Checked before anything is allocated, so a refused build leaves output untouched.
    if (hapset->actions.size() > HAPSET_MAX_ACTIONS) {
        SetLastError(state, HAPSET_TOO_MANY_ACTIONS);
        return -1;
    }
    int32_t count = 0;
    size_t capacity = 0;
    Action** actions = makeActions(*hapset, count, capacity);
    if (!actions) {
        SetLastError(state, HAPSET_COPY_FAILED);
        return -1;
    }
    // The old output is released only after the new array exists, so every failure above keeps the
    // previous Actions in place.
    TM_ReleaseHapsetOutput(output);
    output->actionList = actions;
    output->actionCount = count;
    output->actionCapacity = static_cast<int32_t>(capacity);
    output->timeFactor = hapset->timeFactor;
    return count;
}

int32_t HapsetDuration(const Hapset& hapset) {
    if (hapset.actions.empty()) {
        return -1;
    }
    // The arithmetic is done in int64 so timeFactor times startTime cannot overflow. With time
    // factor 10, a pulse starting at 3 with length 100 ends at 130.
    int64_t longest = -1;
    for (const TimedAction& action : hapset.actions) {
        const int64_t end =
            int64_t{hapset.timeFactor} * action.startTime + actionLength(hapset, action);
        longest = std::max(longest, end);
    }
    return SaturateToInt(longest);
}
