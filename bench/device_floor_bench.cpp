// The device path against the machine's floor, measured in the same run: Pulse call to packet
// readable at the controller's end of a pseudo-terminal (p50, p99) beside a one-way pty write
// and read between two threads, both right after the last answer (hot) and after an idle gap of
// 0.2-1.5 ms (random, the same gaps on both sides), as a stimulus in an experiment arrives;
// actions per second streamed to one acknowledging controller beside 63-action packets each
// acknowledged over a pty, with the controller reporting the firmware of 192-action lists and
// that of 64-action lists (equal packets on both sides); an idle connected device's CPU and
// printed lines. Each figure is the median of five runs. Prints markdown table rows.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SimPacket.h"
#include "Vibrolink.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
constexpr int kLatencySamples = 400;
constexpr int kStreamActions = 20000;
constexpr int kFloorPackets = 2000;
constexpr int kActionsPerFloorPacket = 63;
// Firmware majors the controller reports: lists of 192 actions, and of 64 like the floor's.
constexpr uint8_t kLongListFirmware = 0x22;
constexpr uint8_t kShortListFirmware = 0x13;

// The idle gaps before each latency sample: none (hot), or 0.2-1.5 ms from a fixed seed, so
// that the kit and the floor wait the same gaps.
std::vector<int> Gaps(bool idle) {
    std::vector<int> gaps(kLatencySamples, 0);
    if (idle) {
        std::mt19937 random(24);
        std::uniform_int_distribution<int> micros(200, 1500);
        for (int& gap : gaps)
            gap = micros(random);
    }
    return gaps;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void MakeRaw(int fd) {
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
}

void WriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t put = write(fd, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<size_t>(put);
        } else {
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 100);
        }
    }
}

// A controller on the far end of a pty that blocks until bytes come (no periodic wake-up),
// notes when each whole packet became readable, and answers it at once.
class PtyController {
  public:
    explicit PtyController(uint8_t firmwareMajor) : m_firmwareMajor(firmwareMajor) {
        int terminal = -1;
        char name[256] = {};
        openpty(&m_master, &terminal, name, nullptr, nullptr);
        MakeRaw(terminal);
        m_terminal = terminal;  // kept open so the controller's end never sees a hang-up
        m_name = name;
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_stop = eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { Run(); });
    }
    ~PtyController() {
        const uint64_t one = 1;
        ssize_t put = write(m_stop, &one, sizeof one);
        (void)put;
        m_thread.join();
        close(m_master);
        close(m_terminal);
        close(m_stop);
    }
    const std::string& Name() const { return m_name; }
    // Time (ns) the last packet was seen whole; packets seen so far.
    int64_t LastPacketNs() const { return m_lastPacketNs.load(); }
    uint64_t Packets() const { return m_packets.load(); }

  private:
    void Run() {
        std::vector<uint8_t> pending;
        uint8_t chunk[4096];
        for (;;) {
            pollfd waits[2] = {{m_master, POLLIN, 0}, {m_stop, POLLIN, 0}};
            poll(waits, 2, -1);
            if (waits[1].revents)
                return;
            ssize_t got = read(m_master, chunk, sizeof chunk);
            if (got <= 0)
                continue;
            pending.insert(pending.end(), chunk, chunk + got);
            while (pending.size() >= 5) {
                const size_t total = 5 + (pending[3] | pending[4] << 8) + 1;
                if (pending.size() < total)
                    break;
                m_lastPacketNs = NowNs();
                const uint8_t command = pending[5];
                std::vector<uint8_t> reply;
                if (command == 0x42)
                    reply = drovo_sim::reply::Firmware(m_firmwareMajor, 0x05);
                else if (command == 0x45)
                    reply = drovo_sim::reply::Segments({8});
                else
                    reply = drovo_sim::reply::Acknowledge(command);
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(total));
                ++m_packets;
                WriteAll(m_master, reply.data(), reply.size());
            }
        }
    }

    const uint8_t m_firmwareMajor;
    int m_master = -1;
    int m_terminal = -1;
    int m_stop = -1;
    std::string m_name;
    std::atomic<int64_t> m_lastPacketNs{0};
    std::atomic<uint64_t> m_packets{0};
    std::thread m_thread;
};

// Points standard output at a pipe while it lives; Lines() counts what was printed.
class LineCounter {
  public:
    LineCounter() {
        fflush(stdout);
        m_saved = dup(1);
        if (pipe(m_pipe) == 0) {
            fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
            dup2(m_pipe[1], 1);
        }
    }
    int Lines() {
        fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
        close(m_pipe[1]);
        int lines = 0;
        char buffer[4096];
        ssize_t got;
        while ((got = read(m_pipe[0], buffer, sizeof buffer)) > 0)
            lines += static_cast<int>(std::count(buffer, buffer + got, '\n'));
        close(m_pipe[0]);
        return lines;
    }

