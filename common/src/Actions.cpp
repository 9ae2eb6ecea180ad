/*
 * Builds device command records (Action) through a C interface. Each builder checks its arguments
 * against the limits of its command, packs its fields into a few bytes, low byte first for 16-bit
 * values, and passes them to Fill. Fill attaches a freshly zeroed payload buffer and sets the
 * command, the payload length and a one-byte delay. Package_Action later writes a record out as
 * command, delay, then payload. Every builder returns 0 on success and -1 on a rejected argument
 * or a failed allocation.
 */
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Action.h"
#include "DrovoWire.h"

namespace {

// The delay is stored in one byte through LowByte, so 255 is the largest value checked here.
constexpr int32_t kMaxDelay = 255;
constexpr uint32_t kMaxTactor = 64;

// Takes 64-bit bounds, so the int32_t arguments of every caller compare without narrowing.
bool InRange(int64_t value, int64_t low, int64_t high) {
    return value >= low && value <= high;
}

// LowByte and HighByte split a 16-bit quantity for the wire, low byte first: 300 gives 0x2C, then
// 0x01.
uint8_t LowByte(int32_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}
uint8_t HighByte(int32_t value) {
    return static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Fills a record whose arguments were all checked: a fresh zeroed payload buffer holding the
// given bytes. The previous buffer is not released; the caller owns it.
int32_t Fill(Action* action, uint8_t command, int32_t delay, const uint8_t* payload,
             int32_t length) {
    // The buffer is always a full payload in size and zero-filled, so bytes past length read as 0.
    uint8_t* data = static_cast<uint8_t*>(calloc(DROVO_ACTION_PAYLOAD_SIZE, 1));
    if (data == nullptr)
        return -1;
    if (length > 0)
        memcpy(data, payload, static_cast<size_t>(length));
    action->data = data;
    action->length = length;
    action->command = command;
    action->delay = LowByte(delay);
    return 0;
}

// The brace list gives both the bytes and their count, so each builder states its payload in one
// expression.
int32_t FillBytes(Action* action, uint8_t command, int32_t delay,
                  std::initializer_list<uint8_t> bytes) {
    return Fill(action, command, delay, bytes.begin(), static_cast<int32_t>(bytes.size()));
}

bool DelayOk(int32_t delay) {
    return delay <= kMaxDelay;
}

}  // namespace

extern "C" {

DROVO_COMMON_API int32_t Create_Action(Action* action, uint8_t command, int32_t delay,
                                       const uint8_t* source, int32_t count, uint32_t timeFactor) {
    // The delay is checked before anything is allocated, so a bad delay leaves the record as it
    // was.
    if (action == nullptr || !DelayOk(delay))
        return -1;
    uint8_t* data = static_cast<uint8_t*>(calloc(DROVO_ACTION_PAYLOAD_SIZE, 1));
    if (data == nullptr)
        return -1;
    action->data = data;
    action->timeFactor = timeFactor;
    action->length = 0;
    // Here action->data already points at the new zeroed buffer, and length is 0.
    if (count > DROVO_ACTION_PAYLOAD_SIZE)
        return -1;
    // A negative count is the caller's error; it is kept out of the copy so no byte is read.
    int32_t used = count < 0 ? 0 : count;
    action->command = command;
    action->delay = LowByte(delay);
    if (source != nullptr && used > 0)
        memcpy(data, source, static_cast<size_t>(used));
    // length takes count as given, even when the copy above used 0.
    action->length = count;
    return 0;
}

DROVO_COMMON_API int32_t Package_Action(const Action* action, uint8_t* out, int32_t outSize) {
    if (out == nullptr || action == nullptr)
        return -1;
    // The stored length is clamped to 0..DROVO_ACTION_PAYLOAD_SIZE. A record of length 2 needs
    // outSize of at least 4 and returns 4.
    int32_t length = action->length < 0 ? 0 : action->length;
    if (length > DROVO_ACTION_PAYLOAD_SIZE)
        length = DROVO_ACTION_PAYLOAD_SIZE;
    if (outSize < length + 2)
        return -1;
    // The whole output buffer is zeroed, so bytes past the returned size are 0.
    memset(out, 0, static_cast<size_t>(outSize));
    out[0] = action->command;
    out[1] = action->delay;
    if (length > 0 && action->data != nullptr)
        memcpy(out + 2, action->data, length);
    return length + 2;
}

DROVO_COMMON_API int32_t ActionWait(Action* action, int32_t delay, int32_t waitMs) {
    if (action == nullptr || !InRange(waitMs, 10, 2500) || !DelayOk(delay))
        return -1;
    // waitMs is sent as two bytes, low byte first. 2500 becomes 0xC4, 0x09.
    return FillBytes(action, DROVO_COMMAND_WAIT, delay, {LowByte(waitMs), HighByte(waitMs)});
}

DROVO_COMMON_API int32_t TacOnTime(Action* action, int32_t delay, uint32_t tactor,
                                   int32_t durationMs) {
    if (action == nullptr)
        return -1;
    // Tactor 0 addresses no tactor: the controller reads the command as a pause.
    if (tactor == 0)
        return ActionWait(action, delay, durationMs);
    // Duration travels in tens of milliseconds in one byte, so 2500 gives 250 and 15 gives 1, the
    // remainder dropped.
    if (tactor > kMaxTactor || !InRange(durationMs, 10, 2500) || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_PULSE, delay,
                     {static_cast<uint8_t>(tactor), static_cast<uint8_t>(durationMs / 10)});
}

DROVO_COMMON_API int32_t SetGain(Action* action, int32_t delay, uint32_t tactor, int32_t gain) {
    if (action == nullptr || !InRange(gain, 1, 255) || tactor > kMaxTactor || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_SET_GAIN, delay,
                     {static_cast<uint8_t>(tactor), static_cast<uint8_t>(gain)});
}

DROVO_COMMON_API int32_t SetFreq(Action* action, int32_t delay, uint32_t tactor,
                                 int32_t frequency) {
    // Tactor 65 is accepted here on purpose: the controller reads it as "all tactors".
    if (action == nullptr || !InRange(frequency, 300, 3500) || tactor > kMaxTactor + 1 ||
        !DelayOk(delay))
        return -1;
    // A frequency needs two bytes. 3500 becomes 0xAC, 0x0D.
    return FillBytes(action, DROVO_COMMAND_SET_FREQUENCY, delay,
                     {static_cast<uint8_t>(tactor), LowByte(frequency), HighByte(frequency)});
}

DROVO_COMMON_API int32_t SetSigSource(Action* action, int32_t delay, uint32_t tactor,
                                      int32_t source) {
    if (action == nullptr || !InRange(source, 1, 7) || tactor > kMaxTactor || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_SET_SIGNAL_SOURCE, delay,
                     {static_cast<uint8_t>(tactor), static_cast<uint8_t>(source)});
}

DROVO_COMMON_API int32_t Ramp(Action* action, int32_t delay, uint32_t tactor, int32_t rampCommand,
                              int32_t start, int32_t end, int32_t durationMs, int32_t option) {
    // Only gain and frequency can be ramped. rampCommand travels as the first payload byte and
    // names what the controller ramps.
    if (action == nullptr || tactor > kMaxTactor || !InRange(durationMs, 10, 2500) ||
        (rampCommand != DROVO_COMMAND_SET_GAIN && rampCommand != DROVO_COMMAND_SET_FREQUENCY) ||
        !DelayOk(delay))
        return -1;
    // A gain fits one byte, so a gain ramp sends only the low bytes of its ends.
    bool gain = rampCommand == DROVO_COMMAND_SET_GAIN;
    // Eight payload bytes: ramped command, tactor, start low/high, end low/high, duration in
    // tenths of a second (2500 gives 25, 150 gives 1), and the low byte of option.
    return FillBytes(
        action, DROVO_COMMAND_RAMP, delay,
        {static_cast<uint8_t>(rampCommand), static_cast<uint8_t>(tactor), LowByte(start),
         gain ? uint8_t{0} : HighByte(start), LowByte(end), gain ? uint8_t{0} : HighByte(end),
         static_cast<uint8_t>(durationMs / 100), LowByte(option)});
}

DROVO_COMMON_API int32_t SetTacType(Action* action, int32_t delay, uint32_t tactor, int32_t type) {
    // Only these four type codes are accepted. Any other value returns -1.
    bool knownType = type == 0x11 || type == 0x12 || type == 0x21 || type == 0x22;
    if (action == nullptr || tactor > kMaxTactor || !knownType || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_SET_TACTOR_TYPE, delay,
                     {static_cast<uint8_t>(tactor), static_cast<uint8_t>(type)});
}

DROVO_COMMON_API int32_t SetTactorStates(Action* action, int32_t delay, const uint8_t* states) {
    if (action == nullptr || states == nullptr || !DelayOk(delay))
        return -1;
    // Exactly eight bytes are copied from states, so the caller must supply at least eight.
    return Fill(action, DROVO_COMMAND_TACTOR_STATES, delay, states, 8);
}

DROVO_COMMON_API int32_t SelfTest(Action* action, int32_t delay) {
    if (action == nullptr || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_SELF_TEST, delay, {});
}

DROVO_COMMON_API int32_t GetSegmentList(Action* action, int32_t delay) {
    if (action == nullptr || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_SEGMENT_LIST, delay, {});
}

DROVO_COMMON_API int32_t GetBatteryLevel(Action* action, int32_t delay) {
    if (action == nullptr || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_BATTERY_LEVEL, delay, {});
}

DROVO_COMMON_API int32_t StopSequence(Action* action, int32_t delay, uint8_t sequence) {
    if (action == nullptr)
        return -1;
    // The stop payload is built in the record's own scratch area. Fill then copies it into a fresh
    // buffer.
    memset(action->scratch, 0, sizeof action->scratch);
    action->scratch[0] = sequence;
    if (!DelayOk(delay))
        return -1;
    return Fill(action, DROVO_COMMAND_STOP, delay, action->scratch, 1);
}

DROVO_COMMON_API int32_t StartRecordHapset(Action* action, int32_t delay, uint32_t slot) {
    if (action == nullptr || slot > 9 || !DelayOk(delay))
        return -1;
    if (FillBytes(action, DROVO_COMMAND_START_RECORD, delay, {static_cast<uint8_t>(slot)}) != 0)
        return -1;
    // standalone is set only after Fill has succeeded, so a failed allocation leaves the flag
    // untouched.
    action->standalone = true;
    return 0;
}

DROVO_COMMON_API int32_t FinishRecordHapset(Action* action, int32_t delay) {
    if (action == nullptr || !DelayOk(delay))
        return -1;
    if (FillBytes(action, DROVO_COMMAND_FINISH_RECORD, delay, {}) != 0)
        return -1;
    action->standalone = true;
    return 0;
}

DROVO_COMMON_API int32_t PlayRecordedHapset(Action* action, int32_t delay, uint32_t slot) {
    if (action == nullptr || slot > 9 || !DelayOk(delay))
        return -1;
    return FillBytes(action, DROVO_COMMAND_PLAY_RECORDED, delay, {static_cast<uint8_t>(slot)});
}

DROVO_COMMON_API int32_t ReadFirmwareVersion(Action* action) {
    if (action == nullptr)
        return -1;
    // Readouts and stops take no delay argument and are always sent with delay 0.
    return FillBytes(action, DROVO_COMMAND_FIRMWARE_VERSION, 0, {});
}

DROVO_COMMON_API int32_t ReadCurrent(Action* action) {
    if (action == nullptr)
        return -1;
    return FillBytes(action, DROVO_COMMAND_READ_CURRENT, 0, {});
}

DROVO_COMMON_API int32_t StopSeq(Action* action) {
    if (action == nullptr)
        return -1;
    return FillBytes(action, DROVO_COMMAND_STOP, 0, {});
}

// Older clients know the same command under this name.
DROVO_COMMON_API int32_t StopActions(Action* action) __attribute__((alias("StopSeq")));

DROVO_COMMON_API int32_t SetFreqTimeDelayState(Action* action, uint8_t state) {
    if (action == nullptr)
        return -1;
    // Any state other than 1 is sent as 0.
    return FillBytes(action, DROVO_COMMAND_FREQUENCY_TIME_DELAY_STATE, 0,
                     {static_cast<uint8_t>(state == 1 ? 1 : 0)});
}

}  // extern "C"
