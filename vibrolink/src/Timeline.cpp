/*
 * Stamps device actions with process-wide sequence numbers and both clocks, and keeps a bounded
 * ring of timeline events. A push point turns each action into an ActionTag through TagOf, and
 * Push copies one event per tag into the ring under its mutex. Drain copies the oldest events out
 * and may first wait on the condition variable. SameKindSameTactor decides which queued action a
 * new one replaces, and a thread-local map keeps each thread's last sequence numbers per device.
 */
#include "Timeline.h"

#include <time.h>

#include <chrono>
#include <unordered_map>
#include <utility>

#include "DrovoWire.h"

namespace {

std::atomic<uint64_t> g_nextSequence{1};

// Folds the timespec into one count: tv_sec 3 and tv_nsec 250 give 3000000250.
int64_t ClockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The payload byte that names the tactor, or -1 for a command that addresses none.
int32_t TactorByte(uint8_t command) {
    switch (command) {
        case DROVO_COMMAND_PULSE:
        case DROVO_COMMAND_SET_GAIN:
        case DROVO_COMMAND_SET_FREQUENCY:
        case DROVO_COMMAND_SET_SIGNAL_SOURCE:
        case DROVO_COMMAND_SET_TACTOR_TYPE:
            return 0;
        case DROVO_COMMAND_RAMP:
            return 1;
        default:
            return -1;
    }
}

}  // namespace

int64_t MonotonicNowNs() {
    return ClockNs(CLOCK_MONOTONIC);
}

TimelineStamp TimelineStamp::Now() {
    return {ClockNs(CLOCK_MONOTONIC), ClockNs(CLOCK_REALTIME)};
}

// fetch_add answers the value before adding, so the caller owns the block starting there: with the
// counter at 10 and count 3, this returns 10, the caller uses 10 to 12, and the next caller starts
// at 13.
uint64_t TakeSequenceNumbers(int32_t count) {
    return g_nextSequence.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
}

// tactor and single stay 0 from the value-initialised tag when the command names no tactor or the
// payload is too short: a ramp of length 1 has tactor index 1, which is not below 1.
ActionTag TagOf(const Action* action, uint64_t sequence) {
    ActionTag tag{};
    tag.sequence = sequence;
    tag.command = action->command;
    const int32_t at = TactorByte(action->command);
    if (at >= 0 && action->data && at < action->length)
        tag.tactor = action->data[at];
    return tag;
}

bool SameKindSameTactor(const Action* earlier, const Action* later) {
    if (earlier->command != later->command || !earlier->data || !later->data)
        return false;
    switch (later->command) {
        case DROVO_COMMAND_TACTOR_STATES:
            return true;
        case DROVO_COMMAND_RAMP:
            // Byte 0 tells a gain ramp from a frequency ramp; byte 1 is the tactor.
            return earlier->data[0] == later->data[0] && earlier->data[1] == later->data[1];
        // Only commands whose tactor is byte 0 can match here; a command TactorByte answers -1 for
        // never replaces another.
        default:
            return TactorByte(later->command) == 0 && earlier->data[0] == later->data[0];
    }
}

void TimelineRing::Configure(int32_t capacity) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A capacity of 0 or below leaves no slots, and shrink_to_fit hands back the memory of a
    // larger earlier ring.
    m_slots.assign(capacity > 0 ? static_cast<size_t>(capacity) : 0, DrovoTimelineEvent{});
    m_slots.shrink_to_fit();
    m_head = 0;
    m_count = 0;
    m_lost = 0;
    m_on.store(capacity > 0, std::memory_order_relaxed);
}

void TimelineRing::Push(int32_t deviceId, int32_t kind, const TimelineStamp& stamp,
                        const ActionTag* tags, int32_t count) {
    bool wake;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        const size_t size = m_slots.size();
        const bool wasEmpty = m_count == 0;
        // The slot after the newest event, wrapped once: size 4, head 3 and count 2 give 5, then
        // 1.
        size_t tail = m_head + m_count;
        if (tail >= size)
            tail -= size;
        for (int32_t i = 0; i < count; ++i) {
            // Room for 1 with count 3 writes one event and adds 2 to m_lost; a ring of size 0
            // loses every event.
            if (m_count == size) {
                m_lost += static_cast<uint64_t>(count - i);
                break;
            }
            DrovoTimelineEvent& event = m_slots[tail];
            tail = tail + 1 == size ? 0 : tail + 1;
            ++m_count;
            event.sequence = tags[i].sequence;
            event.monotonicNs = stamp.monotonicNs;
            event.realtimeNs = stamp.realtimeNs;
            event.deviceId = deviceId;
            event.kind = kind;
            event.command = tags[i].command;
            event.tactor = tags[i].tactor;
        }
        // Only a reader that waits costs the pusher a wake-up, and it waits only on an empty ring.
        wake = m_waiters > 0 && wasEmpty && m_count > 0;
    }
    // Notified after the lock is released, so a woken reader does not block at once on m_lock.
    if (wake)
        m_pushed.notify_all();
}

int32_t TimelineRing::Drain(DrovoTimelineEvent* out, int32_t max, int32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    // timeoutMs 0 never waits, and the predicate sends spurious wake-ups back to waiting until the
    // time runs out.
    if (m_count == 0 && timeoutMs > 0) {
        ++m_waiters;
        m_pushed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_count > 0; });
        --m_waiters;
    }
    int32_t taken = 0;
    while (taken < max && m_count > 0) {
        out[taken++] = m_slots[m_head];
        m_head = (m_head + 1) % m_slots.size();
        --m_count;
    }
    return taken;
}

uint64_t TimelineRing::Lost() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lost;
}

namespace {

// A thread that feeds many devices keeps one small entry per device ID it used.
thread_local std::unordered_map<int32_t, std::pair<uint64_t, int32_t>> t_lastSequence;

}  // namespace

// Overwrites the device's entry, so only the thread's latest call is kept.
void NoteLastSequence(int32_t deviceId, uint64_t first, int32_t count) {
    t_lastSequence[deviceId] = {first, count};
}

// False for a device ID this thread never recorded, even when another thread did.
bool LastSequence(int32_t deviceId, uint64_t* first, int32_t* count) {
    const auto found = t_lastSequence.find(deviceId);
    if (found == t_lastSequence.end())
        return false;
    *first = found->second.first;
    *count = found->second.second;
    return true;
}
