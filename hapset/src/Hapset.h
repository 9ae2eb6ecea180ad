// The in-memory Hapset: a named tactile pattern of timed actions aimed at tactor locations,
// with the segment layout it was written for.
#ifndef HAPSET_HAPSET_H
#define HAPSET_HAPSET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "HapsetManager.h"

// Inclusive range of tactor numbers.
struct Segment {
    int32_t first = 0;
    int32_t last = 0;
};

// Action types and the command each becomes when played.
enum ActionType : int32_t {
    ACTION_PULSE = 0,
    ACTION_GAIN = 1,
    ACTION_FREQUENCY = 2,
    ACTION_RAMP = 3,
};

// Consecutive values inside a Hapset's flat storage; valid until that storage changes size.
template <typename T>
struct ValueRange {
    T* first = nullptr;
    size_t count = 0;

    T* begin() const { return first; }
    T* end() const { return first + count; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](size_t i) const { return first[i]; }
    std::vector<std::remove_const_t<T>> toVector() const { return {begin(), end()}; }
};

// One action. Its data values and tactor locations live in the Hapset's two flat arrays, in
// action order, so a Hapset of any size holds four allocations, not two per action.
struct TimedAction {
    int32_t startTime = 0;  // in units of the Hapset's time factor
    int32_t actionType = 0;
    uint32_t dataAt = 0;         // first of its values in Hapset::dataValues
    uint32_t dataCount = 0;      // how many
    uint32_t locationAt = 0;     // first of its locations in Hapset::locationValues
    uint32_t locationCount = 0;  // how many; 1-based tactors, 0 means no tactor

    // True when the action has every data value its type reads; an action with fewer values
    // is neither scaled nor turned into a command.
    bool hasDataForType() const;
};

struct Hapset {
    static constexpr size_t kNameSize = 64;
    static constexpr size_t kIdSize = HAPSET_ID_LENGTH + 1;

    int32_t timeFactor = 0;
    char id[kIdSize];
    char name[kNameSize];
    std::vector<TimedAction> actions;
    std::vector<double> dataValues;       // the data values of all actions, in action order
    std::vector<int32_t> locationValues;  // the tactor locations of all actions, in action order
    std::vector<Segment> segments;

    // A new Hapset with the zero identifier and the name, cut to 63 characters.
    explicit Hapset(const char* hapsetName);

    void setName(const char* hapsetName);
    // Copies the first 36 characters of text (fewer when it is shorter) and terminates them.
    void setId(const char* text);

    // Appends an action of the type and start with copies of the values and locations.
    void addAction(int32_t type, int32_t start, const std::vector<double>& data,
                   const std::vector<int32_t>& locations);
    // Appends an action without values; its values and locations are then appended to the
    // flat arrays and counted into it (the last action) by the caller.
    TimedAction& startAction(int32_t type, int32_t start);

    ValueRange<double> data(const TimedAction& action) {
        return {dataValues.data() + action.dataAt, action.dataCount};
    }
    ValueRange<const double> data(const TimedAction& action) const {
        return {dataValues.data() + action.dataAt, action.dataCount};
    }
    ValueRange<int32_t> locations(const TimedAction& action) {
        return {locationValues.data() + action.locationAt, action.locationCount};
    }
    ValueRange<const int32_t> locations(const TimedAction& action) const {
        return {locationValues.data() + action.locationAt, action.locationCount};
    }
};

// An identifier as given by a caller: its first 36 characters at most, so that the
// unterminated 36-byte buffer TM_GetHapset fills can be passed back. Empty for NULL.
std::string IdentifierText(const char* id);

// Fills id (37 bytes) with a fresh random identifier in lower-case 8-4-4-4-12 form.
void GenerateHapsetId(char* id);

// Exact comparison of every field; data values compare as doubles, so 0.0 equals -0.0 and a
// NaN equals nothing.
bool HapsetsEqual(const Hapset& a, const Hapset& b);

// True when every data value of every action is a finite number (a document cannot hold the
// others, so a Hapset with them could be saved but never read back).
bool HasOnlyFiniteData(const Hapset& hapset);

// Finds a Hapset equal to a candidate among those added, without comparing it with every one:
// Hapsets are filed by a key over every field HapsetsEqual compares, and only those sharing the
// key are compared in full, so rows that share name and identifier but differ elsewhere (a
// Hapset saved again and again) do not pile up in one run of slots. Holds pointers: the
// Hapsets must outlive the index.
class HapsetIndex {
  public:
    void add(const Hapset& hapset);
    bool containsEqual(const Hapset& hapset) const;

  private:
    struct Slot {
        size_t key = 0;
        const Hapset* hapset = nullptr;  // NULL: free
    };
    static size_t keyOf(const Hapset& hapset);
    void grow();
    // Open addressing with linear probing, kept at most half full: one block for any number of
    // Hapsets, so building the index allocates little while a load keeps its Hapsets.
    std::vector<Slot> m_slots;
    size_t m_count = 0;
};

// Builds a Hapset with a fresh identifier from the flat-array form. A NULL array is read as
// holding nothing.
Hapset HapsetFromArrays(const char* name, const HapsetArrays& arrays);

// Writes the Hapset in flat-array form and its 36 identifier characters (no terminator).
// The arrays must be as large as TM_GetHapsetArraySizes tells.
void HapsetToArrays(const Hapset& hapset, char* idBuffer, int32_t* header, int32_t* segments,
                    int32_t* actionHeaders, double* data, int32_t* locations);

#endif
