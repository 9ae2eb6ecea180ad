// The timeline of every command against the simulated controller (in this process, on a
// pseudo-terminal), with the floors measured in the same run:
//   - the "written" stamp against the controller's own receipt of the packet (the moment its
//     read returned), p50 and p99 of the difference, pulses sent one at a time after idle gaps
//     of 0.2-1.5 ms;
//   - the cost of the event stream: actions per second streamed with the timeline on (and a
//     thread draining it every 5 ms) against the same stream with it off, the floor;
//   - scheduled start: single-pulse blocks given a start time 5-20 ms ahead, the controller's
//     receipt minus the start time, p50 and p99;
//   - latest wins: a client that sends the gain of 16 tactors as frames at twice the rate the
//     wire takes them (the rate measured first, in the same run, as the floor), on a controller
//     that answers each packet after 5 ms; the lag from a frame's due time to the write of its
//     values, in packets, with the policy on and off.
// Prints markdown table rows.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DrovoLog.h"
#include "SimController.h"
#include "Vibrolink.h"

namespace {

using drovo_sim::SimController;

constexpr int kRuns = 5;
constexpr int kStampSamples = 400;
constexpr int kScheduleSamples = 100;
constexpr int kStreamActions = 200000;
constexpr int kTactors = 16;
constexpr int kReplyDelayMs = 5;
constexpr double kLagSeconds = 2.0;
// Firmware whose lists hold 64 actions: a packet carries about four frames of 16 tactors.
constexpr uint8_t kShortListFirmware = 0x13;

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::vector<DrovoTimelineEvent> DrainAll(int32_t id) {
    std::vector<DrovoTimelineEvent> all;
    std::vector<DrovoTimelineEvent> chunk(4096);
    int32_t got;
    while ((got = ReadTimeline(id, chunk.data(), 4096, 0)) > 0)
        all.insert(all.end(), chunk.begin(), chunk.begin() + got);
    return all;
}

int32_t ConnectTo(SimController& sim) {
    const int32_t id = Connect(sim.PortName().c_str(), 1, nullptr);
    if (id >= 0)
        WaitDeviceIdle(id, 5000);
    return id;
}

// Receipt minus written stamp, in microseconds, for each pulse.
std::vector<double> StampErrors() {
    SimController sim;
    const int32_t id = ConnectTo(sim);
    if (id < 0)
        return {};
    SetTimeline(id, 1 << 16);
    const size_t skip = sim.PacketCount();
    std::mt19937 random(25);
    std::uniform_int_distribution<int> gapMicros(200, 1500);
    std::vector<uint64_t> sequences;
    for (int i = 0; i < kStampSamples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gapMicros(random)));
        Pulse(id, 1 + i % 8, 10, 0);
        uint64_t first = 0;
        int32_t count = 0;
        GetLastSequence(id, &first, &count);
        sequences.push_back(first);
        WaitDeviceIdle(id, 5000);
    }
    std::unordered_map<uint64_t, int64_t> written;
    for (const DrovoTimelineEvent& event : DrainAll(id))
        if (event.kind == DROVO_EVENT_WRITTEN)
            written[event.sequence] = event.monotonicNs;
    const auto packets = sim.Packets();
    std::vector<double> errors;
    for (size_t i = 0; i < sequences.size() && skip + i < packets.size(); ++i) {
        const auto at = written.find(sequences[i]);
        if (at != written.end())
            errors.push_back((packets[skip + i].receivedMonotonicNs - at->second) / 1000.0);
    }
    Close(id);
    return errors;
}

// Receipt minus requested start, in microseconds, for single-pulse blocks given a start time
// 5-20 ms ahead.
std::vector<double> ScheduleErrors() {
    SimController sim;
    const int32_t id = ConnectTo(sim);
    if (id < 0)
        return {};
    std::mt19937 random(26);
    std::uniform_int_distribution<int> aheadMicros(5000, 20000);
    std::vector<double> errors;
    const DrovoCommand pulse = {DROVO_QUEUED_PULSE, 1, 10, 0, 0, 0, 0};
    for (int i = 0; i < kScheduleSamples; ++i) {
        const size_t before = sim.PacketCount();
        const int64_t start = MonotonicNs() + aheadMicros(random) * 1000LL;
        if (QueueCommandsAt(id, &pulse, 1, start) != 1 || WaitDeviceIdle(id, 5000) != 0)
            break;
        const auto packets = sim.Packets();
        if (packets.size() > before)
            errors.push_back((packets[before].receivedMonotonicNs - start) / 1000.0);
    }
    Close(id);
    return errors;
}

