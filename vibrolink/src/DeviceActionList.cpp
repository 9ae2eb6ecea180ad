#include <algorithm>
#include <cstring>

#include "ActionRecord.h"
#include "DebugPrint.h"
#include "Device.h"
#include "DrovoErrorCodes.h"

namespace {

void LogAddToList(int32_t line) {
    DebugPrint("[TI:D] ERROR %s %s %i\n", "Device::AddToList", "Device", line);
}

}  // namespace

int32_t Device::GetMaxActions() const {
    switch (m_iFirmwareMajor) {
        case 0x05:
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x15:
        case 0x17:
        case 0x22:
            return 192;
        case 0x18:
        case 0x19:
        case 0x20:
        case 0x21:
            return -1;
        default:
            return 64;
    }
}

int32_t Device::ListBound() const {
    return std::min(GetMaxActions(), kActionListSlots);
}

int32_t Device::GetMaxCapacity() const {
    return std::max(0, ListBound() - 1);
}

int32_t Device::GetActionCapacity() const {
    return std::max(0, GetMaxCapacity() - m_iActionCount.load());
}

bool Device::IsIdle() const {
    return m_iActionCount == 0 && m_iAwaitingResponse == 0 && m_bBatchInFlight == 0 &&
           m_iLateReplies == 0;
}

int32_t Device::AddToList(Action* action) {
    bool wasEmpty = false;
    const int32_t result = AddOne(action, &wasEmpty, nullptr, false);
    if (wasEmpty)
        Wake();
    return result;
}

int32_t Device::QueueCommand(Action* action, uint64_t* sequence) {
    bool wasEmpty = false;
    const int32_t result = AddOne(action, &wasEmpty, sequence, true);
    // While a packet awaits its answer the thread looks at the list again as soon as the answer
    // is in (or the silence is called), so waking it now would only cost a spare turn of its loop.
    if (wasEmpty && !SendNowIfIdle() && m_iAwaitingResponse.load() == 0)
        Wake();
    return result;
}

int32_t Device::AddOne(Action* action, bool* wasEmpty, uint64_t* sequence, bool single) {
    if (!action) {
        m_iLastError = DROVO_BAD_PARAMETER;
        return -1;
    }
    // The bound is tested under the lock, so concurrent callers cannot push the list past it;
    // the number is taken under it too, so the list holds its actions in number order.
    std::lock_guard<std::mutex> lock(m_Lock);
    ActionTag tag = TagOf(action, TakeSequenceNumbers(1));
    tag.single = single ? 1 : 0;
    if (sequence)
        *sequence = tag.sequence;
    TimelineRing* ring = ActiveTimeline();
    if (single && m_bLatestWins.load() != 0)
        ReplaceSameKind(action, ring);
    if (!(m_iActionCount + 1 < ListBound())) {
        if (ring)
            ring->Push(m_iGivenId, DROVO_EVENT_DROPPED, TimelineStamp::Now(), &tag, 1);
        LogAddToList(1460);
        m_Stats.CountDroppedListFull(1);
        m_iLastError = DROVO_LIST_FULL;
        m_iUntoldListFull += 1;
        Wake();
        return -1;
    }
    m_pActions[m_iActionCount] = action;
    m_QueuedAtNs[m_iActionCount] = SteadyNowNs();
    m_NotBeforeNs[m_iActionCount] = 0;
    m_Tags[m_iActionCount] = tag;
    if (ring)
        ring->Push(m_iGivenId, DROVO_EVENT_QUEUED, TimelineStamp::Now(), &tag, 1);
    if (++m_iActionCount < 0) {
        LogAddToList(1471);
        m_iLastError = DROVO_INTERNAL_ERROR;
    }
    m_Stats.CountQueued(1);
    *wasEmpty = m_iActionCount == 1;
    return 0;
}

