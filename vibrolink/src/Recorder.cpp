/*
 * Records a device's traffic and state changes in a file, one JSON object per line. Each device ID
 * from 0 to 64 has its own Recorder. NotePacket and NoteState stamp an event and place it under
 * m_lock in a ring of 4096 slots, counting it as dropped when the ring is full. A writer thread
 * started by Start swaps the queued events out and formats them without the lock. It writes a
 * dropped line when the count has grown, then flushes. Stop lets the writer finish the queue,
 * joins it and writes the end line; outgoing packets are split into their actions and incoming
 * ones decoded as replies.
 */
#include "Recorder.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cinttypes>
#include <ctime>
#include <memory>

#include "DrovoWire.h"
#include "Timeline.h"
#include "Vibrolink.h"

namespace {

// Room for a burst of traffic while the writer waits on the disk: a full list of packets and
// their replies several times over.
constexpr size_t kQueueSlots = 4096;
// Longer packets are recorded cut to this many bytes.
constexpr int32_t kMaxRecordedBytes = DROVO_WIRE_MAX_PACKET_BYTES;

struct CommandShape {
    uint8_t code;
    const char* name;
    int8_t payload;      // payload bytes; -1 for stop, which carries 0 or 1
    int8_t tactorIndex;  // payload byte naming the tactor, -1 for none
};

constexpr CommandShape kShapes[] = {
    {DROVO_COMMAND_STOP, "stop", -1, -1},
    {DROVO_COMMAND_PULSE, "pulse", 2, 0},
    {DROVO_COMMAND_SET_FREQUENCY, "frequency", 3, 0},
    {DROVO_COMMAND_SET_SIGNAL_SOURCE, "signal_source", 2, 0},
    {DROVO_COMMAND_PLAY_RECORDED, "play_recorded", 1, -1},
    {DROVO_COMMAND_START_RECORD, "start_record", 1, -1},
    {DROVO_COMMAND_FINISH_RECORD, "finish_record", 0, -1},
    {DROVO_COMMAND_WAIT, "wait", 2, -1},
    {DROVO_COMMAND_SET_GAIN, "gain", 2, 0},
    {DROVO_COMMAND_RAMP, "ramp", 8, 1},
    {DROVO_COMMAND_SELF_TEST, "self_test", 0, -1},
    {DROVO_COMMAND_SET_TACTOR_TYPE, "tactor_type", 2, 0},
    {DROVO_COMMAND_BATTERY_LEVEL, "battery_level", 0, -1},
    {DROVO_COMMAND_FIRMWARE_VERSION, "firmware_version", 0, -1},
    {DROVO_COMMAND_SEGMENT_LIST, "segment_list", 0, -1},
    {DROVO_COMMAND_READ_CURRENT, "read_current", 0, -1},
    {DROVO_COMMAND_TACTOR_STATES, "tactor_states", 8, -1},
    {DROVO_COMMAND_FREQUENCY_TIME_DELAY_STATE, "frequency_time_delay_state", 1, -1},
};

// A linear search; an unknown code gives nullptr, which makes SplitActions reject the packet.
const CommandShape* ShapeOf(uint8_t code) {
    for (const CommandShape& shape : kShapes) {
        if (shape.code == code)
            return &shape;
    }
    return nullptr;
}

void AppendHex(std::string& out, const uint8_t* bytes, int32_t length) {
    static const char kDigits[] = "0123456789abcdef";
    for (int32_t i = 0; i < length; ++i) {
        // Each byte becomes two lowercase digits, high half first.
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
}

void AppendF(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendF(std::string& out, const char* format, ...) {
    char buffer[160];
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // Output longer than 159 characters is cut to what fits; an empty or failed format adds
    // nothing.
    if (written > 0)
        out.append(buffer, std::min<size_t>(static_cast<size_t>(written), sizeof buffer - 1));
}

// Splits the actions of a packet payload, trying both lengths of a stop where one appears, so
// that a packet decodes only when its actions fill the payload exactly. Writes each action's
// payload length to lengths.
bool SplitActions(const uint8_t* at, int32_t left, int32_t actions, int32_t* lengths) {
    // Each action takes a code byte, a delay byte and its payload. The split succeeds only if the
    // last action ends exactly at the payload's end.
    if (actions == 0)
        return left == 0;
    if (left < 2)
        return false;
    const CommandShape* shape = ShapeOf(at[0]);
    if (!shape)
        return false;
    // Backtracks for a stop. Take a 5-byte payload holding 2 actions, a stop and then a 1-byte
    // command. A stop of 0 bytes leaves 3 bytes, exactly enough for that command. If the rest does
    // not fit, the 1-byte stop is tried next. A command of fixed length tries once.
    for (int32_t payload : {0, 1}) {
        const int32_t length = shape->payload >= 0 ? shape->payload : payload;
        if (left >= 2 + length && SplitActions(at + 2 + length, left - 2 - length, actions - 1,
                                               lengths + 1)) {
            *lengths = length;
            return true;
        }
        if (shape->payload >= 0)
            break;
    }
    return false;
}

const char* StateName(int32_t state) {
    switch (state) {
        case VIBROLINK_STATE_CONNECTED:
            return "connected";
        case VIBROLINK_STATE_GONE:
            return "gone";
        case VIBROLINK_STATE_BACK:
            return "back";
        case VIBROLINK_STATE_STOPPED:
            return "stopped";
        default:
            return "other";
    }
}

const char* ReplyKindName(int32_t kind) {
    static const char* const kNames[] = {"other",      "acknowledge", "firmware",
                                         "segments",   "battery",     "self_test",
                                         "refusal",    "belt_change", "controller_error"};
    // Kinds outside the table's range come out as "other".
    return kind >= 0 && kind <= DROVO_REPLY_KIND_CONTROLLER_ERROR ? kNames[kind] : "other";
}

void AppendReply(std::string& out, const uint8_t* bytes, int32_t length) {
    DrovoReply reply;
    // A reply that does not decode is written as JSON null.
    if (DecodeReply(bytes, length, &reply) != 0) {
        out += "null";
        return;
    }
    AppendF(out, "{\"type\":%d,\"kind\":\"%s\",\"checksum_ok\":%s,\"command\":%d", reply.type,
            ReplyKindName(reply.kind), reply.checksumOk ? "true" : "false", reply.command);
    switch (reply.kind) {
        case DROVO_REPLY_KIND_FIRMWARE:
            AppendF(out, ",\"firmware\":[%d,%d]", reply.firmwareMajor, reply.firmwareMinor);
            break;
        case DROVO_REPLY_KIND_SEGMENTS:
            out += ",\"segment_last\":[";
            for (int32_t i = 0; i < reply.segmentCount; ++i)
                AppendF(out, i ? ",%d" : "%d", reply.segmentLast[i]);
            out += ']';
            break;
        case DROVO_REPLY_KIND_BATTERY:
        case DROVO_REPLY_KIND_SELF_TEST:
            AppendF(out, ",\"value\":%d", reply.value);
            break;
        case DROVO_REPLY_KIND_REFUSAL:
        case DROVO_REPLY_KIND_BELT_CHANGE:
            AppendF(out, ",\"reason\":%d", reply.reason);
            break;
        default:
            break;
    }
    out += '}';
}

// Built at first use; IDs 0 through 64 give 65 recorders, one per slot.
std::array<Recorder, 65>& Recorders() {
    static std::array<Recorder, 65> recorders;
    return recorders;
}

}  // namespace

bool AppendPacketCommands(std::string& out, const uint8_t* bytes, int32_t length) {
    if (!bytes || length < DROVO_WIRE_PACKET_FRAMING_BYTES || bytes[0] != DROVO_WIRE_START_BYTE)
        return false;
    // Byte 2 holds the action count; bytes 3 and 4 hold the payload length, low byte first.
    const int32_t actions = bytes[2];
    const int32_t payload = bytes[3] | (bytes[4] << 8);
    // Every action needs at least its code and delay, so more than payload/2 actions cannot fit.
    if (payload + DROVO_WIRE_PACKET_FRAMING_BYTES != length || actions > payload / 2)
        return false;
    std::vector<int32_t> lengths(static_cast<size_t>(actions));
    const uint8_t* at = bytes + DROVO_WIRE_PACKET_HEADER_BYTES;
    if (!SplitActions(at, payload, actions, lengths.data()))
        return false;
    out += '[';
    for (int32_t i = 0; i < actions; ++i) {
        // SplitActions already checked each code, so shape is not null here.
        const CommandShape* shape = ShapeOf(at[0]);
        AppendF(out, "%s{\"command\":%d,\"name\":\"%s\",\"delay\":%d", i ? "," : "", at[0],
                shape->name, at[1]);
        if (shape->tactorIndex >= 0)
            AppendF(out, ",\"tactor\":%d", at[2 + shape->tactorIndex]);
        out += ",\"payload\":\"";
        AppendHex(out, at + 2, lengths[static_cast<size_t>(i)]);
        out += "\"}";
        at += 2 + lengths[static_cast<size_t>(i)];
    }
    out += ']';
    return true;
}

Recorder* RecorderOf(int32_t deviceId) {
    // IDs outside 0 to 64 have no recorder.
    if (deviceId < 0 || deviceId > 64)
        return nullptr;
    return &Recorders()[static_cast<size_t>(deviceId)];
}

Recorder* ActiveRecorder(int32_t deviceId) {
    Recorder* recorder = RecorderOf(deviceId);
    return recorder && recorder->On() ? recorder : nullptr;
}

Recorder::~Recorder() {
    Stop();
}

bool Recorder::Start(int32_t deviceId, const char* path, const std::string& portName) {
    std::lock_guard<std::mutex> control(m_control);
    if (m_file)
        return false;
    // The "e" flag is glibc's close-on-exec; failing to open leaves the recorder off.
    FILE* file = fopen(path, "we");
    if (!file)
        return false;
    m_file = file;
    m_deviceId = deviceId;
    m_droppedWritten = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The ring is allocated on the first Start only and kept across restarts.
        if (m_slots.empty())
            m_slots.resize(kQueueSlots);
        m_head = m_count = 0;
        m_dropped = 0;
        m_stopAsked = false;
    }
    const TimelineStamp now = TimelineStamp::Now();
    m_line.clear();
    AppendF(m_line,
            "{\"event\":\"start\",\"format\":1,\"device\":%d,\"monotonic_ns\":%" PRId64
            ",\"realtime_ns\":%" PRId64 ",\"port\":\"",
            deviceId, now.monotonicNs, now.realtimeNs);
    // Quotes and backslashes are escaped and control characters below 0x20 dropped, so the port
    // name cannot break the JSON line.
    for (char c : portName) {
        if (c == '"' || c == '\\')
            m_line += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            m_line += c;
    }
    m_line += "\"}\n";
    fputs(m_line.c_str(), m_file);
    m_writer = std::thread(&Recorder::Run, this);
    // Turned on last, after the file and thread exist, so no event is queued before the writer can
    // take it.
    m_on.store(true, std::memory_order_release);
    return true;
}

bool Recorder::Stop() {
    std::lock_guard<std::mutex> control(m_control);
    if (!m_file)
        return false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Cleared under m_lock, so no Claim adds an event after the writer is told to stop; later
        // notes are neither queued nor counted as dropped.
        m_on.store(false, std::memory_order_relaxed);
        m_stopAsked = true;
    }
    m_wake.notify_all();
    // The writer drains every queued event before it exits, so the end line is the file's last.
    m_writer.join();
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        dropped = m_dropped;
    }
    const TimelineStamp now = TimelineStamp::Now();
    m_line.clear();
    AppendF(m_line,
            "{\"event\":\"end\",\"device\":%d,\"monotonic_ns\":%" PRId64 ",\"realtime_ns\":%" PRId64
            ",\"dropped\":%" PRIu64 "}\n",
            m_deviceId, now.monotonicNs, now.realtimeNs, dropped);
    fputs(m_line.c_str(), m_file);
    fclose(m_file);
    m_file = nullptr;
    return true;
}

