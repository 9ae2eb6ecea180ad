#include "ModuleState.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace drovo_serial {
namespace {

// No time-out: a pending read waits for its bytes however long the gaps between them.
constexpr int64_t kDefaultReadTimeoutNs = 0;

// Each thread reads the code of its own last failed call: two devices read on two threads, and
// one must never act on the other's failure.
thread_local int t_lastError = 0;
thread_local bool t_lastErrorPortGone = false;
std::atomic<int64_t> g_readTimeoutNs{kDefaultReadTimeoutNs};
std::mutex g_rootLock;
std::string g_discoveryRoot;  // guarded by g_rootLock

}  // namespace

void SetLastError(int code) {
    t_lastError = code;
    t_lastErrorPortGone = false;
}
int LastError() {
    return t_lastError;
}
void SetLastErrorPortGone(int code) {
    t_lastError = code;
    t_lastErrorPortGone = true;
}
bool LastErrorPortGone() {
    return t_lastErrorPortGone;
}

int64_t ReadTimeoutNs() {
    return g_readTimeoutNs.load();
}
void SetReadTimeoutNs(int64_t timeout) {
    g_readTimeoutNs.store(timeout > 0 ? timeout : kDefaultReadTimeoutNs);
}

std::string DiscoveryRoot() {
    std::lock_guard<std::mutex> lock(g_rootLock);
    return g_discoveryRoot;
}

void SetDiscoveryRoot(const char* root) {
    std::lock_guard<std::mutex> lock(g_rootLock);
    g_discoveryRoot = root ? root : "";
}

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The clock starts near boot; adding 1 keeps "0 = never" free even at its very start.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + 1;
}

}  // namespace drovo_serial