int32_t Device::AddToList(Action* const* actions, int32_t count, uint64_t* firstSequence,
                          int64_t notBeforeNs, int32_t* taken) {
    if (count < 0) {
        LogAddToList(1499);
        m_iLastError = DROVO_INTERNAL_ERROR;
        return -1;
    }
    if (count > 0 &&
        (!actions || std::find(actions, actions + count, nullptr) != actions + count)) {
        m_iLastError = DROVO_BAD_PARAMETER;
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    if (taken) {
        count = std::max(0, std::min(count, ListBound() - 1 - m_iActionCount));
        *taken = count;
    }
    const uint64_t first = TakeSequenceNumbers(count);
    if (firstSequence)
        *firstSequence = first;
    TimelineRing* ring = ActiveTimeline();
    const bool fits = static_cast<int64_t>(m_iActionCount) + count < ListBound();
    if (!fits) {
        if (ring) {
            const TimelineStamp now = TimelineStamp::Now();
            for (int32_t i = 0; i < count; ++i) {
                const ActionTag tag = TagOf(actions[i], first + static_cast<uint64_t>(i));
                ring->Push(m_iGivenId, DROVO_EVENT_DROPPED, now, &tag, 1);
            }
        }
        LogAddToList(1491);
        m_Stats.CountDroppedListFull(count);
        m_iLastError = DROVO_LIST_FULL;
        m_iUntoldListFull += count;
        Wake();
        return -1;
    }
    const bool wasEmpty = m_iActionCount == 0;
    for (int32_t i = 0; i < count; ++i)
        m_Tags[m_iActionCount + i] = TagOf(actions[i], first + static_cast<uint64_t>(i));
    if (ring)
        ring->Push(m_iGivenId, DROVO_EVENT_QUEUED, TimelineStamp::Now(), m_Tags + m_iActionCount, count);
    std::copy(actions, actions + count, m_pActions + m_iActionCount);
    std::fill(m_QueuedAtNs + m_iActionCount, m_QueuedAtNs + m_iActionCount + count,
              SteadyNowNs());
    std::fill(m_NotBeforeNs + m_iActionCount, m_NotBeforeNs + m_iActionCount + count, 0);
    if (count > 0 && notBeforeNs > 0) {
        m_NotBeforeNs[m_iActionCount] = notBeforeNs;
        ++m_iHeld;
    }
    m_iActionCount += count;
    if (m_iActionCount < 0) {
        LogAddToList(1507);
        m_iLastError = DROVO_INTERNAL_ERROR;
    }
    m_Stats.CountQueued(count);
    if (wasEmpty && count > 0)
        Wake();
    return 0;
}

void Device::ClearActionList() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_iAwaitingResponse = 0;
    m_iUntoldUnsent += m_iActionCount;
    DropQueuedLocked();
    device_progress::Notify();
}

void Device::DropQueuedLocked() {
    const int32_t dropped = m_iActionCount;
    // The packet in flight is given up on with the list: no reply will be taken for it now.
    if (TimelineRing* ring = ActiveTimeline()) {
        const TimelineStamp now = TimelineStamp::Now();
        EndInFlight(DROVO_EVENT_DROPPED, now);
        ring->Push(m_iGivenId, DROVO_EVENT_DROPPED, now, m_Tags, m_iActionCount);
    }
    m_iInFlight = 0;
    m_iHeld = 0;
    for (int32_t i = 0; i < m_iActionCount; ++i)
        ReleaseAction(m_pActions[i]);
    std::fill(std::begin(m_pActions), std::end(m_pActions), nullptr);
    m_iActionCount = 0;
    // Counted after the list is empty: a client that reads the drop in the stats (which take no
    // device lock) then finds the room it freed.
    m_Stats.CountDroppedUnsent(dropped);
}

void Device::ReplaceSameKind(const Action* later, TimelineRing* ring) {
    int32_t kept = 0;
    int32_t replaced = 0;
    ActionTag gone[kActionListSlots];
    for (int32_t i = 0; i < m_iActionCount; ++i) {
        Action* earlier = m_pActions[i];
        // Blocks and plays are timed sequences: only single commands replace one another.
        if (earlier && m_Tags[i].single && SameKindSameTactor(earlier, later)) {
            gone[replaced++] = m_Tags[i];
            ReleaseAction(earlier);
            continue;
        }
        m_pActions[kept] = earlier;
        m_NotBeforeNs[kept] = m_NotBeforeNs[i];
        m_QueuedAtNs[kept] = m_QueuedAtNs[i];
        m_Tags[kept++] = m_Tags[i];
    }
    if (replaced == 0)
        return;
    std::fill(m_pActions + kept, m_pActions + m_iActionCount, nullptr);
    m_iActionCount = kept;
    m_Stats.CountReplaced(replaced);
    if (ring)
        ring->Push(m_iGivenId, DROVO_EVENT_REPLACED, TimelineStamp::Now(), gone, replaced);
}

TimelineRing* Device::ActiveTimeline() const {
    TimelineRing* ring = m_pTimeline.load(std::memory_order_acquire);
    return ring && ring->On() ? ring : nullptr;
}

void Device::SetTimeline(int32_t capacity) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_TimelineOwner) {
        if (capacity <= 0)
            return;
        m_TimelineOwner = std::make_shared<TimelineRing>();
        m_pTimeline.store(m_TimelineOwner.get(), std::memory_order_release);
    }
    m_TimelineOwner->Configure(capacity);
}

std::shared_ptr<TimelineRing> Device::Timeline() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_TimelineOwner;
}

void Device::ContinueTimelineOf(const Device& earlier) {
    std::shared_ptr<TimelineRing> ring = earlier.Timeline();
    m_bLatestWins.store(earlier.m_bLatestWins.load());
    std::lock_guard<std::mutex> lock(m_Lock);
    m_TimelineOwner = std::move(ring);
    m_pTimeline.store(m_TimelineOwner.get(), std::memory_order_release);
}

