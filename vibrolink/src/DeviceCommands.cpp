// The exported command functions. Each finds the device, encodes one Action with the library's
// time factor and queues it on the device. Group A reports only refused arguments; group B
// also reports a device that did not take the record.
#include <functional>

#include "ActionRecord.h"
#include "Device.h"
#include "DrovoErrorCodes.h"
#include "Timeline.h"
#include "Vibrolink.h"
#include "VibrolinkLibrary.h"

namespace {

// Group decides two things in Queue: the error a refused encoding sets, and whether a device that
// will not take the record fails the call (B) or still returns 0 (A).
enum class Group { A, B };

using Encode = std::function<int32_t(Action*)>;
using DeviceStep = std::function<bool(Device&)>;

// Runs the whole command on the device while no other thread can close it. before may refuse
// the command (setting the last error itself); after runs once the record is queued.
int32_t Queue(int32_t deviceId, Group group, const Encode& encode,
              const DeviceStep& before = nullptr, const DeviceStep& after = nullptr) {
    // Stays -1 unless the lambda reaches a success path, so a missing device, a refusing before, a
    // failed allocation and a refused encoding all return -1.
    int32_t result = -1;
    // WithDevice returns false when no device has this id; the lambda then never runs.
    bool found = Manager().WithDevice(deviceId, [&](Device& device) {
        // before runs ahead of the allocation, so a refusal has no record to release and must set
        // the last error itself.
        if (before && !before(device))
            return;
        // The time factor is loaded once per command, so each record carries the factor current
        // when it was built.
        Action* action = AllocateAction(Library().timeFactor.load());
        if (!action) {
            SetLastError(DROVO_INTERNAL_ERROR);
            return;
        }
        // A nonzero return means the encoder refused the arguments; the record was never queued,
        // so it is released here.
        if (encode(action) != 0) {
            SetLastError(group == Group::A ? DROVO_GROUP_A_REFUSED : DROVO_ENCODER_REFUSED);
            ReleaseAction(action);
            return;
        }
        uint64_t sequence = 0;
        const int32_t queued = device.QueueCommand(action, &sequence);
        // Runs whether or not the device took the record; sequence stays 0 when QueueCommand did
        // not set it.
        NoteLastSequence(deviceId, sequence, 1);
        // The record is released only on a nonzero return, so it belongs to the device once
        // QueueCommand returns 0.
        if (queued != 0) {
            ReleaseAction(action);
            // Group A leaves the device's refusal for the next UpdateTI to report.
            if (group == Group::A)
                result = 0;
            else
                TakeManagerError();
            return;
        }
        // after's return value is ignored, and it runs only once the record is queued.
        if (after)
            after(device);
        result = 0;
    });
    if (!found)
        TakeManagerError();
    return result;
}

}  // namespace

