// The exports that place and play Hapsets. Each holds the client lock for the loaded list and
// the registry lock for the controller from its lookup to its last read, so a segment-list
// reply or a removal on a device thread waits until the play is done.
#include <cstdio>

#include "ManagerState.h"
#include "Placement.h"
#include "Playability.h"
#include "Playback.h"

namespace {

using ClientGuard = std::lock_guard<std::mutex>;
using RegistryGuard = std::lock_guard<std::recursive_mutex>;

// The controller and loaded Hapset a play addresses, or NULL for each with its code set.
Controller* findControllerOrFail(HapsetManagerState* state, int32_t id) {
    Controller* controller = FindController(state, id);
    if (!controller) {
        SetLastError(state, HAPSET_NO_CONTROLLER);
    }
    return controller;
}

const Hapset* loadedAtOrFail(HapsetManagerState* state, int32_t index) {
    const Hapset* hapset = LoadedAt(state, index);
    if (!hapset) {
        SetLastError(state, HAPSET_NOT_FOUND);
    }
    return hapset;
}

// If either argument is NO_REMAP the check is skipped and the play passes. Otherwise a segment of
// -1 means the play targets a tactor, and any other value is checked as a segment mapping.
bool fits(const Hapset& hapset, const Controller& controller, int32_t tactor, int32_t segment) {
    if (tactor == NO_REMAP || segment == NO_REMAP) {
        return true;
    }
    return segment != -1 ? CanMapToSegment(hapset, controller, segment)
                         : CanMapToTactor(hapset, controller, tactor);
}

// Copies a loaded Hapset for a play; NULL (402018) when memory runs out.
std::unique_ptr<Hapset> copyOrFail(HapsetManagerState* state, const Hapset& hapset) {
    try {
        // Only bad_alloc is caught and turned into HAPSET_COPY_FAILED; a copy that succeeds is
        // returned as it stands.
        return std::make_unique<Hapset>(hapset);
    } catch (const std::bad_alloc&) {
        SetLastError(state, HAPSET_COPY_FAILED);
        return nullptr;
    }
}

}  // namespace

int32_t TM_CanHapsetMap(HapsetManagerState* state, int32_t id, HapsetOutput*, int32_t index,
                        int32_t tactor) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    // Client lock first, then registry lock: every export here that takes both uses this order.
    RegistryGuard registry(RegistryLock());
    const Controller* controller = findControllerOrFail(state, id);
    // With no controller the loaded list is never consulted, so the last error stays
    // HAPSET_NO_CONTROLLER.
    const Hapset* hapset = controller ? loadedAtOrFail(state, index) : nullptr;
    if (!hapset) {
        return -1;
    }
    // NO_REMAP needs no mapping, so any valid index with a known controller passes.
    if (tactor == NO_REMAP) {
        return 0;
    }
    if (!CanMapToTactor(*hapset, *controller, tactor)) {
        SetLastError(state, HAPSET_CANNOT_MAP);
        return -1;
    }
    return 0;
}

int32_t TM_PlayHapset(HapsetManagerState* state, int32_t id, HapsetOutput* output, int32_t index,
                      int32_t tactor, int32_t segment, float gainScale, float frequencyScale, float,
                      float timeScale) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    RegistryGuard registry(RegistryLock());
    const Controller* controller = findControllerOrFail(state, id);
    const Hapset* loaded = controller ? loadedAtOrFail(state, index) : nullptr;
    if (!loaded) {
        return -1;
    }
    if (!fits(*loaded, *controller, tactor, segment)) {
        SetLastError(state, HAPSET_CANNOT_MAP);
        return -1;
    }
    // The play works on a copy, so remapping and scaling never change the loaded Hapset that later
    // plays and TM_GetHapset read.
    std::unique_ptr<Hapset> copy = copyOrFail(state, *loaded);
    if (!copy) {
        return -1;
    }
    // A segment of -1 selects tactor remapping. Any other value, NO_REMAP included, goes to
    // segment remapping along with the tactor.
    if (segment == -1) {
        RemapToTactor(*copy, *controller, tactor);
    } else {
        RemapToSegment(*copy, *controller, tactor, segment);
    }
    // Scaling runs after remapping, over every action of the copy.
    for (TimedAction& action : copy->actions) {
        ScaleAction(*copy, action, gainScale, frequencyScale, timeScale);
    }
    // BuildOutput reads the copy before the copy is destroyed when the function returns.
    return BuildOutput(state, copy.get(), output);
}

