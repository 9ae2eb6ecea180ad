/*
 * Keeps per-device counters and two latency histograms behind one mutex, and runs a process-wide
 * generation count with a condition variable that waiters sleep on. Each counting method takes the
 * lock and bumps one field. Latencies arrive in nanoseconds and are cut to clamped microseconds
 * before a LatencyHistogram files them in a bucket. Snapshot copies the counters and works out
 * p50, p99 and max from both histograms under that same lock. Progress waiters read Generation,
 * test their own condition, then call WaitForChange; Notify bumps the count and wakes them all.
 */
#include "DeviceStats.h"

#include <algorithm>
#include <condition_variable>

namespace {

std::mutex g_progressLock;
uint64_t g_generation = 0;  // g_progressLock

// A device thread released from its own callback may still announce progress while the process
// runs its exit handlers, so the condition variable is never destroyed.
std::condition_variable& ProgressChanged() {
    static auto* changed = new std::condition_variable;
    return *changed;
}

// Truncates to whole microseconds and clamps, so a negative difference such as -5000 ns gives 0,
// 1999 ns gives 1, and anything above about 71 minutes saturates at UINT32_MAX.
uint32_t ToMicros(int64_t nanos) {
    return static_cast<uint32_t>(std::clamp<int64_t>(nanos / 1000, 0, UINT32_MAX));
}

}  // namespace

// Below 64 each value has its own bucket; above, the top six bits are kept, giving 32 buckets per
// power of two. For example, 100 has top 6 and shift 1, and 100 >> 1 = 50, so the bucket is 64 + 0
// + 18 = 82. UINT32_MAX reaches 64 + 25*32 + 31 = 895, which is inside kBuckets.
int LatencyHistogram::Bucket(uint32_t micros) {
    if (micros < 64)
        return static_cast<int>(micros);
    const int top = 31 - __builtin_clz(micros);  // 6 and up
    const int shift = top - 5;
    return 64 + (top - 6) * 32 + static_cast<int>((micros >> shift) - 32);
}

// Inverse of Bucket for a bucket's smallest value: 82 gives top 6 and sub 50, and 50 << 1 = 100,
// so bucket 82 holds 100 and 101.
uint32_t LatencyHistogram::LowerBound(int bucket) {
    if (bucket < 64)
        return static_cast<uint32_t>(bucket);
    const int top = (bucket - 64) / 32 + 6;
    const uint32_t sub = static_cast<uint32_t>((bucket - 64) % 32 + 32);
    return sub << (top - 5);
}

// No locking of its own; DeviceStats calls it only while holding m_lock.
void LatencyHistogram::Add(uint32_t micros) {
    ++m_counts[Bucket(micros)];
    ++m_total;
    m_max = std::max(m_max, micros);
}

void LatencyHistogram::Reset() {
    std::fill(std::begin(m_counts), std::end(m_counts), 0);
    m_total = 0;
    m_max = 0;
}

// Rank is fraction times total, rounded and at least 1; the walk returns the first bucket whose
// running count reaches it. With 200 samples, 0.99 gives 198.5, truncated to rank 198.
uint32_t LatencyHistogram::Percentile(double fraction) const {
    if (m_total == 0)
        return 0;
    const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(fraction * m_total + 0.5));
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += m_counts[i];
        if (seen >= rank)
            return std::min(LowerBound(i), m_max);
    }
    // Reached only when the rank exceeds the total, as with a fraction above 1.
    return m_max;
}

void DeviceStats::CountQueued(int32_t actions) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_counts.commandsQueued += static_cast<uint64_t>(actions);
}

void DeviceStats::CountWritten() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_counts.packetsWritten;
}

void DeviceStats::CountAcknowledgement() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_counts.acknowledgements;
}

void DeviceStats::CountRefusal() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_counts.refusals;
}

void DeviceStats::CountResend() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_counts.resends;
}

void DeviceStats::CountActionsResent(int32_t actions) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_actionsResent += static_cast<uint64_t>(actions);
}

