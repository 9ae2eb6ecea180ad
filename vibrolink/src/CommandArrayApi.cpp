// The exported call that queues many commands for one device at once, so a client that streams
// long stimulus sequences pays for one call and one look-up of the device per block instead of
// one per command.
#include <algorithm>
#include <mutex>
#include <vector>

#include "ActionRecord.h"
#include "Device.h"
#include "DrovoErrorCodes.h"
#include "DrovoWire.h"
#include "Timeline.h"
#include "Vibrolink.h"
#include "VibrolinkLibrary.h"

namespace {

// Encodes one command into action with the encoder its single-command export uses; answers the
// encoder's result (-1 for arguments it refuses, and for an unknown kind).
int32_t Encode(Action* action, const DrovoCommand& command) {
    const int32_t delay = command.delay;
    const auto tactor = static_cast<uint32_t>(command.tactor);
    switch (command.kind) {
        case DROVO_QUEUED_PULSE:
            return TacOnTime(action, delay, tactor, command.value);
        case DROVO_QUEUED_GAIN:
            return SetGain(action, delay, tactor, command.value);
        case DROVO_QUEUED_FREQ:
            return SetFreq(action, delay, tactor, command.value);
        case DROVO_QUEUED_SIGNAL_SOURCE:
            return SetSigSource(action, delay, tactor, command.value);
        case DROVO_QUEUED_RAMP_GAIN:
            return Ramp(action, delay, tactor, DROVO_COMMAND_SET_GAIN, command.value, command.end,
                        command.durationMs, command.option);
        case DROVO_QUEUED_RAMP_FREQ:
            return Ramp(action, delay, tactor, DROVO_COMMAND_SET_FREQUENCY, command.value,
                        command.end, command.durationMs, command.option);
        case DROVO_QUEUED_WAIT:
            return ActionWait(action, delay, command.value);
        default:
            return -1;
    }
}

void ReleaseAll(const std::vector<Action*>& actions) {
    for (Action* action : actions)
        ReleaseAction(action);
}

// QueueCommands, with the block held until startNs when that is above 0.
int32_t QueueBlock(int32_t deviceId, const DrovoCommand* commands, int32_t count, int64_t startNs) {
    if (count < 0 || (count > 0 && !commands)) {
        SetLastError(DROVO_BAD_PARAMETER);
        return -1;
    }
    int32_t result = -1;
    // The room is read and filled while no other block can queue on the device, so a client
    // that streams blocks from several threads never overflows the list.
    const bool found = Manager().WithDevice(deviceId, [&](Device& device) {
        std::lock_guard<std::mutex> block(device.BlockLock());
        const int32_t room = std::min(count, device.GetActionCapacity());
        std::vector<Action*> actions;
        actions.reserve(static_cast<size_t>(room));
        const uint32_t timeFactor = Library().timeFactor.load();
        for (int32_t i = 0; i < room; ++i) {
            Action* action = AllocateAction(timeFactor);
            if (!action) {
                ReleaseAll(actions);
                SetLastError(DROVO_INTERNAL_ERROR);
                return;
            }
            if (Encode(action, commands[i]) != 0) {
                ReleaseAction(action);
                // The commands before the refused one still go: the caller resumes at the refused
                // one, which this call then refuses at once.
                if (i == 0) {
                    SetLastError(DROVO_GROUP_A_REFUSED);
                    return;
                }
                break;
            }
            actions.push_back(action);
        }
        // A single command queued from another thread (or the device's own firmware probe) may
        // take room meanwhile: the block then queues what still fits, as it would have had the
        // other command come first, rather than failing as a whole.
        uint64_t first = 0;
        int32_t taken = 0;
        if (!actions.empty() &&
            device.AddToList(actions.data(), static_cast<int32_t>(actions.size()), &first,
                             startNs, &taken) != 0) {
            ReleaseAll(actions);
            SetLastError(DROVO_INTERNAL_ERROR);
            return;
        }
        ReleaseAll({actions.begin() + taken, actions.end()});
        if (taken > 0)
            NoteLastSequence(deviceId, first, taken);
        result = taken;
    });
    if (!found)
        TakeManagerError();
    return result;
}

}  // namespace

extern "C" {

VIBROLINK_API int32_t QueueCommands(int32_t deviceId, const DrovoCommand* commands, int32_t count) {
    return QueueBlock(deviceId, commands, count, 0);
}

VIBROLINK_API int32_t QueueCommandsAt(int32_t deviceId, const DrovoCommand* commands,
                                      int32_t count, int64_t startMonotonicNs) {
    if (startMonotonicNs < 0) {
        SetLastError(DROVO_BAD_PARAMETER);
        return -1;
    }
    return QueueBlock(deviceId, commands, count, startMonotonicNs);
}

}  // extern "C"