extern "C" {

// Group A: if the device will not take the record, Pulse still returns 0.
VIBROLINK_API int32_t Pulse(int32_t deviceId, int32_t tactor, int32_t durationMs, int32_t delay) {
    return Queue(deviceId, Group::A,
                 [=](Action* a) { return TacOnTime(a, delay, tactor, durationMs); });
}

VIBROLINK_API int32_t ChangeGain(int32_t deviceId, int32_t tactor, int32_t gain, int32_t delay) {
    return Queue(deviceId, Group::A, [=](Action* a) { return SetGain(a, delay, tactor, gain); });
}

VIBROLINK_API int32_t ChangeFreq(int32_t deviceId, int32_t tactor, int32_t frequency,
                                 int32_t delay) {
    return Queue(deviceId, Group::A,
                 [=](Action* a) { return SetFreq(a, delay, tactor, frequency); });
}

VIBROLINK_API int32_t ChangeSigSource(int32_t deviceId, int32_t tactor, int32_t source,
                                      int32_t delay) {
    return Queue(deviceId, Group::A,
                 [=](Action* a) { return SetSigSource(a, delay, tactor, source); });
}

// RampGain and RampFreq share the Ramp encoder and differ only in the command constant they pass
// with the start and end values.
VIBROLINK_API int32_t RampGain(int32_t deviceId, int32_t tactor, int32_t gainStart, int32_t gainEnd,
                               int32_t durationMs, int32_t option, int32_t delay) {
    return Queue(deviceId, Group::A, [=](Action* a) {
        return Ramp(a, delay, tactor, DROVO_COMMAND_SET_GAIN, gainStart, gainEnd, durationMs,
                    option);
    });
}

VIBROLINK_API int32_t RampFreq(int32_t deviceId, int32_t tactor, int32_t freqStart, int32_t freqEnd,
                               int32_t durationMs, int32_t option, int32_t delay) {
    return Queue(deviceId, Group::A, [=](Action* a) {
        return Ramp(a, delay, tactor, DROVO_COMMAND_SET_FREQUENCY, freqStart, freqEnd, durationMs,
                    option);
    });
}

VIBROLINK_API int32_t SendActionWait(int32_t deviceId, int32_t waitMs, int32_t delay) {
    return Queue(deviceId, Group::A, [=](Action* a) { return ActionWait(a, delay, waitMs); });
}

VIBROLINK_API int32_t TactorSelfTest(int32_t deviceId, int32_t delay) {
    return Queue(deviceId, Group::A, [=](Action* a) { return SelfTest(a, delay); });
}

VIBROLINK_API int32_t ReadSegmentList(int32_t deviceId, int32_t delay) {
    return Queue(deviceId, Group::A, [=](Action* a) { return GetSegmentList(a, delay); });
}

VIBROLINK_API int32_t ReadBatteryLevel(int32_t deviceId, int32_t delay) {
    return Queue(deviceId, Group::A, [=](Action* a) { return GetBatteryLevel(a, delay); });
}

// ReadFW and Stop take no delay; their encoders get only the record.
VIBROLINK_API int32_t ReadFW(int32_t deviceId) {
    return Queue(deviceId, Group::B, [](Action* a) { return ReadFirmwareVersion(a); });
}

VIBROLINK_API int32_t Stop(int32_t deviceId) {
    return Queue(deviceId, Group::B, [](Action* a) { return StopActions(a); });
}

// Only the states pointer is captured; it is read when encode runs inside Queue, so it must stay
// valid only for the duration of this call.
VIBROLINK_API int32_t SetTactors(int32_t deviceId, int32_t delay, const uint8_t* states) {
    // The encoder reads eight bytes from states; without them there is nothing to send.
    auto needStates = [states](Device&) {
        // Queue sets no error when before refuses, so the check sets it here.
        if (!states)
            SetLastError(DROVO_BAD_PARAMETER);
        return states != nullptr;
    };
    return Queue(
        deviceId, Group::B, [=](Action* a) { return SetTactorStates(a, delay, states); },
        needStates);
}

VIBROLINK_API int32_t SetTactorType(int32_t deviceId, int32_t delay, int32_t tactor, int32_t type) {
    return Queue(deviceId, Group::B, [=](Action* a) { return SetTacType(a, delay, tactor, type); });
}

// notStoring refuses a second start while the device is already storing. storing sets the flag
// only after the start record is queued, so a refused start leaves the device not storing. The
// slot is encoded with delay 0.
VIBROLINK_API int32_t BeginStoreHapset(int32_t deviceId, int32_t slot) {
    auto notStoring = [](Device& device) {
        if (device.IsStoringHapset()) {
            SetLastError(DROVO_ALREADY_STORING);
            return false;
        }
        return true;
    };
    auto storing = [](Device& device) {
        device.SetStoringHapset(true);
        return true;
    };
    return Queue(
        deviceId, Group::B, [=](Action* a) { return StartRecordHapset(a, 0, slot); }, notStoring,
        storing);
}

// No before step, so a finish is queued even when no store was begun; the storing flag is cleared
// only after the finish record is queued.
VIBROLINK_API int32_t FinishStoreHapset(int32_t deviceId) {
    auto stored = [](Device& device) {
        device.SetStoringHapset(false);
        return true;
    };
    return Queue(
        deviceId, Group::B, [](Action* a) { return FinishRecordHapset(a, 0); }, nullptr, stored);
}

// Unlike the store calls, playback takes a caller's delay and does not check or change the storing
// flag.
VIBROLINK_API int32_t PlayStoredHapset(int32_t deviceId, int32_t delay, int32_t slot) {
    return Queue(deviceId, Group::B, [=](Action* a) { return PlayRecordedHapset(a, delay, slot); });
}

// The state goes to the encoder as a single byte, with no delay.
VIBROLINK_API int32_t SetFreqTimeDelay(int32_t deviceId, uint8_t state) {
    return Queue(deviceId, Group::B, [=](Action* a) { return SetFreqTimeDelayState(a, state); });
}

}  // extern "C"