uint64_t Recorder::Dropped() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_dropped;
}

Recorder::Event* Recorder::Claim() {
    if (!m_on.load(std::memory_order_relaxed))
        return nullptr;
    // A full ring drops the new event and counts it; queued events are kept.
    if (m_count == m_slots.size()) {
        ++m_dropped;
        return nullptr;
    }
    // Slots from m_head through m_head + m_count - 1, modulo the ring's size, are occupied; the
    // next one is free.
    Event* event = &m_slots[(m_head + m_count) % m_slots.size()];
    ++m_count;
    return event;
}

void Recorder::NotePacket(Kind kind, const uint8_t* bytes, int32_t length) {
    // Clamped to 0 through kMaxRecordedBytes, so a negative length records no bytes.
    length = std::max(0, std::min(length, kMaxRecordedBytes));
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Event* event = Claim();
        if (!event)
            return;
        // Stamped under the lock, so that the file's order is the order of the stamps.
        const TimelineStamp now = TimelineStamp::Now();
        event->kind = kind;
        event->monotonicNs = now.monotonicNs;
        event->realtimeNs = now.realtimeNs;
        event->bytes.assign(bytes, bytes + length);
    }
    m_wake.notify_one();
}

void Recorder::NoteState(int32_t state, int32_t reason) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Event* event = Claim();
        if (!event)
            return;
        const TimelineStamp now = TimelineStamp::Now();
        event->kind = Kind::State;
        event->monotonicNs = now.monotonicNs;
        event->realtimeNs = now.realtimeNs;
        event->state = state;
        event->reason = reason;
        // Cleared so that a slot that held a packet does not carry its bytes into a state line.
        event->bytes.clear();
    }
    m_wake.notify_one();
}