int32_t TM_PlayNonLoadedHapset(HapsetManagerState* state, int32_t, HapsetOutput* output,
                               const int32_t* header, const int32_t* segments,
                               const int32_t* actionHeaders, const double* data,
                               const int32_t* locations) {
    if (!state) {
        return -1;
    }
    // Takes no lock: the Hapset comes only from the caller's arrays and is built fresh, under a
    // fixed name, on each call.
    const Hapset hapset = HapsetFromArrays(
        "PlayNoNameNeeded", HapsetArrays{header, segments, actionHeaders, data, locations});
    // Non-finite data is rejected before anything reaches the output.
    if (!HasOnlyFiniteData(hapset)) {
        SetLastError(state, HAPSET_NOT_FINITE);
        return -1;
    }
    return BuildOutput(state, &hapset, output);
}

int32_t TM_RemapHapset(HapsetManagerState* state, int32_t id, const char* name, char* idBuffer,
                       int32_t* header, int32_t* segments, int32_t* actionHeaders, double* data,
                       int32_t* locations, int32_t tactor) {
    if (!state) {
        return -1;
    }
    ClientGuard client(ClientLock());
    RegistryGuard registry(RegistryLock());
    if (!findControllerOrFail(state, id)) {
        return -1;
    }
    // Fills the caller's arrays from the loaded Hapset first. On failure, that call's code and its
    // -1 pass through unchanged.
    const int32_t result =
        GetHapsetLocked(state, name, idBuffer, header, segments, actionHeaders, data, locations);
    if (result != 0) {
        return result;
    }
    // Rebuilt from the arrays just filled, so the remap sees the loaded content. The rebuilt
    // Hapset gets a generated identifier, but idBuffer keeps the loaded one.
    Hapset built =
        HapsetFromArrays(name, HapsetArrays{header, segments, actionHeaders, data, locations});
    // Looked up again under the same registry lock that was held for the earlier check.
    const Controller* controller = FindController(state, id);
    if (!controller || (tactor != NO_REMAP && !CanMapToTactor(built, *controller, tactor))) {
        SetLastError(state, HAPSET_CANNOT_MAP);
        return -1;
    }
    // Only the locations are written back, from the start of the caller's locations array. The
    // other arrays keep the values copied from the loaded Hapset.
    RemapToTactor(built, *controller, tactor);
    for (int32_t location : built.locationValues) {
        *locations++ = location;
    }
    return 0;
}

void TM_ReleaseHapsetOutput(HapsetOutput* output) {
    if (!output) {
        return;
    }
    // Checking actionList for NULL means an output that was reset or never filled is not walked.
    for (int32_t i = 0; output->actionList && i < output->actionCount; ++i) {
        FreeAction(output->actionList[i]);
    }
    // After freeing, the output is reset to empty values, so releasing it a second time frees
    // nothing.
    free(output->actionList);
    *output = HapsetOutput{};
}

int32_t TM_FindUnplayableActions(const int32_t* header, const int32_t* segments,
                                 const int32_t* actionHeaders, const double* data,
                                 const int32_t* locations, char* reason, int32_t reasonSize) {
    if (!header) {
        return -1;
    }
    const Unplayable found = FindUnplayable(
        HapsetFromArrays("", HapsetArrays{header, segments, actionHeaders, data, locations}));
    if (reason && reasonSize > 0) {
        // snprintf cuts the reason to reasonSize - 1 characters and always terminates it.
        snprintf(reason, static_cast<size_t>(reasonSize), "%s", found.first.c_str());
    }
    // The count of unplayable actions. A NULL header answers -1 instead and writes no reason.
    return found.actions;
}
