// How fast a device follows its controller going away and coming back, against the simulated
// controller program on a --link path: from SIGKILL to the client being told "gone", and from
// the link reappearing to "back" and to the first pulse acknowledged under the same ID. The
// floor, measured in the same run, is a fresh Connect plus its first acknowledged pulse on a new
// simulator: the least any reconnect with its handshake could take.
// Usage: presence_bench [ROUNDS] (default 10). Needs the simcontroller program beside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Vibrolink.h"

extern char** environ;

namespace {

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<int64_t> g_goneNs{0};
std::atomic<int64_t> g_backNs{0};

void OnState(int32_t, int32_t state, int32_t) {
    if (state == VIBROLINK_STATE_GONE)
        g_goneNs = NowNs();
    else if (state == VIBROLINK_STATE_BACK)
        g_backNs = NowNs();
}

std::string g_program;

pid_t StartSim(const std::string& link) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = {g_program.data(), const_cast<char*>("--link"),
                               const_cast<char*>(link.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, g_program.c_str(), &files, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

void KillSim(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool Present(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Waits until condition holds, looking every 50 µs; the time it first held, or -1 after 10 s.
template <typename Condition>
int64_t WaitUntil(Condition condition) {
    const int64_t limit = NowNs() + 10LL * 1000 * 1000 * 1000;
    const timespec step{0, 50 * 1000};
    while (!condition()) {
        if (NowNs() > limit)
            return -1;
        nanosleep(&step, nullptr);
    }
    return NowNs();
}

bool PulseAcknowledged(int32_t id) {
    return Pulse(id, 1, 100, 0) == 0 && WaitDeviceIdle(id, 5000) == 0;
}

void OnReply(int32_t, const uint8_t*, int32_t) {}

struct Figures {
    std::vector<double> goneMs, backMs, usableMs, floorMs;
};

double Percentile(std::vector<double> values, double share) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * (values.size() - 1) + 0.5)];
}

void Row(const char* what, const std::vector<double>& values, const char* goal) {
    std::printf("| %-46s | %8.2f | %8.2f | %8.2f | %-10s |\n", what, Percentile(values, 0.5),
                Percentile(values, 0.99), Percentile(values, 1.0), goal);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    std::string self = argv[0];
    g_program = self.substr(0, self.rfind('/') + 1) + "simcontroller";
    char folder[] = "/tmp/presence-bench-XXXXXX";
    if (!mkdtemp(folder) || InitializeTI() != 0)
        return 1;
    if (!std::getenv("PRESENCE_BENCH_LOG"))
        SetDrovoLogOutput(DROVO_LOG_SILENT);
    SetDeviceStateCallback(OnState);
    const std::string dir = folder;
    Figures figures;
    for (int round = 0; round < rounds; ++round) {
        // The floor: a new simulator, Connect, one acknowledged pulse.
        const std::string floorLink = dir + "/floor";
        pid_t floorSim = StartSim(floorLink);
        if (WaitUntil([&] { return Present(floorLink); }) < 0)
            return 1;
        const int64_t floorStart = NowNs();
        const int32_t floorId = Connect(floorLink.c_str(), 1, OnReply);
        if (floorId < 0 || !PulseAcknowledged(floorId))
            return 1;
        figures.floorMs.push_back((NowNs() - floorStart) / 1e6);
        Close(floorId);
        KillSim(floorSim);
        unlink(floorLink.c_str());

        const std::string link = dir + "/controller";
        pid_t sim = StartSim(link);
        if (WaitUntil([&] { return Present(link); }) < 0)
            return 1;
        const int32_t id = Connect(link.c_str(), 1, OnReply);
        if (id < 0 || SetAutoReconnect(id, 1) != 0 || !PulseAcknowledged(id))
            return 1;
        g_goneNs = 0;
        g_backNs = 0;
        const int64_t killedNs = NowNs();
        KillSim(sim);
        if (WaitUntil([] { return g_goneNs.load() != 0; }) < 0)
            return 1;
        figures.goneMs.push_back((g_goneNs - killedNs) / 1e6);
        sim = StartSim(link);
        const int64_t reappearedNs = WaitUntil([&] { return Present(link); });
        if (reappearedNs < 0 || WaitUntil([] { return g_backNs.load() != 0; }) < 0)
            return 1;
        figures.backMs.push_back((g_backNs - reappearedNs) / 1e6);
        if (!PulseAcknowledged(id))
            return 1;
        figures.usableMs.push_back((NowNs() - reappearedNs) / 1e6);
        Close(id);
        KillSim(sim);
        unlink(link.c_str());
    }
    rmdir(dir.c_str());
    ShutdownTI();
    std::printf("presence_bench: %d rounds, simulator program on a --link path, times in ms\n",
                rounds);
    std::printf("| %-46s | %8s | %8s | %8s | %-10s |\n", "figure", "p50", "p99", "max", "goal");
    Row("SIGKILL -> client told \"gone\"", figures.goneMs, "<= 50 ms");
    Row("link reappears -> \"back\" (handshake included)", figures.backMs, "<= 1000 ms");
    Row("link reappears -> first pulse acknowledged", figures.usableMs, "<= 1000 ms");
    Row("floor: Connect + first pulse acknowledged", figures.floorMs, "");
    std::printf("ratio back/floor at p50: %.2f\n",
                Percentile(figures.backMs, 0.5) / Percentile(figures.floorMs, 0.5));
    return 0;
}
