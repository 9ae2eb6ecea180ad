/*
 * Builds and compares Hapsets and moves them between their in-memory form and a caller's flat
 * arrays. Each action holds an offset and a count into two shared vectors: startAction records
 * where the next values will go, and the caller appends them. HapsetIndex files Hapsets under a
 * key built over the same fields HapsetsEqual compares, so a lookup compares in full only those
 * entries that share its key. HapsetFromArrays reads the flat form in the order HapsetToArrays
 * writes it: header, segment pairs, four-value action headers, then data and locations in action
 * order.
 */
#include "Hapset.h"

#include <uuid/uuid.h>

#include <cmath>
#include <cstring>
#include <string_view>

namespace {

const char kZeroId[] = "00000000-0000-0000-0000-000000000000";

// Copies at most size - 1 characters and always terminates.
void copyTerminated(char* target, size_t size, const char* text) {
    // size must be at least 1. NULL text gives an empty string, and a 100-character name in the
    // 64-byte name array keeps only its first 63 characters.
    size_t length = text ? strnlen(text, size - 1) : 0;
    if (length > 0) {
        memcpy(target, text, length);
    }
    target[length] = '\0';
}

// Actions compare by type, counts and start; their values are compared through the flat
// arrays, which hold them in action order.
bool actionsEqual(const TimedAction& a, const TimedAction& b) {
    // dataAt and locationAt are left out because they are positions within each Hapset's own
    // arrays.
    return a.actionType == b.actionType && a.dataCount == b.dataCount &&
           a.startTime == b.startTime && a.locationCount == b.locationCount;
}

// Exact comparison of doubles: 0.0 equals -0.0 and a NaN equals nothing.
bool valuesEqual(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Written as !(a == b) so that a NaN in the same position makes the Hapsets unequal.
        if (!(a[i] == b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool TimedAction::hasDataForType() const {
    switch (actionType) {
        case ACTION_PULSE:
        case ACTION_GAIN:
        case ACTION_FREQUENCY:
            // Pulse, gain and frequency read one value and ramp reads five. Any other type asks
            // for nothing.
            return dataCount >= 1;
        case ACTION_RAMP:
            return dataCount >= 5;
        default:
            return true;
    }
}

Hapset::Hapset(const char* hapsetName) {
    setId(kZeroId);
    setName(hapsetName);
}

void Hapset::setName(const char* hapsetName) {
    copyTerminated(name, kNameSize, hapsetName);
}

void Hapset::setId(const char* text) {
    copyTerminated(id, kIdSize, text);
}

TimedAction& Hapset::startAction(int32_t type, int32_t start) {
    TimedAction action;
    action.actionType = type;
    action.startTime = start;
    // The offsets are the current ends of the flat arrays, so values appended after this call
    // belong to this action. The returned reference becomes invalid once another action is
    // appended.
    action.dataAt = static_cast<uint32_t>(dataValues.size());
    action.locationAt = static_cast<uint32_t>(locationValues.size());
    actions.push_back(action);
    return actions.back();
}

void Hapset::addAction(int32_t type, int32_t start, const std::vector<double>& data,
                       const std::vector<int32_t>& locations) {
    TimedAction& action = startAction(type, start);
    dataValues.insert(dataValues.end(), data.begin(), data.end());
    locationValues.insert(locationValues.end(), locations.begin(), locations.end());
    // The counts are set after inserting; startAction fixed the offsets before the insert.
    action.dataCount = static_cast<uint32_t>(data.size());
    action.locationCount = static_cast<uint32_t>(locations.size());
}

std::string IdentifierText(const char* id) {
    // strnlen stops at 36, so an unterminated 36-byte buffer is never read past its end.
    return id ? std::string(id, strnlen(id, HAPSET_ID_LENGTH)) : std::string();
}

void GenerateHapsetId(char* id) {
    uuid_t uuid;
    char text[37];
    uuid_generate(uuid);
    // uuid_unparse_lower writes 36 characters plus a terminator, which fits the 37 bytes of text.
    uuid_unparse_lower(uuid, text);
    copyTerminated(id, Hapset::kIdSize, text);
}

bool HapsetsEqual(const Hapset& a, const Hapset& b) {
    // Sizes are compared first, so the loops below index both sides within range.
    if (strcmp(a.name, b.name) != 0 || strcmp(a.id, b.id) != 0 || a.timeFactor != b.timeFactor ||
        a.segments.size() != b.segments.size() || a.actions.size() != b.actions.size()) {
        return false;
    }
    for (size_t i = 0; i < a.segments.size(); ++i) {
        if (a.segments[i].first != b.segments[i].first ||
            a.segments[i].last != b.segments[i].last) {
            return false;
        }
    }
    for (size_t i = 0; i < a.actions.size(); ++i) {
        if (!actionsEqual(a.actions[i], b.actions[i])) {
            return false;
        }
    }
    // The flat arrays are compared whole. Since action counts and types already match, this also
    // covers each action's values in order.
    return a.locationValues == b.locationValues && valuesEqual(a.dataValues, b.dataValues);
}

bool HasOnlyFiniteData(const Hapset& hapset) {
    for (double value : hapset.dataValues) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

size_t HapsetIndex::keyOf(const Hapset& hapset) {
    const std::hash<std::string_view> hash;
    uint64_t key = hash(std::string_view(hapset.name));
    const auto mix = [&key](uint64_t value) {
        // The running key is shifted into every step, so the same values in a different order fold
        // to a different key.
        key ^= value + 0x9e3779b97f4a7c15ULL + (key << 6) + (key >> 2);
    };
    mix(hash(std::string_view(hapset.id)));
    // Signed fields are cast to uint32_t, so a value of -1 mixes as 4294967295.
    mix(static_cast<uint32_t>(hapset.timeFactor));
    for (const Segment& segment : hapset.segments) {
        mix(static_cast<uint32_t>(segment.first));
        mix(static_cast<uint32_t>(segment.last));
    }
    for (const TimedAction& action : hapset.actions) {
        mix(static_cast<uint32_t>(action.actionType));
        mix(static_cast<uint32_t>(action.startTime));
        mix(action.dataCount);
        mix(action.locationCount);
    }
    for (int32_t location : hapset.locationValues) {
        mix(static_cast<uint32_t>(location));
    }
    for (double value : hapset.dataValues) {
        // Values that compare equal must file together: -0.0 as 0.0.
        const double comparable = value == 0.0 ? 0.0 : value;
        uint64_t bits = 0;
        // The double's bit pattern is hashed, not a rounded form of its value.
        memcpy(&bits, &comparable, sizeof bits);
        mix(bits);
    }
    // The slot comes from the low bits: spread every bit of the key into them.
    key ^= key >> 31;
    key *= 0x7fb5d329728ea185ULL;
    key ^= key >> 27;
    return static_cast<size_t>(key);
}

void HapsetIndex::grow() {
    std::vector<Slot> old = std::move(m_slots);
    // Sizes stay powers of two (64, 128, 256, ...), so masking with size - 1 picks the slot.
    m_slots.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    // Reset to zero because add counts each Hapset again as it is re-filed.
    m_count = 0;
    for (const Slot& slot : old) {
        if (slot.hapset) {
            add(*slot.hapset);
        }
    }
}

void HapsetIndex::add(const Hapset& hapset) {
    // Keeps at most half the slots in use. With 64 slots, the 32nd add fits (2 * 32 is not above
    // 64), but the 33rd first grows the table to 128. A free slot therefore always exists and the
    // probe ends. An equal Hapset that is already present gets filed a second time.
    if (2 * (m_count + 1) > m_slots.size()) {
        grow();
    }
    const size_t key = keyOf(hapset);
    const size_t mask = m_slots.size() - 1;
    size_t i = key & mask;
    while (m_slots[i].hapset) {
        i = (i + 1) & mask;
    }
    m_slots[i] = Slot{key, &hapset};
    ++m_count;
}

bool HapsetIndex::containsEqual(const Hapset& hapset) const {
    if (m_slots.empty()) {
        return false;
    }
    const size_t key = keyOf(hapset);
    const size_t mask = m_slots.size() - 1;
    // Probing stops at the first free slot, and the index stays half empty, so the loop ends.
    // Equal Hapsets share a key, so a key mismatch skips the full comparison.
    for (size_t i = key & mask; m_slots[i].hapset; i = (i + 1) & mask) {
        if (m_slots[i].key == key && HapsetsEqual(*m_slots[i].hapset, hapset)) {
            return true;
        }
    }
    return false;
}

Hapset HapsetFromArrays(const char* name, const HapsetArrays& arrays) {
    Hapset hapset(name);
    // A fresh identifier is generated on every call, even when the header is NULL.
    GenerateHapsetId(hapset.id);
    if (!arrays.header) {
        return hapset;
    }
    hapset.timeFactor = arrays.header[0];
    // The product 2 * header[2] is computed in 64 bits so it cannot overflow; a count of zero or
    // less reads no segments.
    for (int64_t i = 0; arrays.segments && i < 2 * int64_t{arrays.header[2]}; i += 2) {
        hapset.segments.push_back(Segment{arrays.segments[i], arrays.segments[i + 1]});
    }
    for (int32_t a = 0; arrays.actionHeaders && a < arrays.header[1]; ++a) {
        // Each action header holds four values: start time, data count, location count, type.
        const int32_t* actionHeader = arrays.actionHeaders + 4 * size_t(a);
        TimedAction& action = hapset.startAction(actionHeader[3], actionHeader[0]);
        for (int32_t i = 0; arrays.data && i < actionHeader[1]; ++i) {
            // dataAt equals the number of values already appended, so the data array is read
            // straight through. With counts 2 and 3, the first action reads data[0..1] and the
            // second reads data[2..4]. A NULL data array leaves each action with zero values.
            hapset.dataValues.push_back(arrays.data[action.dataAt + i]);
            ++action.dataCount;
        }
        for (int32_t i = 0; arrays.locations && i < actionHeader[2]; ++i) {
            hapset.locationValues.push_back(arrays.locations[action.locationAt + i]);
            ++action.locationCount;
        }
    }
    return hapset;
}

void HapsetToArrays(const Hapset& hapset, char* idBuffer, int32_t* header, int32_t* segments,
                    int32_t* actionHeaders, double* data, int32_t* locations) {
    // Header layout matches HapsetFromArrays: [0] time factor, [1] action count, [2] segment
    // count.
    header[1] = static_cast<int32_t>(hapset.actions.size());
    // Copies exactly 36 bytes, with no terminator.
    memcpy(idBuffer, hapset.id, HAPSET_ID_LENGTH);
    header[2] = static_cast<int32_t>(hapset.segments.size());
    header[0] = hapset.timeFactor;
    for (const Segment& segment : hapset.segments) {
        *segments++ = segment.first;
        *segments++ = segment.last;
    }
    for (const TimedAction& action : hapset.actions) {
        *actionHeaders++ = action.startTime;
        *actionHeaders++ = static_cast<int32_t>(action.dataCount);
        *actionHeaders++ = static_cast<int32_t>(action.locationCount);
        *actionHeaders++ = action.actionType;
    }
    for (int32_t location : hapset.locationValues) {
        *locations++ = location;
    }
    for (double value : hapset.dataValues) {
        *data++ = value;
    }
}
