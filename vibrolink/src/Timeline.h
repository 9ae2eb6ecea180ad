// The timeline of a device's actions: each accepted action's sequence number, and the ring of
// events (queued, written, acknowledged, refused, dropped, replaced) a client drains.
//
// Threads: client threads push "queued" (and "dropped" for a full list, "replaced") while they
// hold the device's m_Lock; the device's write turn pushes the rest. The ring's own mutex is a
// leaf: it is held only to copy events in or out, never while anything else is locked by it, and
// never across a wait other than the reader's own condition-variable wait. A device with no ring
// (the timeline never turned on) pays one atomic load per push point; a ring turned off pays one
// more relaxed load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Action.h"
#include "Vibrolink.h"  // DrovoTimelineEvent and the DROVO_EVENT_* kinds

// What a device keeps of an action beside the record itself, so that events can name the
// action after the record has been framed and released.
// Left uninitialised by default on purpose: batches keep arrays of them on the stack.
struct ActionTag {
    uint64_t sequence;
    uint8_t command;
    uint8_t tactor;
    uint8_t single;  // queued by a single command: latest wins may replace it
};

// Both clocks at one instant, in nanoseconds.
struct TimelineStamp {
    int64_t monotonicNs = 0;
    int64_t realtimeNs = 0;
    static TimelineStamp Now();
};

// CLOCK_MONOTONIC in nanoseconds: the clock of start times.
int64_t MonotonicNowNs();

// The next count sequence numbers, shared by every device of the process, so that a number
// names one action even across a reconnect under the same ID. Never 0.
uint64_t TakeSequenceNumbers(int32_t count);

// The tag of an action: its command code and the tactor it addresses (0 for none or all).
ActionTag TagOf(const Action* action, uint64_t sequence);

// True when later replaces earlier under the latest-wins policy: the same kind of state command
// (pulse, gain, frequency, signal source, ramp of the same quantity, tactor type, all states)
// for the same tactor. Waits, stops, queries and recordings never replace one another.
bool SameKindSameTactor(const Action* earlier, const Action* later);

class TimelineRing {
  public:
    // Turns the ring on with room for capacity events (capacity > 0), dropping any events held,
    // or off (0), which drops them too. The overflow count restarts with each change.
    void Configure(int32_t capacity);
    bool On() const { return m_on.load(std::memory_order_relaxed); }

    // Appends one event per tag, all with the same kind and stamp. A full ring keeps its oldest
    // events and counts the new ones as lost: a push never waits for the reader.
    void Push(int32_t deviceId, int32_t kind, const TimelineStamp& stamp, const ActionTag* tags,
              int32_t count);
    // Moves up to max of the oldest events to out and answers how many. With timeoutMs above 0
    // and nothing held, waits up to that long for an event first.
    int32_t Drain(DrovoTimelineEvent* out, int32_t max, int32_t timeoutMs);
    // Events lost to a full ring since the ring was last configured.
    uint64_t Lost() const;

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_pushed;         // with m_lock: an event was appended
    std::vector<DrovoTimelineEvent> m_slots;  // m_lock
    size_t m_head = 0;                        // m_lock; index of the oldest event
    size_t m_count = 0;                       // m_lock
    uint64_t m_lost = 0;                      // m_lock
    int32_t m_waiters = 0;                    // m_lock; readers inside Drain's wait
    std::atomic<bool> m_on{false};
};

// What GetLastSequence answers: the numbers the calling thread's last call that handed actions
// to a device was given, per device ID. Client threads only; each keeps its own record.
void NoteLastSequence(int32_t deviceId, uint64_t first, int32_t count);
bool LastSequence(int32_t deviceId, uint64_t* first, int32_t* count);