void Recorder::Run() {
    std::vector<Event> batch;
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_count > 0 || m_stopAsked; });
        // The wait also wakes on a stop request, but the loop leaves only once the queue is empty,
        // so events queued before Stop are written.
        if (m_count == 0)
            break;
        // Swap the queued events out so that the lock is not held while formatting.
        const size_t taken = m_count;
        batch.resize(taken);
        for (size_t i = 0; i < taken; ++i)
            std::swap(batch[i], m_slots[(m_head + i) % m_slots.size()]);
        m_head = (m_head + taken) % m_slots.size();
        m_count = 0;
        const uint64_t dropped = m_dropped;
        hold.unlock();
        for (const Event& event : batch)
            WriteLine(event);
        // m_droppedWritten is touched only by this thread while it runs, so it is read without the
        // lock.
        if (dropped != m_droppedWritten) {
            m_droppedWritten = dropped;
            m_line.clear();
            AppendF(m_line, "{\"event\":\"dropped\",\"device\":%d,\"dropped\":%" PRIu64 "}\n",
                    m_deviceId, dropped);
            fputs(m_line.c_str(), m_file);
        }
        fflush(m_file);
        hold.lock();
        // Give the buffers back to the ring's free slots so that their capacity is reused.
        for (size_t i = 0; i < taken && m_count < m_slots.size() - i; ++i)
            std::swap(batch[i], m_slots[(m_head + m_count + i) % m_slots.size()]);
    }
}

