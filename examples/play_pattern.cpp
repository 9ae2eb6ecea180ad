// The C++ flavour of play_pattern.c: connects to a controller, plays a short pattern (a ramp
// on one tactor, then pulses on two tactors at once), counts and prints the replies.
//
//   play_pattern_cpp PORT
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "DrovoWire.h"
#include "Vibrolink.h"

namespace {

std::mutex g_print;
std::atomic<int> g_acknowledgements{0};

void OnReply(int32_t device, const uint8_t* packet, int32_t length) {
    std::lock_guard<std::mutex> hold(g_print);
    if (!packet) {
        std::printf("device %d stopped\n", device);
        return;
    }
    DrovoReply reply;
    if (DecodeReply(packet, length, &reply) == 0 && reply.kind == DROVO_REPLY_KIND_ACKNOWLEDGE)
        ++g_acknowledgements;
    std::string bytes;
    char hex[4];
    for (int32_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", packet[i]);
        bytes += hex;
    }
    std::printf("device %d replied:%s\n", device, bytes.c_str());
}

// Throws with the kit's sentence for the last error when a call answered failure.
void Check(bool ok, const char* call) {
    if (ok)
        return;
    int32_t code = GetLastDrovoError();
    throw std::runtime_error(std::string(call) + " failed: " + GetDrovoErrorText(code) + " (" +
                             std::to_string(code) + " " + GetDrovoErrorName(code) + ")");
}

// The kit for the life of the object: initialised on construction, shut down on destruction.
class KitSession {
  public:
    KitSession() { Check(InitializeTI() == 0, "InitializeTI"); }
    ~KitSession() { ShutdownTI(); }
    KitSession(const KitSession&) = delete;
    KitSession& operator=(const KitSession&) = delete;
};

// One connected controller, closed on destruction.
class Controller {
  public:
    explicit Controller(const char* port)
        : m_id(Connect(port, VIBROLINK_PLATFORM_SERIAL, OnReply)) {
        if (m_id < 0) {
            char reason[256];
            GetLastConnectFailure(reason, sizeof reason);
            throw std::runtime_error(std::string("cannot connect ") + port + ": " + reason);
        }
    }
    ~Controller() { Close(m_id); }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    int32_t id() const { return m_id; }

  private:
    int32_t m_id;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: play_pattern_cpp PORT\n");
        return 2;
    }
    SetDrovoLogOutput(DROVO_LOG_SILENT);
    try {
        KitSession kit;
        Controller controller(argv[1]);
        int32_t id = controller.id();
        Check(RampGain(id, 1, 20, 220, 500, 0, 0) == 0, "RampGain");
        Check(Pulse(id, 1, 500, 0) == 0, "Pulse");
        Check(Pulse(id, 2, 200, 50) == 0, "Pulse");
        Check(Pulse(id, 3, 200, 50) == 0, "Pulse");
        Check(WaitDeviceIdle(id, 5000) == 0, "WaitDeviceIdle");
        Check(UpdateTI() == 0, "UpdateTI");
        std::printf("%d acknowledgements\n", g_acknowledgements.load());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "play_pattern_cpp: %s\n", error.what());
        return 1;
    }
    return 0;
}
