// The load: as many devices as the kit allows, each on its own simulated controller, and a
// million commands from several client threads.
//
//   drovo_load [COMMANDS] [THREADS] [DEVICES] [IN_FLIGHT]   (defaults 1000000, 4, 64 and 150)
//
// Each client thread owns a share of the devices and sends pulses to them in turn, keeping
// no more than a device's list can hold in flight (a pulse queued on a full list is dropped by
// design; this program measures the kit, not that limit). Every pulse must reach the wire
// exactly once; the report gives the actions per second from the first command to the
// last action on the wire, and per device the latency from the client's call to the arrival
// of the action at the controller (p50, p99, worst), with the spread of the devices' p99.
// A pulse that does not arrive must at least be counted as dropped by its device's telemetry
// (the report says which); exit status 1 when any pulse does not arrive, arrives twice, or a
// device does not connect.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimController.h"
#include "StressSupport.h"
#include "Vibrolink.h"

using drovo_sim::SimController;
using drovo_sim::SimPacket;
using namespace stress;

namespace {

// The Hapset manager registers at most 64 controllers, and Connect refuses (402009, closing it
// again) a device it cannot register, so 64 is the most a client can drive.
constexpr int kMostDevices = 64;
// Pulses a client keeps in flight per device (queued, or sent and not yet at the controller) by
// default: below what the device's list takes, which is one batch (191 actions on this
// firmware). The latency from call to wire is mostly the wait behind the pulses before it, so a
// smaller window shows what a client that sends less ahead sees.
constexpr uint64_t kInFlight = 150;

struct Lane {
    std::unique_ptr<SimController> sim;
    int32_t id = -1;
    uint64_t quota = 0;                   // pulses this device gets
    std::vector<int64_t> queuedAt;        // steady-clock ns of each pulse's call, by sequence
    std::vector<int64_t> arrivedAt;       // and of its arrival at the controller
    std::atomic<uint64_t> sent{0};        // written by the owning client thread
    std::atomic<uint64_t> arrived{0};     // written by the controller's worker
    std::atomic<uint64_t> extra{0};       // pulses beyond the quota: duplicates
    std::atomic<uint64_t> dropped{0};     // discarded unsent by the device, as its telemetry says
};

// Takes the device's own count of the actions it dropped: on a full list, or unsent after it
// gave up on a reply.
void RefreshDropped(Lane& lane) {
    DrovoDeviceStats stats{};
    if (GetDeviceStats(lane.id, &stats) == 0)
        lane.dropped = stats.actionsDroppedListFull + stats.actionsDroppedUnsent;
}

// User and system time of the whole process so far.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t commands = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int devices = argc > 3 ? std::atoi(argv[3]) : kMostDevices;
    const uint64_t inFlight = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : kInFlight;
    if (commands == 0 || devices < 1 || devices > kMostDevices || threads < 1 ||
        threads > devices || inFlight < 1 || inFlight > kInFlight) {
        std::fprintf(stderr,
                     "usage: %s [COMMANDS] [THREADS 1-DEVICES] [DEVICES 1-64] [IN_FLIGHT 1-150]\n",
                     argv[0]);
        return 2;
    }
    Report report;
    // The kit's diagnostic lines would cost more than the work measured here.
    SetDrovoLogOutput(DROVO_LOG_SILENT);
    bool ok = true;
    if (InitializeTI() != 0) {
        report.Line("load: FAIL InitializeTI");
        return 1;
    }
    std::vector<std::unique_ptr<Lane>> lanes;
    int connectRetries = 0;
    for (int i = 0; i < devices; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->quota = commands / devices + (static_cast<uint64_t>(i) < commands % devices);
        lane->queuedAt.resize(lane->quota);
        lane->arrivedAt.resize(lane->quota);
        lane->sim = std::make_unique<SimController>();
        lane->sim->SetKeepPackets(false);
        Lane* owner = lane.get();
        lane->sim->SetPacketObserver([owner](const SimPacket& packet) {
            for (const auto& action : packet.actions) {
                if (action.command != 0x11)
                    continue;
                uint64_t index = owner->arrived.load();
                if (index < owner->quota) {
                    owner->arrivedAt[index] = NowNs();
                    owner->arrived = index + 1;
                } else {
                    ++owner->extra;
                }
            }
        });
        // A controller that answers late on a loaded machine fails the connect; try again.
        for (int attempt = 0; attempt < 3 && lane->id < 0; ++attempt) {
            lane->id = Connect(lane->sim->PortName().c_str(), 1, nullptr);
            if (lane->id < 0 && GetLastDrovoError() == 402009)
                break;
            connectRetries += lane->id < 0;
        }
        if (lane->id < 0) {
            report.Line("load: FAIL device %d did not connect (last error %d)", i,
                        GetLastDrovoError());
            ok = false;
        }
        lanes.push_back(std::move(lane));
    }
    if (!ok)
        return 1;
    report.Line("load: %d devices connected (%d connects tried again), %llu pulses from %d client "
                "threads, at most %llu in flight per device",
                devices, connectRetries, static_cast<unsigned long long>(commands), threads,
                static_cast<unsigned long long>(inFlight));