void Device::NoteBatchOutcome(int32_t result, const ActionTag* tags, int32_t count) {
    TimelineRing* ring = ActiveTimeline();
    if (!ring) {
        m_iInFlight = 0;
        return;
    }
    if (result < 0) {
        ring->Push(m_iGivenId, DROVO_EVENT_DROPPED, TimelineStamp::Now(), tags, count);
        return;
    }
    // A packet still in flight was left unanswered (the device moved on without its reply).
    EndInFlight(DROVO_EVENT_DROPPED, m_WriteReturned);
    ring->Push(m_iGivenId, DROVO_EVENT_WRITTEN, m_WriteReturned, tags, count);
    std::copy(tags, tags + count, m_InFlight);
    m_iInFlight = count;
}

void Device::EndInFlight(int32_t kind, const TimelineStamp& stamp) {
    if (m_iInFlight == 0)
        return;
    if (TimelineRing* ring = ActiveTimeline())
        ring->Push(m_iGivenId, kind, stamp, m_InFlight, m_iInFlight);
    m_iInFlight = 0;
}

void Device::ReportDroppedActions() {
    const int32_t listFull = m_iUntoldListFull.exchange(0);
    const int32_t unsent = m_iUntoldUnsent.exchange(0);
    if (listFull == 0 && unsent == 0)
        return;
    if (DroppedActionsCallback callback = m_pDroppedActionsCallback)
        callback(m_ID, listFull, unsent);
}

void Device::TakeNextBatch(Action** batch, int32_t* count, int64_t* queuedAtNs,
                           ActionTag* tags) {
    const int32_t queued = m_iActionCount;
    if (queued <= 0)
        return;
    if (std::find(m_pActions, m_pActions + queued, nullptr) != m_pActions + queued) {
        *count = 0;
        return;
    }
    // A controller without action lists still gets its whole list as one batch (which
    // CreateActionList refuses); the batch array has room for every slot.
    const int32_t limit = GetMaxActions() > 0 ? GetMaxActions() : kActionListSlots;
    const uint32_t timeFactor = m_pActions[0]->timeFactor;
    const bool uniform = std::all_of(m_pActions, m_pActions + queued, [timeFactor](Action* a) {
        return a->timeFactor == timeFactor && !a->standalone;
    });
    int32_t taken = 0;
    int32_t kept = 0;
    int32_t payloadBytes = 0;
    // A block held for its start time stays, and everything behind it, until that time.
    const int64_t now = m_iHeld > 0 ? MonotonicNowNs() : 0;
    bool held = false;
    bool standaloneMet = false;
    // Once an action would make the packet pass kMaxPacketBytes, it and every later action of
    // the same kind wait for the next batch, so the controller still gets them in order.
    bool packetFull = false;
    for (int32_t i = 0; i < queued; ++i) {
        Action* action = m_pActions[i];
        bool take;
        if (uniform) {
            take = taken < limit;
        } else if (!action->standalone && !standaloneMet) {
            take = action->timeFactor == timeFactor && taken < limit;
        } else {
            take = taken == 0;
            standaloneMet = true;
        }
        held = held || m_NotBeforeNs[i] > now;
        if (held)
            take = false;
        if (take && taken > 0 &&
            (packetFull || payloadBytes + PackagedActionSize(action) > kMaxPacketPayloadBytes)) {
            packetFull = true;
            take = false;
        }
        if (take) {
            if (queuedAtNs)
                queuedAtNs[taken] = m_QueuedAtNs[i];
            if (tags)
                tags[taken] = m_Tags[i];
            if (m_NotBeforeNs[i] > 0)
                --m_iHeld;
            batch[taken++] = action;
            payloadBytes += PackagedActionSize(action);
        } else {
            m_QueuedAtNs[kept] = m_QueuedAtNs[i];
            m_NotBeforeNs[kept] = m_NotBeforeNs[i];
            m_Tags[kept] = m_Tags[i];
            m_pActions[kept++] = action;
        }
    }
    std::fill(m_pActions + kept, m_pActions + queued, nullptr);
    m_iActionCount = kept;
    *count = taken;
}

int64_t Device::FirstActionDueNs() const {
    if (m_iHeld.load() == 0)
        return 0;
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_iActionCount > 0 ? m_NotBeforeNs[0] : 0;
}

bool Device::NextBatchDue() {
    const int64_t due = FirstActionDueNs();
    if (due == 0)
        return true;
    const int64_t left = due - MonotonicNowNs();
    if (left > kScheduleSpinNs)
        return false;
    // The wake-up came early on purpose (poll counts whole milliseconds): the rest is waited
    // out here, so the packet leaves within microseconds of its start time.
    while (MonotonicNowNs() < due) {
    }
    return true;
}