void DeviceStats::CountReplaced(int32_t actions) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_actionsReplaced += static_cast<uint64_t>(actions);
}

void DeviceStats::CountDroppedListFull(int32_t actions) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_counts.actionsDroppedListFull += static_cast<uint64_t>(actions);
}

void DeviceStats::CountDroppedUnsent(int32_t actions) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_counts.actionsDroppedUnsent += static_cast<uint64_t>(actions);
}

// queuedAtNs must hold count entries; a queue time later than writtenNs is recorded as 0.
void DeviceStats::AddQueuedToWritten(int64_t writtenNs, const int64_t* queuedAtNs, int32_t count) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (int32_t i = 0; i < count; ++i)
        m_queuedToWritten.Add(ToMicros(writtenNs - queuedAtNs[i]));
}

void DeviceStats::AddWrittenToAnswer(int64_t nanos) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_writtenToAnswer.Add(ToMicros(nanos));
}

// Counters and histograms are cleared under one lock, so Snapshot never sees a half-reset state.
void DeviceStats::Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_counts = DrovoDeviceStats{};
    m_actionsResent = 0;
    m_actionsReplaced = 0;
    m_queuedToWritten.Reset();
    m_writtenToAnswer.Reset();
}

// The earlier device's lock is released before this one's is taken, so the two locks are never
// held together; its latency histograms are not copied.
void DeviceStats::Carry(const DeviceStats& earlier) {
    DrovoDeviceStats before;
    uint64_t resent;
    uint64_t replaced;
    {
        std::lock_guard<std::mutex> hold(earlier.m_lock);
        before = earlier.m_counts;
        resent = earlier.m_actionsResent;
        replaced = earlier.m_actionsReplaced;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_counts.commandsQueued += before.commandsQueued;
    m_counts.packetsWritten += before.packetsWritten;
    m_counts.acknowledgements += before.acknowledgements;
    m_counts.refusals += before.refusals;
    m_counts.resends += before.resends;
    m_counts.actionsDroppedListFull += before.actionsDroppedListFull;
    m_counts.actionsDroppedUnsent += before.actionsDroppedUnsent;
    m_actionsResent += resent;
    m_actionsReplaced += replaced;
}

// Four percentile walks of up to 928 buckets each run while the lock is held.
DrovoDeviceStats DeviceStats::Snapshot() const {
    std::lock_guard<std::mutex> hold(m_lock);
    DrovoDeviceStats stats = m_counts;
    stats.queuedToWrittenP50Us = m_queuedToWritten.Percentile(0.50);
    stats.queuedToWrittenP99Us = m_queuedToWritten.Percentile(0.99);
    stats.queuedToWrittenMaxUs = m_queuedToWritten.Max();
    stats.writtenToAckP50Us = m_writtenToAnswer.Percentile(0.50);
    stats.writtenToAckP99Us = m_writtenToAnswer.Percentile(0.99);
    stats.writtenToAckMaxUs = m_writtenToAnswer.Max();
    return stats;
}

uint64_t DeviceStats::ActionsResent() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_actionsResent;
}

uint64_t DeviceStats::ActionsReplaced() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_actionsReplaced;
}

// The +1 keeps the result from being 0, so callers can use 0 to mean no time recorded, as
// WaitForWork does with m_iQuietSinceNs.
int64_t SteadyNowNs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + 1;
}

namespace device_progress {

uint64_t Generation() {
    std::lock_guard<std::mutex> hold(g_progressLock);
    return g_generation;
}

// The notify runs after the lock is released; waiters re-check the generation under the lock, so
// no bump is missed.
void Notify() {
    {
        std::lock_guard<std::mutex> hold(g_progressLock);
        ++g_generation;
    }
    ProgressChanged().notify_all();
}

// The predicate form returns true at once if the generation already moved past seen before the
// call, and it ignores spurious wakeups.
bool WaitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(g_progressLock);
    return ProgressChanged().wait_until(hold, deadline, [seen] { return g_generation != seen; });
}

}  // namespace device_progress
