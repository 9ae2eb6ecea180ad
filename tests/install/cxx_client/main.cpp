// A C++ client of the installed kit: takes the kit's lines through a handler, connects to the
// controller on the port given, plays a pulse, and checks that the lines came with its device ID.
#include <Vibrolink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_lock;
std::vector<std::pair<int32_t, std::string>> g_lines;
std::atomic<int> g_acks{0};

void OnLine(const char* line, const char*, int32_t deviceId, void*) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_lines.emplace_back(deviceId, line);
}

void OnReply(int32_t, const uint8_t* packet, int32_t length) {
    if (packet && length >= 6)
        ++g_acks;
}

int Fail(const char* step) {
    int32_t code = GetLastDrovoError();
    std::fprintf(stderr, "cxx_client: %s failed: %s (%s)\n", step, GetDrovoErrorName(code),
                 GetDrovoErrorText(code));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cxx_client PORT\n");
        return 2;
    }
    SetDrovoLogHandler(OnLine, nullptr);
    if (InitializeTI() != 0)
        return Fail("InitializeTI");
    int32_t id = Connect(argv[1], VIBROLINK_PLATFORM_SERIAL, OnReply);
    if (id < 0)
        return Fail("Connect");
    // The firmware and segment-list replies first, then the pulse's acknowledgement.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_acks.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Pulse(id, 2, 200, 0) != 0)
        return Fail("Pulse");
    while (g_acks.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Close(id) != 0 || ShutdownTI() != 0)
        return Fail("Close");
    SetDrovoLogHandler(nullptr, nullptr);
    if (g_acks.load() < 3) {
        std::fprintf(stderr, "cxx_client: %d replies, expected 3\n", g_acks.load());
        return 1;
    }
    size_t ofDevice = 0;
    for (const auto& line : g_lines)
        ofDevice += line.first == id ? 1 : 0;
    if (ofDevice == 0) {
        std::fprintf(stderr, "cxx_client: no line carried device ID %d\n", id);
        return 1;
    }
    std::printf("cxx_client: %zu replies' worth of traffic, %zu of %zu lines from device %d\n",
                static_cast<size_t>(g_acks.load()), ofDevice, g_lines.size(), id);
    return 0;
}