    std::atomic<uint64_t> refused{0};
    // A device that drops its queued actions (its resend policy clears the list after a
    // refusal or a silence) never lets its window drain; after this long without any pulse
    // arriving anywhere the clients stop and the report counts what was lost.
    std::atomic<bool> abandon{false};
    const double cpuAtStart = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            std::vector<Lane*> mine;
            for (int i = t; i < devices; i += threads)
                mine.push_back(lanes[i].get());
            bool busy = true;
            while (busy && !abandon) {
                busy = false;
                bool queuedAny = false;
                for (Lane* lane : mine) {
                    uint64_t next = lane->sent.load();
                    if (next >= lane->quota)
                        continue;
                    busy = true;
                    if (next - lane->arrived.load() - lane->dropped.load() >= inFlight) {
                        // Actions the device dropped will never arrive; they leave the window.
                        RefreshDropped(*lane);
                        continue;
                    }
                    lane->queuedAt[next] = NowNs();
                    if (Pulse(lane->id, 1 + next % 16, 10, 0) != 0) {
                        ++refused;
                        continue;
                    }
                    lane->sent = next + 1;
                    queuedAny = true;
                }
                // Every window is full: give the devices and controllers the processor rather
                // than spinning through the scheduler (on two cores a spinning client starves
                // them past their silence threshold).
                if (busy && !queuedAny)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    std::thread watchdog([&] {
        uint64_t last = 0;
        Clock::time_point moved = Clock::now();
        while (!abandon) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint64_t sent = 0, arrived = 0;
            for (auto& lane : lanes) {
                sent += lane->sent;
                arrived += lane->arrived;
            }
            if (sent == commands && arrived == commands)
                return;
            if (arrived != last) {
                last = arrived;
                moved = Clock::now();
            } else if (SecondsSince(moved) > 10) {
                abandon = true;
            }
        }
    });
    for (std::thread& client : clients)
        client.join();
    const double queueSeconds = SecondsSince(start);
    // Refreshes each lane's count of actions its device discarded unsent and answers how many
    // pulses are accounted for: at the controller, or counted as dropped by the telemetry.
    auto accountedFor = [&] {
        uint64_t total = 0;
        for (auto& lane : lanes) {
            RefreshDropped(*lane);
            total += lane->arrived + lane->dropped;
        }
        return total;
    };
    // Everything queued must arrive; a minute is far more than any backlog needs.
    for (int waited = 0; waited < 60000 && !abandon; ++waited) {
        if (accountedFor() >= commands)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool stalled = abandon.exchange(true);
    watchdog.join();
    accountedFor();
    if (stalled) {
        for (int i = 0; i < devices; ++i) {
            Lane& lane = *lanes[i];
            if (lane.sent == lane.arrived + lane.dropped)
                continue;
            DrovoDeviceStats stats{};
            GetDeviceStats(lane.id, &stats);
            report.Line("load: device %d stalled: %llu pulses called, %llu arrived, %llu dropped; "
                        "list takes %d more; %llu packets written, %llu acknowledged, controller "
                        "got %zu packets",
                        i, static_cast<unsigned long long>(lane.sent.load()),
                        static_cast<unsigned long long>(lane.arrived.load()),
                        static_cast<unsigned long long>(lane.dropped.load()),
                        GetActionCapacity(lane.id),
                        static_cast<unsigned long long>(stats.packetsWritten),
                        static_cast<unsigned long long>(stats.acknowledgements),
                        lane.sim->PacketCount());
        }
    }
    int64_t lastArrival = 0;
    uint64_t arrived = 0, extra = 0;
    for (auto& lane : lanes) {
        arrived += lane->arrived;
        extra += lane->extra;
        for (uint64_t i = 0; i < lane->arrived; ++i)
            lastArrival = std::max(lastArrival, lane->arrivedAt[i]);
    }
    const double seconds =
        static_cast<double>(lastArrival - start.time_since_epoch().count()) / 1e9;
    const double cpuSeconds = ProcessCpuSeconds() - cpuAtStart;

    std::vector<double> allUs, p99s;
    double worstP99 = 0;
    int worstDevice = -1;
    for (int i = 0; i < devices; ++i) {
        Lane& lane = *lanes[i];
        std::vector<double> us;
        us.reserve(lane.arrived);
        for (uint64_t k = 0; k < lane.arrived; ++k)
            us.push_back(static_cast<double>(lane.arrivedAt[k] - lane.queuedAt[k]) / 1000.0);
        allUs.insert(allUs.end(), us.begin(), us.end());
        double p99 = Percentile(us, 0.99);
        p99s.push_back(p99);
        if (p99 > worstP99) {
            worstP99 = p99;
            worstDevice = i;
        }
    }
    uint64_t dropped = 0;
    for (auto& lane : lanes)
        dropped += lane->dropped;
    const uint64_t unaccounted = commands > arrived + dropped ? commands - arrived - dropped : 0;
    report.Line("load: %llu of %llu pulses reached the wire, %llu dropped by their device and "
                "counted in its telemetry, %llu unaccounted for, %llu duplicates, %llu refused "
                "calls",
                static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(commands),
                static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(unaccounted),
                static_cast<unsigned long long>(extra), static_cast<unsigned long long>(refused));
    report.Line("load: %.2f s to queue, %.2f s until the last arrival: %.0f actions/s", queueSeconds,
                seconds, static_cast<double>(arrived) / seconds);
    // The simulated controllers run in this process too, so this is the kit and its peers.
    report.Line("load: %.2f s of processor time, %.1f ms per 1,000 actions (controllers included)",
                cpuSeconds, arrived > 0 ? cpuSeconds * 1e6 / static_cast<double>(arrived) : 0.0);
    report.Line("load: latency call to controller, all devices: p50 %.0f us, p99 %.0f us, "
                "worst %.0f us",
                Percentile(allUs, 0.5), Percentile(allUs, 0.99), Percentile(allUs, 1.0));
    report.Line("load: per-device p99: best %.0f us, median %.0f us, worst %.0f us (device %d)",
                Percentile(p99s, 0.0), Percentile(p99s, 0.5), worstP99, worstDevice);

    // The kit's own telemetry: queued to written and written to acknowledged, per device.
    std::vector<double> queuedP99, ackP99;
    uint64_t queued = 0, resends = 0, refusals = 0;
    for (auto& lane : lanes) {
        DrovoDeviceStats stats{};
        if (GetDeviceStats(lane->id, &stats) == 0) {
            queued += stats.commandsQueued;
            resends += stats.resends;
            refusals += stats.refusals;
            queuedP99.push_back(stats.queuedToWrittenP99Us);
            ackP99.push_back(stats.writtenToAckP99Us);
        }
    }
    report.Line("load: device telemetry: %llu actions queued, %llu resends, %llu refusals; p99 "
                "queued to written per device median %.0f us, worst %.0f us; p99 written to "
                "acknowledged median %.0f us, worst %.0f us",
                static_cast<unsigned long long>(queued), static_cast<unsigned long long>(resends),
                static_cast<unsigned long long>(refusals), Percentile(queuedP99, 0.5),
                Percentile(queuedP99, 1.0), Percentile(ackP99, 0.5), Percentile(ackP99, 1.0));
    for (auto& lane : lanes)
        Close(lane->id);
    ShutdownTI();
    if (arrived != commands || extra != 0) {
        report.Line(unaccounted == 0 && extra == 0
                        ? "load: FAIL actions dropped (each counted by its device's telemetry)"
                        : "load: FAIL actions lost or duplicated");
        return 1;
    }
    report.Line("load: PASS");
    return 0;
}
