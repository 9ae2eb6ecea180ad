// The exported Hapset functions: thin wrappers over the Hapset manager that pass the library's
// one manager state, and the plays that queue the manager's Actions on a device.
#include "HapsetBridge.h"

#include <cstdio>
#include <utility>

#include "DrovoErrorCodes.h"
#include "DrovoLogWrite.h"
#include "SegmentListWait.h"
#include "Timeline.h"
#include "Vibrolink.h"
#include "VibrolinkLibrary.h"

namespace {

// A negative Hapset manager result becomes -1 with the manager's code as the last error.
int32_t Answer(int32_t result) {
    // Non-negative results pass through unchanged, so a size of 12 stays 12.
    if (result >= 0)
        return result;
    TakeHapsetError();
    return -1;
}

// Used only for %s logging, where a null pointer must not be printed.
const char* Printable(const char* text) {
    return text ? text : "(null)";
}

// Moves the Actions an encoder filled to the front of the output, keeping their order, and
// answers how many there are. The others are blank (the encoder refused the placed and scaled
// values, or the action type is unknown): a controller refuses every packet holding such a
// record, so the valid Actions travelling with it would be lost too.
int32_t KeepEncoded(HapsetOutput& output) {
    // Swaps each filled Action forward, so the order holds. For example, [A, blank, B] becomes [A,
    // B, blank] and the answer is 2. A null entry counts as blank.
    int32_t kept = 0;
    for (int32_t i = 0; i < output.actionCount; ++i) {
        if (output.actionList[i] && output.actionList[i]->data)
            std::swap(output.actionList[kept++], output.actionList[i]);
    }
    return kept;
}

// Hands the encoded Actions of a play to the device. The device owns them once it took them,
// so they leave the output; whatever stays behind is released with it. A play that had to
// leave blank Actions out still answers 0, with 203000 telling the client so.
int32_t SendOutput(int32_t deviceId, HapsetOutput& output, int64_t startNs) {
    // With no devices at all nothing is queued; the Actions stay in the output and are released
    // with it.
    int32_t devices = Manager().GetDeviceCount();
    if (devices == 0) {
        SetLastError(DROVO_NO_SUCH_DEVICE);
        return -1;
    }
    int32_t encoded = KeepEncoded(output);
    uint64_t first = 0;
    // Only the first encoded entries go to the device; the blanks that KeepEncoded moved to the
    // tail are never offered.
    const int32_t added =
        Manager().AddActions(output.actionList, encoded, deviceId, &first, startNs);
    // The sequence is noted whenever the manager reports one, even if AddActions then fails.
    if (first != 0)
        NoteLastSequence(deviceId, first, encoded);
    if (added != 0)
        return -1;
    // Clearing the handed-over slots stops TM_ReleaseHapsetOutput from freeing Actions the device
    // now owns.
    for (int32_t i = 0; i < encoded; ++i)
        output.actionList[i] = nullptr;
    // Blanks sit at the tail, so encoded below actionCount means at least one was left out.
    if (encoded < output.actionCount)
        SetLastError(DROVO_GROUP_A_REFUSED);
    return 0;
}

// Runs one play into a fresh output and sends what it made, held until startNs when that is
// above 0.
template <typename Play>
int32_t PlayOnDevice(int32_t deviceId, Play play, int64_t startNs = 0) {
    // Value-initialised so that the release at the end works even when the play fails before
    // filling anything.
    HapsetOutput output{};
    int32_t result = -1;
    if (play(&output) < 0)
        TakeHapsetError();
    else
        result = SendOutput(deviceId, output, startNs);
    TM_ReleaseHapsetOutput(&output);
    return result;
}

// Waits on AwaitSegmentList first, and returns -1 before any play runs when that wait fails.
int32_t PlayHapsetOnDevice(int32_t deviceId, int32_t index, int32_t tactor, int32_t segment,
                           float gainScale, float freqScale, float spareScale, float timeScale,
                           int64_t startNs = 0) {
    if (AwaitSegmentList(deviceId) < 0)
        return -1;
    return PlayOnDevice(
        deviceId,
        [=](HapsetOutput* output) {
            return TM_PlayHapset(HapsetState(), deviceId, output, index, tactor, segment,
                                 gainScale, freqScale, spareScale, timeScale);
        },
        startNs);
}

}  // namespace

