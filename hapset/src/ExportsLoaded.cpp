// The exports that read or drop loaded Hapsets.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ClientCall.h"
#include "DrovoLogWrite.h"
#include "HapsetJson.h"
#include "ManagerState.h"
#include "Playback.h"

namespace {

// The combined text is never smaller than this, so callers sized for it keep working.
constexpr size_t kOutputTextSize = 1000000;

using ClientGuard = std::lock_guard<std::mutex>;

// Lets a NULL name be passed to a %s log format; NULL becomes empty text.
const char* printable(const char* text) {
    return text ? text : "";
}

// Finds the first loaded Hapset with the name, telling its search through the output path.
const Hapset* findAnnounced(HapsetManagerState* state, const char* name) {
    // Both paths that reach this search take the client lock first, so the loaded list cannot
    // change while it is scanned.
    const auto& loaded = Loaded(state);
    drovo::LogPrintf(drovo::kLogHapsetManager, "loadedHapset size %i",
                     static_cast<int>(loaded.size()));
    drovo::LogPrintf(drovo::kLogHapsetManager, "looking for %s", printable(name));
    for (size_t i = 0; i < loaded.size(); ++i) {
        drovo::LogPrintf(drovo::kLogHapsetManager, "loadedHapset[%i] name %s", static_cast<int>(i),
                         loaded[i]->name);
        // A NULL name matches nothing, so the scan runs to the end and answers NULL. With
        // duplicate names the earliest loaded Hapset wins.
        if (name && strcmp(loaded[i]->name, name) == 0) {
            drovo::LogPrintf(drovo::kLogHapsetManager, "not returning null");
            return loaded[i].get();
        }
    }
    return nullptr;
}

// Counts of the flat-array form: actions, segments, data values, locations.
void arraySizes(const Hapset& hapset, int32_t* counts) {
    // counts needs room for four values. buffersPresent relies on this order: index 0 actions, 1
    // segments, 2 data values, 3 locations.
    counts[0] = static_cast<int32_t>(hapset.actions.size());
    counts[1] = static_cast<int32_t>(hapset.segments.size());
    counts[2] = static_cast<int32_t>(hapset.dataValues.size());
    counts[3] = static_cast<int32_t>(hapset.locationValues.size());
}

// True when every buffer the Hapset's flat-array form writes to is there; an array the Hapset
// puts nothing in may be NULL.
bool buffersPresent(const Hapset& hapset, const char* idBuffer, const int32_t* header,
                    const int32_t* segments, const int32_t* actionHeaders, const double* data,
                    const int32_t* locations) {
    int32_t counts[4];
    arraySizes(hapset, counts);
    // Example: a Hapset with 3 actions, 0 segments, 5 data values and 2 locations accepts a NULL
    // segments array but not a NULL data array. idBuffer and header are needed for every Hapset.
    return idBuffer && header && (segments || counts[1] == 0) &&
           (actionHeaders || counts[0] == 0) && (data || counts[2] == 0) &&
           (locations || counts[3] == 0);
}

}  // namespace

// Takes no lock itself; TM_GetHapset and TM_RemapHapset hold the client lock before calling. It
// answers -1 with HAPSET_NOT_FOUND or HAPSET_BAD_PARAMETER and writes nothing, or fills every
// buffer from the first loaded Hapset with the name.
int32_t GetHapsetLocked(HapsetManagerState* state, const char* name, char* idBuffer,
                        int32_t* header, int32_t* segments, int32_t* actionHeaders, double* data,
                        int32_t* locations) {
    const Hapset* hapset = findAnnounced(state, name);
    if (!hapset) {
        SetLastError(state, HAPSET_NOT_FOUND);
        return -1;
    }
    if (!buffersPresent(*hapset, idBuffer, header, segments, actionHeaders, data, locations)) {
        SetLastError(state, HAPSET_BAD_PARAMETER);
        return -1;
    }
    HapsetToArrays(*hapset, idBuffer, header, segments, actionHeaders, data, locations);
    return 0;
}

int32_t TM_GetLoadedHapsetSize(HapsetManagerState* state) {
    InitialisedClientCall call(state);
    // Answers -1 when the call object reports it is not ready. Otherwise it answers the count of
    // loaded Hapsets, read while that object is in scope.
    if (!call.ready()) {
        return -1;
    }
    return static_cast<int32_t>(Loaded(state).size());
}

int32_t TM_UnloadHapset(HapsetManagerState* state, const char* id) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    // Answers -1 when no loaded Hapset has the id, and sets no last error here.
    return UnloadFirstWithId(state, id) ? 0 : -1;
}

int32_t TM_GetHapsetArraySizes(HapsetManagerState* state, const char* name, int32_t* counts) {
    if (!state) {
        return -1;
    }
    if (!counts) {
        SetLastError(state, HAPSET_BAD_PARAMETER);
        return -1;
    }
    ClientGuard client(ClientLock());
    // The name is found through FindLoadedByName, not through the logging search that TM_GetHapset
    // uses.
    const Hapset* hapset = FindLoadedByName(state, name);
    if (!hapset) {
        SetLastError(state, HAPSET_NOT_FOUND);
        return -1;
    }
    arraySizes(*hapset, counts);
    return 0;
}

int32_t TM_GetHapset(HapsetManagerState* state, const char* name, char* idBuffer, int32_t* header,
                     int32_t* segments, int32_t* actionHeaders, double* data, int32_t* locations) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    return GetHapsetLocked(state, name, idBuffer, header, segments, actionHeaders, data, locations);
}

const char* TM_GetHapsetName(HapsetManagerState* state, int32_t index) {
    if (!state) {
        return nullptr;
    }
    ClientGuard client(ClientLock());
    const auto& loaded = Loaded(state);
    // The cast turns a negative index into a large one, so a single comparison rejects both cases:
    // -1 becomes 4294967295, which is never below the size.
    const uint32_t position = static_cast<uint32_t>(index);
    if (position >= loaded.size()) {
        SetLastError(state, HAPSET_NO_CONTROLLER);
        return nullptr;
    }
    // Returns a pointer into the loaded Hapset's own name array, not a copy.
    return loaded[position]->name;
}

int32_t TM_GetHapsetDuration(HapsetManagerState* state, int32_t index) {
    InitialisedClientCall call(state);
    if (!call.ready()) {
        return -1;
    }
    // LoadedAt answers NULL for an index it cannot serve, and that is reported as
    // HAPSET_NOT_FOUND.
    const Hapset* hapset = LoadedAt(state, index);
    if (!hapset) {
        SetLastError(state, HAPSET_NOT_FOUND);
        return -1;
    }
    return HapsetDuration(*hapset);
}

char* TM_GetHapsetOutput(HapsetManagerState* state) {
    if (!state) {
        return nullptr;
    }
    ClientGuard client(ClientLock());
    std::string combined;
    // With nothing loaded the string stays empty, and the caller gets a zero-filled buffer of
    // kOutputTextSize bytes.
    for (const auto& hapset : Loaded(state)) {
        combined += ',';
        combined += HapsetToJson(*hapset);
    }
    // calloc zero-fills and the buffer is at least one byte longer than the text, so the text
    // always ends with a terminator. The caller owns the buffer and releases it with free; the
    // answer is NULL when allocation fails.
    char* text = static_cast<char*>(calloc(std::max(kOutputTextSize, combined.size() + 1), 1));
    if (text) {
        memcpy(text, combined.data(), combined.size());
    }
    return text;
}
