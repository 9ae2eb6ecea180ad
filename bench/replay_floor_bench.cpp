// Replay against the recording it came from, with the simulated controller in this process on
// a pseudo-terminal: a session of single pulses at irregular gaps (2-20 ms) is recorded; its
// packets are then written again at their recorded spacing while a second recording runs. For
// each packet, the error is the difference between its offset from the first packet in the
// replay's recording and in the original's. The floor, measured in the same run, is the wake-up
// error of the same absolute sleeps with no write behind them. Prints markdown table rows.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DrovoLog.h"
#include "SimController.h"
#include "Vibrolink.h"

namespace {

using drovo_sim::SimController;

constexpr int kPackets = 300;

struct Out {
    int64_t monotonicNs;
    std::string bytes;
};

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SleepUntil(int64_t due) {
    const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = static_cast<size_t>(fraction * (values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The out lines of a recording; the fields are found by name, as the format fixes them.
std::vector<Out> ReadOuts(const std::string& path) {
    std::vector<Out> outs;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"out\"") == std::string::npos)
            continue;
        const size_t time = line.find("\"monotonic_ns\":") + 15;
        const size_t bytes = line.find("\"bytes\":\"") + 9;
        outs.push_back({std::strtoll(line.c_str() + time, nullptr, 10),
                        line.substr(bytes, line.find('"', bytes) - bytes)});
    }
    return outs;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int main() {
    if (InitializeTI() != 0) {
        std::fprintf(stderr, "InitializeTI failed: %d\n", GetLastDrovoError());
        return 1;
    }
    SetDrovoLogOutput(DROVO_LOG_SILENT);
    SimController sim;
    const int32_t id = Connect(sim.PortName().c_str(), 1, nullptr);
    if (id < 0 || WaitDeviceIdle(id, 10000) != 0) {
        std::fprintf(stderr, "no simulated controller: %d\n", GetLastDrovoError());
        return 1;
    }
    char dir[] = "/tmp/replay-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string original = std::string(dir) + "/original.jsonl";
    const std::string again = std::string(dir) + "/again.jsonl";

    std::mt19937 random(7);
    std::uniform_int_distribution<int> gapUs(2000, 20000);
    StartRecording(id, original.c_str());
    for (int i = 0; i < kPackets; ++i) {
        Pulse(id, 1 + i % 8, 10, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
    }
    WaitDeviceIdle(id, 10000);
    StopRecording(id);
    const std::vector<Out> recorded = ReadOuts(original);

    StartRecording(id, again.c_str());
    std::vector<double> floor;
    const int64_t start = MonotonicNs() + 5000000;
    for (const Out& out : recorded) {
        const int64_t due = start + (out.monotonicNs - recorded.front().monotonicNs);
        SleepUntil(due);
        const std::vector<uint8_t> bytes = FromHex(out.bytes);
        WriteToBoard(id, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    StopRecording(id);
    // The floor: the same absolute sleeps, nothing written.
    const int64_t floorStart = MonotonicNs() + 5000000;
    for (const Out& out : recorded) {
        const int64_t due = floorStart + (out.monotonicNs - recorded.front().monotonicNs);
        SleepUntil(due);
        floor.push_back((MonotonicNs() - due) / 1000.0);
    }
    const std::vector<Out> replayed = ReadOuts(again);
    CloseAll();
    ShutdownTI();
    std::remove(original.c_str());
    std::remove(again.c_str());
    rmdir(dir);

    size_t same = 0;
    std::vector<double> errors;
    for (size_t i = 0; i < std::min(recorded.size(), replayed.size()); ++i) {
        same += recorded[i].bytes == replayed[i].bytes;
        const int64_t a = recorded[i].monotonicNs - recorded.front().monotonicNs;
        const int64_t b = replayed[i].monotonicNs - replayed.front().monotonicNs;
        errors.push_back(std::abs(static_cast<double>(b - a)) / 1000.0);
    }
    std::printf("| figure | value | floor | goal |\n|---|---|---|---|\n");
    std::printf("| packets recorded / replayed / identical in order | %zu / %zu / %zu | | all |\n",
                recorded.size(), replayed.size(), same);
    std::printf("| replay vs recording, per packet spacing error, p50 | %.1f µs | %.1f µs | |\n",
                Percentile(errors, 0.5), Percentile(floor, 0.5));
    std::printf("| same, p99 | %.1f µs | %.1f µs | ≤ 1000 µs |\n", Percentile(errors, 0.99),
                Percentile(floor, 0.99));
    return 0;
}