// Actions per second streamed through QueueCommands, with the timeline on (drained by a
// thread of its own) or off.
double StreamRate(bool timeline) {
    SimController sim;
    sim.SetKeepPackets(false);
    const int32_t id = ConnectTo(sim);
    if (id < 0)
        return 0;
    std::atomic<bool> done{false};
    std::thread drainer;
    if (timeline) {
        SetTimeline(id, 1 << 16);
        drainer = std::thread([&] {
            // As a client that files the events away every few milliseconds: it rarely waits
            // in the kit, so the device seldom has a reader to wake.
            std::vector<DrovoTimelineEvent> chunk(4096);
            while (!done) {
                if (ReadTimeline(id, chunk.data(), 4096, 10) < 4096)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::vector<DrovoCommand> commands;
    for (int i = 0; i < kStreamActions; ++i)
        commands.push_back({DROVO_QUEUED_PULSE, 1 + i % 8, 10, 0, 0, 0, 0});
    const int64_t start = MonotonicNs();
    int32_t sent = 0;
    while (sent < kStreamActions) {
        if (WaitForActionCapacity(id, 1, 5000) < 0)
            break;
        const int32_t taken = QueueCommands(id, commands.data() + sent, kStreamActions - sent);
        if (taken < 0)
            break;
        sent += taken;
    }
    WaitDeviceIdle(id, 5000);
    const double seconds = (MonotonicNs() - start) / 1e9;
    done = true;
    if (drainer.joinable())
        drainer.join();
    Close(id);
    return sent / seconds;
}

struct Lag {
    double framesPerSecond = 0;  // frames the wire took per second
    double p50Packets = 0, p99Packets = 0, maxPackets = 0;
    double firstTenthPackets = 0, lastTenthPackets = 0;  // mean lag of the first and last frames
    uint64_t replaced = 0;
};

// Sends frames (the gain of every tactor) at framesPerSecond, or as fast as the wire takes them
// (0), for kLagSeconds; answers how late each frame's values reached the wire, in packets.
Lag FrameLag(double framesPerSecond, bool latestWins) {
    Lag lag;
    SimController sim;
    sim.SetFirmware(kShortListFirmware, 0x01);
    sim.SetKeepPackets(false);
    const int32_t id = ConnectTo(sim);
    if (id < 0)
        return lag;
    sim.SetReplyDelay(std::chrono::milliseconds(kReplyDelayMs),
                      std::chrono::milliseconds(kReplyDelayMs));
    SetTimeline(id, 1 << 20);
    SetLatestWins(id, latestWins ? 1 : 0);
    std::unordered_map<uint64_t, int64_t> dueBySequence;
    std::vector<int64_t> dueTimes;
    const int64_t start = MonotonicNs();
    const int64_t end = start + static_cast<int64_t>(kLagSeconds * 1e9);
    for (int64_t frame = 0;; ++frame) {
        const int64_t due =
            framesPerSecond > 0 ? start + static_cast<int64_t>(frame * 1e9 / framesPerSecond)
                                : MonotonicNs();
        if (due >= end)
            break;
        while (MonotonicNs() < due) {
        }
        for (int32_t tactor = 1; tactor <= kTactors; ++tactor) {
            // A client that must not lose a frame waits for room; with latest wins there is
            // always room, as each tactor holds one queued gain at most.
            if (GetActionCapacity(id) < 1 && WaitForActionCapacity(id, 1, 5000) < 0)
                break;
            ChangeGain(id, tactor, 1 + static_cast<int32_t>(frame % 250), 0);
            uint64_t sequence = 0;
            int32_t count = 0;
            GetLastSequence(id, &sequence, &count);
            dueBySequence[sequence] = due;
        }
        dueTimes.push_back(due);
        if (MonotonicNs() >= end + static_cast<int64_t>(kLagSeconds * 1e9))
            break;  // a client this far behind has shown what it shows
    }
    WaitDeviceIdle(id, 10000);
    const int64_t finished = MonotonicNs();
    DrovoDeviceStats stats{};
    GetDeviceStats(id, &stats);
    GetDeviceActionsReplaced(id, &lag.replaced);
    const double packetNs = (finished - start) / std::max<double>(1, stats.packetsWritten);
    std::vector<double> lags;
    std::unordered_map<int64_t, double> worstByFrame;
    for (const DrovoTimelineEvent& event : DrainAll(id)) {
        if (event.kind != DROVO_EVENT_WRITTEN)
            continue;
        const auto due = dueBySequence.find(event.sequence);
        if (due == dueBySequence.end())
            continue;
        const double packets = (event.monotonicNs - due->second) / packetNs;
        lags.push_back(packets);
        double& worst = worstByFrame[due->second];
        worst = std::max(worst, packets);
    }
    std::vector<double> byFrame;
    for (int64_t due : dueTimes) {
        const auto found = worstByFrame.find(due);
        if (found != worstByFrame.end())
            byFrame.push_back(found->second);
    }
    const size_t tenth = std::max<size_t>(1, byFrame.size() / 10);
    double first = 0, last = 0;
    for (size_t i = 0; i < tenth && i < byFrame.size(); ++i) {
        first += byFrame[i];
        last += byFrame[byFrame.size() - 1 - i];
    }
    lag.firstTenthPackets = first / tenth;
    lag.lastTenthPackets = last / tenth;
    lag.p50Packets = Percentile(lags, 0.5);
    lag.p99Packets = Percentile(lags, 0.99);
    lag.maxPackets = lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end());
    lag.framesPerSecond = dueTimes.size() / ((finished - start) / 1e9);
    Close(id);
    return lag;
}

}  // namespace

int main() {
    if (InitializeTI() != 0) {
        std::fprintf(stderr, "InitializeTI failed: %d\n", GetLastDrovoError());
        return 1;
    }
    SetDrovoLogOutput(DROVO_LOG_SILENT);
    std::vector<double> p50, p99, on, off, late50, late99;
    for (int run = 0; run < kRuns; ++run) {
        const std::vector<double> errors = StampErrors();
        std::vector<double> magnitudes;
        for (double e : errors)
            magnitudes.push_back(e < 0 ? -e : e);
        p50.push_back(Percentile(magnitudes, 0.5));
        p99.push_back(Percentile(magnitudes, 0.99));
        const std::vector<double> late = ScheduleErrors();
        late50.push_back(Percentile(late, 0.5));
        late99.push_back(Percentile(late, 0.99));
        // In turns, so that neither side always runs first on a warming machine.
        if (run % 2 == 0) {
            off.push_back(StreamRate(false));
            on.push_back(StreamRate(true));
        } else {
            on.push_back(StreamRate(true));
            off.push_back(StreamRate(false));
        }
    }
    // The wire's own rate for frames, then twice that, with and without the policy.
    const Lag wire = FrameLag(0, false);
    const double twice = 2 * wire.framesPerSecond;
    const Lag without = FrameLag(twice, false);
    const Lag with = FrameLag(twice, true);
    ShutdownTI();
    std::printf("| \"written\" stamp vs the controller's receipt, \\|difference\\| p50 | %.1f µs | "
                "| | |\n",
                Median(p50));
    std::printf("| same, p99 | %.1f µs | | | ≤ 100 µs |\n", Median(p99));
    std::printf("| scheduled start (QueueCommandsAt) → controller's receipt, p50 | %.1f µs | | "
                "| |\n",
                Median(late50));
    std::printf("| same, p99 | %.1f µs | | | |\n", Median(late99));
    std::printf("| actions per second streamed, timeline on (drained) | %.0f k/s | off: %.0f k/s "
                "| %.3f | ≥ 0.95 |\n",
                Median(on) / 1000, Median(off) / 1000, Median(on) / Median(off));
    std::printf("| frames of %d gains the wire takes (reply after %d ms) | %.0f /s | | | |\n",
                kTactors, kReplyDelayMs, wire.framesPerSecond);
    std::printf("| lag at 2× that rate, latest wins on: p50 / p99 / max | %.2f / %.2f / %.2f "
                "packets | first / last tenth of frames %.2f / %.2f | %llu replaced | ≤ 2 "
                "packets |\n",
                with.p50Packets, with.p99Packets, with.maxPackets, with.firstTenthPackets,
                with.lastTenthPackets, static_cast<unsigned long long>(with.replaced));
    std::printf("| same, latest wins off: p50 / p99 / max | %.2f / %.2f / %.2f packets | first / "
                "last tenth of frames %.2f / %.2f | grows | |\n",
                without.p50Packets, without.p99Packets, without.maxPackets,
                without.firstTenthPackets, without.lastTenthPackets);
    return 0;
}