  private:
    int m_saved = -1;
    int m_pipe[2] = {-1, -1};
};

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Latency {
    double p50Us;
    double p99Us;
};

Latency KitLatency(int32_t id, const PtyController& controller, bool idle) {
    const std::vector<int> gaps = Gaps(idle);
    std::vector<double> samples;
    for (int i = 0; i < kLatencySamples; ++i) {
        WaitDeviceIdle(id, 5000);
        if (gaps[i] > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(gaps[i]));
        const uint64_t before = controller.Packets();
        const int64_t start = NowNs();
        Pulse(id, 1 + i % 8, 100, 0);
        while (controller.Packets() == before)
            std::this_thread::yield();
        samples.push_back((controller.LastPacketNs() - start) / 1000.0);
    }
    return {Percentile(samples, 0.50), Percentile(samples, 0.99)};
}

// One-way pty write to read between two threads, a pulse packet's size at a time.
Latency FloorLatency(bool idle) {
    const std::vector<int> gaps = Gaps(idle);
    int master = -1;
    int terminal = -1;
    openpty(&master, &terminal, nullptr, nullptr, nullptr);
    MakeRaw(terminal);
    std::atomic<int64_t> sentNs{0};
    // The writer waits on the count, never on the vector, which the reader may be growing.
    std::atomic<int> taken{0};
    std::vector<double> samples;
    samples.reserve(kLatencySamples);
    std::thread reader([&] {
        uint8_t buffer[64];
        for (int i = 0; i < kLatencySamples; ++i) {
            size_t got = 0;
            while (got < 10) {
                pollfd in{master, POLLIN, 0};
                poll(&in, 1, -1);
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0)
                    got += static_cast<size_t>(n);
            }
            samples.push_back((NowNs() - sentNs.load()) / 1000.0);
            taken.store(i + 1, std::memory_order_release);
        }
    });
    const uint8_t packet[10] = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
    for (int i = 0; i < kLatencySamples; ++i) {
        if (gaps[i] > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(gaps[i]));
        sentNs = NowNs();
        WriteAll(terminal, packet, sizeof packet);
        while (taken.load(std::memory_order_acquire) == i)
            std::this_thread::yield();
    }
    reader.join();
    close(master);
    close(terminal);
    return {Percentile(samples, 0.50), Percentile(samples, 0.99)};
}

double KitActionsPerSecond(int32_t id) {
    WaitDeviceIdle(id, 5000);
    const int64_t start = NowNs();
    for (int i = 0; i < kStreamActions; ++i) {
        if (GetActionCapacity(id) < 1)
            WaitForActionCapacity(id, 1, 5000);
        Pulse(id, 1 + i % 8, 100, 0);
    }
    WaitDeviceIdle(id, 10000);
    return kStreamActions / ((NowNs() - start) / 1e9);
}

// 63-action packets written whole, each answered by a 6-byte acknowledgement before the next.
double FloorActionsPerSecond() {
    int master = -1;
    int terminal = -1;
    openpty(&master, &terminal, nullptr, nullptr, nullptr);
    MakeRaw(terminal);
    const size_t packetBytes = 5 + kActionsPerFloorPacket * 4 + 1;
    std::thread controller([&] {
        std::vector<uint8_t> buffer(4096);
        const std::vector<uint8_t> ack = drovo_sim::reply::Acknowledge(0x11);
        for (int p = 0; p < kFloorPackets; ++p) {
            size_t got = 0;
            while (got < packetBytes) {
                pollfd in{master, POLLIN, 0};
                poll(&in, 1, -1);
                ssize_t n = read(master, buffer.data(), packetBytes - got);
                if (n > 0)
                    got += static_cast<size_t>(n);
            }
            WriteAll(master, ack.data(), ack.size());
        }
    });
    std::vector<uint8_t> packet(packetBytes, 0x11);
    packet[0] = 0x02;
    uint8_t reply[16];
    const int64_t start = NowNs();
    for (int p = 0; p < kFloorPackets; ++p) {
        WriteAll(terminal, packet.data(), packet.size());
        size_t got = 0;
        while (got < 6) {
            pollfd in{terminal, POLLIN, 0};
            poll(&in, 1, -1);
            ssize_t n = read(terminal, reply, 6 - got);
            if (n > 0)
                got += static_cast<size_t>(n);
        }
    }
    const double seconds = (NowNs() - start) / 1e9;
    controller.join();
    close(master);
    close(terminal);
    return kFloorPackets * kActionsPerFloorPacket / seconds;
}

