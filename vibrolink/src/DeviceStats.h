// Per-device counters and latency distributions for GetDeviceStats, and the process-wide
// progress signal that the waiting exports (WaitForActionCapacity, WaitDeviceIdle) sleep on.
//
// Threads: DeviceStats is written by client threads (queued actions) and by the device's own
// thread (everything else) and read by any thread; one small mutex guards it, never held while
// anything else is locked or any callback runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "Vibrolink.h"  // DrovoDeviceStats

// Latencies in microseconds in buckets of at most 1/32 of their value (exact below 64 us), so
// percentiles since connect or since the last reset cost a fixed 7 KB and no allocation.
class LatencyHistogram {
  public:
    void Add(uint32_t micros);
    void Reset();
    // The smallest recorded value that at least `fraction` of the samples do not exceed, given
    // as its bucket's lower bound; 0 when empty.
    uint32_t Percentile(double fraction) const;
    uint32_t Max() const { return m_max; }

  private:
    static constexpr int kBuckets = 27 * 32 + 64;
    static int Bucket(uint32_t micros);
    static uint32_t LowerBound(int bucket);
    uint64_t m_counts[kBuckets] = {};
    uint64_t m_total = 0;
    uint32_t m_max = 0;
};

class DeviceStats {
  public:
    void CountQueued(int32_t actions);
    void CountWritten();
    void CountAcknowledgement();
    void CountRefusal();
    void CountResend();
    void CountActionsResent(int32_t actions);
    void CountReplaced(int32_t actions);
    void CountDroppedListFull(int32_t actions);
    void CountDroppedUnsent(int32_t actions);
    // Each of count actions queued at queuedAtNs[i] and written at writtenNs; one lock for all.
    void AddQueuedToWritten(int64_t writtenNs, const int64_t* queuedAtNs, int32_t count);
    void AddWrittenToAnswer(int64_t nanos);
    void Reset();
    // Adds the counters of earlier (a device this one replaces under the same ID); the
    // latencies start afresh.
    void Carry(const DeviceStats& earlier);
    DrovoDeviceStats Snapshot() const;
    uint64_t ActionsResent() const;
    uint64_t ActionsReplaced() const;

  private:
    mutable std::mutex m_lock;
    DrovoDeviceStats m_counts{};  // counters only; the latency fields are filled by Snapshot
    uint64_t m_actionsResent = 0;  // apart from m_counts: DrovoDeviceStats cannot grow
    uint64_t m_actionsReplaced = 0;  // likewise
    LatencyHistogram m_queuedToWritten;
    LatencyHistogram m_writtenToAnswer;
};

// Steady-clock nanoseconds; never 0.
int64_t SteadyNowNs();

// A process-wide generation count that devices bump whenever their list shrinks, a reply is
// processed or they stop. Waiters note the generation, test their condition, then sleep until it
// changes or the deadline passes.
namespace device_progress {
uint64_t Generation();
void Notify();
// Returns false when the deadline passed without a change.
bool WaitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline);
}  // namespace device_progress