void ForwardPacketToHapsetManager(int32_t id, const uint8_t* packet, int32_t length) {
    TM_ParsePacket(HapsetState(), id, packet, length);
}

// Removes the id over and over until TM_RemoveController stops returning 0, so no earlier copy of
// it remains before it is added once.
int32_t RegisterController(int32_t id) {
    while (TM_RemoveController(HapsetState(), id) == 0) {
    }
    return TM_AddController(HapsetState(), id);
}

extern "C" {

VIBROLINK_API int32_t LoadHapsetDatabase(const char* fileName) {
    return Answer(TM_LoadHapsetDatabase(HapsetState(), fileName));
}

VIBROLINK_API int32_t IsDatabaseLoaded(void) {
    return Answer(TM_IsDatabaseLoaded(HapsetState()));
}

VIBROLINK_API int32_t GetLoadedHapsetSize(void) {
    return Answer(TM_GetLoadedHapsetSize(HapsetState()));
}

VIBROLINK_API int32_t GetHapsetDuration(int32_t index) {
    return Answer(TM_GetHapsetDuration(HapsetState(), index));
}

VIBROLINK_API int32_t UnloadHapsets(void) {
    return Answer(TM_UnloadHapsets(HapsetState()));
}

VIBROLINK_API int32_t UnloadHapset(const char* identifier) {
    return Answer(TM_UnloadHapset(HapsetState(), identifier));
}

// Only header and identifier are checked here; the other arrays go straight to the manager.
VIBROLINK_API int32_t GetHapset(const char* name, char* identifier, int32_t* header,
                                int32_t* segments, int32_t* actionHeaders, double* data,
                                int32_t* locations) {
    if (!header || !identifier) {
        SetLastError(DROVO_BAD_PARAMETER);
        return -1;
    }
    return Answer(TM_GetHapset(HapsetState(), name, identifier, header, segments, actionHeaders,
                               data, locations));
}

VIBROLINK_API int32_t RemapHapset(int32_t deviceId, const char* name, char* identifier,
                                  int32_t* header, int32_t* segments, int32_t* actionHeaders,
                                  double* data, int32_t* locations, int32_t tactor) {
    // Logged before the wait, so a call that fails in AwaitSegmentList still leaves a trace.
    drovo::LogPrintf(drovo::kLogVibrolink, "name given to remap = %s", Printable(name));
    if (AwaitSegmentList(deviceId) < 0)
        return -1;
    return Answer(TM_RemapHapset(HapsetState(), deviceId, name, identifier, header, segments,
                                 actionHeaders, data, locations, tactor));
}

VIBROLINK_API int32_t IsInDatabase(const char* fileName, const char* name, const char* identifier,
                                   int32_t* header, int32_t* segments, int32_t* actionHeaders,
                                   double* data, int32_t* locations) {
    return Answer(TM_IsInDatabase(HapsetState(), fileName, name, identifier, header, segments,
                                  actionHeaders, data, locations));
}

VIBROLINK_API int32_t DeleteHapsetFromDatabase(int32_t unused, const char* identifier) {
    return Answer(TM_DeleteHapsetFromDatabase(HapsetState(), unused, identifier));
}

VIBROLINK_API int32_t GetHapsetSizes(const char* name, int32_t* actionCount,
                                     int32_t* segmentCount, int32_t* dataCount,
                                     int32_t* locationCount) {
    if (!actionCount || !segmentCount || !dataCount || !locationCount) {
        SetLastError(DROVO_BAD_PARAMETER);
        return -1;
    }
    // Filled by the manager in the order action, segment, data, location; the caller's outputs
    // stay untouched on failure.
    int32_t counts[4];
    if (Answer(TM_GetHapsetArraySizes(HapsetState(), name, counts)) < 0)
        return -1;
    *actionCount = counts[0];
    *segmentCount = counts[1];
    *dataCount = counts[2];
    *locationCount = counts[3];
    return 0;
}

// Returned raw, without Answer, so a negative value here sets no last error.
VIBROLINK_API int32_t GetHapsetLoadSkipped(void) {
    return TM_GetHapsetLoadSkipped(HapsetState());
}

VIBROLINK_API int32_t GetHapsetLoadOutcome(void) {
    return TM_GetHapsetLoadOutcome(HapsetState());
}

// The manager's pointer goes back as-is; only a null result takes the manager's error.
VIBROLINK_API const char* GetHapsetName(int32_t index) {
    const char* name = TM_GetHapsetName(HapsetState(), index);
    if (!name)
        TakeHapsetError();
    return name;
}

VIBROLINK_API int32_t SaveHapset(int32_t unused, const char* name, const char* identifier) {
    drovo::LogPrintf(drovo::kLogVibrolink, "saving hapset with name %s", Printable(name));
    return Answer(TM_SaveHapset(HapsetState(), unused, name, identifier));
}

VIBROLINK_API int32_t SaveNonLoadedHapset(int32_t unused, const char* name, int32_t* header,
                                          int32_t* segments, int32_t* actionHeaders, double* data,
                                          int32_t* locations) {
    drovo::LogPrintf(drovo::kLogVibrolink, "saving hapset with name %s", Printable(name));
    return Answer(TM_SaveNonLoadedHapset(HapsetState(), unused, name, header, segments,
                                         actionHeaders, data, locations));
}

// Builds a mapping and releases it without sending anything; any non-negative result becomes 0.
VIBROLINK_API int32_t CanHapsetMap(int32_t deviceId, int32_t index, int32_t tactor) {
    if (AwaitSegmentList(deviceId) < 0)
        return -1;
    HapsetOutput output{};
    int32_t result = TM_CanHapsetMap(HapsetState(), deviceId, &output, index, tactor);
    TM_ReleaseHapsetOutput(&output);
    return Answer(result) < 0 ? -1 : 0;
}

// Segment -1 stands for no particular segment, which is why PlayHapsetToSegment refuses it.
VIBROLINK_API int32_t PlayHapset(int32_t deviceId, int32_t index, int32_t tactor, float gainScale,
                                 float freqScale, float unusedScale, float timeScale) {
    return PlayHapsetOnDevice(deviceId, index, tactor, -1, gainScale, freqScale, unusedScale,
                              timeScale);
}

VIBROLINK_API int32_t PlayHapsetAt(int32_t deviceId, int32_t index, int32_t tactor,
                                   float gainScale, float freqScale, float unusedScale,
                                   float timeScale, int64_t startMonotonicNs) {
    // Zero is allowed and, since only a start above 0 is held, it plays at once, as PlayHapset
    // does.
    if (startMonotonicNs < 0) {
        SetLastError(DROVO_BAD_PARAMETER);
        return -1;
    }
    return PlayHapsetOnDevice(deviceId, index, tactor, -1, gainScale, freqScale, unusedScale,
                              timeScale, startMonotonicNs);
}

VIBROLINK_API int32_t PlayHapsetToSegment(int32_t deviceId, int32_t index, int32_t tactor,
                                          int32_t segment, float gainScale, float freqScale,
                                          float unusedScale, float timeScale) {
    if (segment == -1) {
        SetLastError(DROVO_BAD_SEGMENT);
        return -1;
    }
    return PlayHapsetOnDevice(deviceId, index, tactor, segment, gainScale, freqScale, unusedScale,
                              timeScale);
}

VIBROLINK_API int32_t PlayNonLoadedHapset(int32_t deviceId, int32_t* header, int32_t* segments,
                                          int32_t* actionHeaders, double* data,
                                          int32_t* locations) {
    // Unlike the loaded plays, this one neither waits on AwaitSegmentList nor takes a start time.
    return PlayOnDevice(deviceId, [=](HapsetOutput* output) {
        return TM_PlayNonLoadedHapset(HapsetState(), deviceId, output, header, segments,
                                      actionHeaders, data, locations);
    });
}

}  // extern "C"