std::string Us(double micros) {
    char text[32];
    if (micros >= 1000)
        std::snprintf(text, sizeof text, "%.2f ms", micros / 1000);
    else
        std::snprintf(text, sizeof text, "%.1f µs", micros);
    return text;
}

}  // namespace

int main() {
    if (InitializeTI() != 0) {
        std::fprintf(stderr, "InitializeTI failed: %d\n", GetLastDrovoError());
        return 1;
    }
    // The kit's diagnostic lines would mix with the table; the idle figure counts them itself.
    LineCounter quietSetUp;
    std::vector<double> kitP50, kitP99, floorP50, floorP99, kitRate, floorRate, cpu, lines;
    std::vector<double> idleP50, idleP99, idleFloorP50, idleFloorP99, equalRate;
    for (int run = 0; run < kRuns; ++run) {
        PtyController controller(kLongListFirmware);
        const int32_t id = Connect(controller.Name().c_str(), 1, nullptr);
        if (id < 0)
            break;
        const Latency kit = KitLatency(id, controller, false);
        const Latency floor = FloorLatency(false);
        kitP50.push_back(kit.p50Us);
        kitP99.push_back(kit.p99Us);
        floorP50.push_back(floor.p50Us);
        floorP99.push_back(floor.p99Us);
        const Latency kitIdle = KitLatency(id, controller, true);
        const Latency floorIdle = FloorLatency(true);
        idleP50.push_back(kitIdle.p50Us);
        idleP99.push_back(kitIdle.p99Us);
        idleFloorP50.push_back(floorIdle.p50Us);
        idleFloorP99.push_back(floorIdle.p99Us);
        kitRate.push_back(KitActionsPerSecond(id));
        floorRate.push_back(FloorActionsPerSecond());

        WaitDeviceIdle(id, 5000);
        LineCounter idleLines;
        const double cpuBefore = CpuSeconds();
        const int64_t wallBefore = NowNs();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cpu.push_back(100.0 * (CpuSeconds() - cpuBefore) / ((NowNs() - wallBefore) / 1e9));
        lines.push_back(idleLines.Lines());
        Close(id);

        PtyController shortLists(kShortListFirmware);
        const int32_t equalId = Connect(shortLists.Name().c_str(), 1, nullptr);
        if (equalId < 0)
            break;
        equalRate.push_back(KitActionsPerSecond(equalId));
        Close(equalId);
    }
    const int setUpLines = quietSetUp.Lines();
    (void)setUpLines;
    ShutdownTI();
    if (equalRate.size() != kRuns) {
        std::fprintf(stderr, "Connect to the pty controller failed\n");
        return 1;
    }
    const double p50 = Median(kitP50), p99 = Median(kitP99);
    const double f50 = Median(floorP50), f99 = Median(floorP99);
    const double i50 = Median(idleP50), i99 = Median(idleP99);
    const double if50 = Median(idleFloorP50), if99 = Median(idleFloorP99);
    const double rate = Median(kitRate), frate = Median(floorRate), erate = Median(equalRate);
    std::printf("| `Pulse` call → packet readable at the controller end of a pty, p50 | %s | pty "
                "one-way write→read %s | %.1f× | ≤ 3× |\n",
                Us(p50).c_str(), Us(f50).c_str(), p50 / f50);
    std::printf("| same, p99 | %s | %s | | ≤ 1 ms |\n", Us(p99).c_str(), Us(f99).c_str());
    std::printf("| same after an idle gap of 0.2-1.5 ms, p50 | %s | same gaps: %s | %.1f× | ≤ 2× |\n",
                Us(i50).c_str(), Us(if50).c_str(), i50 / if50);
    std::printf("| same after an idle gap, p99 | %s | %s | %.1f× | ≤ 2× |\n", Us(i99).c_str(),
                Us(if99).c_str(), i99 / if99);
    std::printf("| actions per second to one acknowledging controller | %.0f k/s | 63-action "
                "packets each acknowledged over a pty: %.0f k/s | %.2f | ≥ 0.8 |\n",
                rate / 1000, frate / 1000, rate / frate);
    std::printf("| same, controller with 64-action lists (equal packets) | %.0f k/s | %.0f k/s | "
                "%.2f | ≥ 0.9 |\n",
                erate / 1000, frate / 1000, erate / frate);
    std::printf("| idle connected device | %.2f %% of a core, %.0f lines in 2 s | | | ≈ 0 %% CPU, "
                "no line |\n",
                Median(cpu), Median(lines));
    return 0;
}