void Recorder::WriteLine(const Event& event) {
    m_line.clear();
    // Indexed by Kind's value, so Out, In and State must number 0, 1 and 2 in that order.
    static const char* const kKinds[] = {"out", "in", "state"};
    AppendF(m_line,
            "{\"event\":\"%s\",\"device\":%d,\"monotonic_ns\":%" PRId64 ",\"realtime_ns\":%" PRId64,
            kKinds[static_cast<int>(event.kind)], m_deviceId, event.monotonicNs, event.realtimeNs);
    const int32_t length = static_cast<int32_t>(event.bytes.size());
    switch (event.kind) {
        case Kind::Out:
            m_line += ",\"bytes\":\"";
            AppendHex(m_line, event.bytes.data(), length);
            m_line += "\",\"commands\":";
            // A packet whose framing or actions do not check out is written with commands null;
            // its bytes are still in hex.
            if (!AppendPacketCommands(m_line, event.bytes.data(), length))
                m_line += "null";
            break;
        case Kind::In:
            m_line += ",\"bytes\":\"";
            AppendHex(m_line, event.bytes.data(), length);
            m_line += "\",\"reply\":";
            AppendReply(m_line, event.bytes.data(), length);
            break;
        case Kind::State:
            AppendF(m_line, ",\"state\":\"%s\",\"reason\":%d", StateName(event.state),
                    event.reason);
            break;
    }
    m_line += "}\n";
    fputs(m_line.c_str(), m_file);
}
