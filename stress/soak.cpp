// The fault soak: the kit driven the way busy clients drive it while its controllers misbehave.
//
//   drovo_soak SECONDS [--skip SCENARIO]...
//
// Eight devices on simulated controllers that refuse, fall silent, send junk before a reply,
// split replies, report faults, belt changes and 0xEE, stop reading, and hang up in the middle
// of a reply;
// four client threads that connect, send every command, play Hapsets, write raw bytes with
// WriteToBoard, close and reconnect at random, while the devices also stop on their own. Beside
// them a thread keeps opening fresh files, which must stay empty (a write through a port the kit
// has closed would land in whatever file reuses its descriptor), and the mailbox: two brokers
// linked by a pipe sending large messages both ways, and a broker whose pipe peer stops reading
// while the broker's local clients go on working.
//
// Every few seconds the storm pauses for a calm check: faults end, every device is closed and
// connected afresh, and marker pulses queued on each must all reach the wire exactly once, or
// twice where the device's telemetry counts a resend of a late answer. The silence rule runs on
// real time, so a machine that starves the process can make a device give up (or fail to
// connect) on a quiet controller; the soak then names it, with the longest stall it saw, and
// the markers that device dropped, instead of failing.
//
// Checks (any failure makes the exit status 1): no crash or sanitizer report; every Close
// returns within the limit below (the worst is reported); every marker is accounted for;
// the fresh files stay empty; every mailbox message arrives once and in order, the exchange
// never stalls and local calls on the stalled broker stay prompt; resident memory stays flat
// after the first minute (after the first third of shorter runs); no descriptor is left open.
//
// Scenarios that --skip can leave out: pipe-both-ways, stalled-peer, closed-port-files.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DrovoWire.h"
#include "HapsetManager.h"
#include "Mailbox.h"
#include "MailboxPipe.h"
#include "SimController.h"
#include "StressSupport.h"
#include "Vibrolink.h"

using drovo_sim::SimController;
using drovo_sim::SimPacket;
using namespace stress;

namespace {

constexpr int kDevices = 8;
constexpr int kClients = 4;
constexpr int kMarkersPerCheck = 25;
// A marker pulse: tactor 64 for 2490 ms, which the storm never sends.
constexpr uint8_t kMarkerTactor = 64;
constexpr int32_t kMarkerDurationMs = 2490;
// A Close waits for the device's thread and for a write under way on a client's thread, which
// a controller that stopped reading holds for the serial module's 2 s write limit; anything
// beyond that plus a margin for a loaded machine under the sanitizers is a hang.
constexpr double kCloseLimitMs = 4000;
constexpr double kLocalCallLimitMs = 2500;
constexpr int kMessageBytes = 60000;
// A device declares silence after this long without an answer; a stall of the whole process at
// least this long explains a late answer on a quiet controller.
constexpr double kSilenceMs = 201;
constexpr uint64_t kMessageWindow = 64;

std::mutex g_failureLock;
std::vector<std::string> g_failures;
std::vector<std::string> g_notes;  // what happened and is no fault of the kit

void Fail(const std::string& what) {
    std::lock_guard<std::mutex> guard(g_failureLock);
    if (g_failures.size() < 50)
        g_failures.push_back(what);
}

void Note(const std::string& what) {
    std::lock_guard<std::mutex> guard(g_failureLock);
    if (g_notes.size() < 50)
        g_notes.push_back(what);
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
    char text[1024];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

struct Counters {
    std::atomic<uint64_t> commandsAccepted{0}, commandsRefused{0}, hapsetPlays{0},
        hapsetPlaysRefused{0}, writes{0}, writesFailed{0}, connects{0}, connectsFailed{0},
        closes{0}, updates{0}, responses{0};
    std::atomic<uint64_t> refusals{0}, faultLists{0}, silences{0}, junk{0}, chunking{0},
        controllerErrors{0}, beltChanges{0}, garbage{0}, stalls{0}, hangUps{0};
    std::atomic<uint64_t> markersSent{0}, markersSeen{0}, calmChecks{0}, calmResends{0},
        markersAgain{0}, markersDropped{0}, markersRefused{0}, calmStops{0}, starvedConnects{0};
    std::atomic<uint64_t> filesChecked{0};
    std::atomic<uint64_t> worstCloseUs{0};
};
Counters g_count;

void KeepMax(std::atomic<uint64_t>& target, uint64_t value) {
    uint64_t seen = target.load();
    while (value > seen && !target.compare_exchange_weak(seen, value)) {
    }
}

// Last-error codes of failed calls by kind, for the report. The last error is the process's,
// so under concurrency a code may belong to a neighbour's call; the counts are a guide.
std::mutex g_codesLock;
std::map<std::string, std::map<int32_t, uint64_t>> g_codes;

void NoteCode(const char* kind) {
    int32_t code = GetLastDrovoError();
    std::lock_guard<std::mutex> guard(g_codesLock);
    ++g_codes[kind][code];
}

std::string CodesText() {
    std::lock_guard<std::mutex> guard(g_codesLock);
    std::string text;
    for (const auto& [kind, codes] : g_codes) {
        text += text.empty() ? "" : "; ";
        text += kind + ":";
        for (const auto& [code, count] : codes)
            text += Format(" %d x%llu", code, static_cast<unsigned long long>(count));
    }
    return text;
}

// A device that stops on its own tells its response callback once, with a length of -1, while
// its ID still names it; after that the kit no longer finds it by that ID. Its telemetry is
// taken there, so a calm check can still account for what it put on the wire.
struct StopRecord {
    bool statsTaken = false;
    DrovoDeviceStats stats{};
};
std::mutex g_stopLock;
std::map<int32_t, StopRecord> g_stops;  // by device ID; at most one entry per ID

void OnResponse(int32_t id, const uint8_t*, int32_t length) {
    ++g_count.responses;
    if (length >= 0)
        return;
    StopRecord record;
    record.statsTaken = GetDeviceStats(id, &record.stats) == 0;
    std::lock_guard<std::mutex> guard(g_stopLock);
    g_stops[id] = record;
}

bool FindStop(int32_t id, StopRecord* record) {
    std::lock_guard<std::mutex> guard(g_stopLock);
    auto found = g_stops.find(id);
    if (found == g_stops.end())
        return false;
    *record = found->second;
    return true;
}

// The longest time a short sleep overslept since the last Restart: how long the machine kept
// this process from running.
class StallWatch {
  public:
    StallWatch() : m_thread([this] { Run(); }) {}
    ~StallWatch() {
        m_stop = true;
        m_thread.join();
    }
    void Restart() { m_worstUs = 0; }
    double WorstMs() const { return m_worstUs / 1000.0; }

  private:
    void Run() {
        while (!m_stop) {
            Clock::time_point before = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            KeepMax(m_worstUs, static_cast<uint64_t>(MillisecondsSince(before) * 1000));
        }
    }
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_worstUs{0};
    std::thread m_thread;
};

// ---- devices on simulated controllers -----------------------------------------------------

struct Slot {
    std::mutex lock;  // guards sim, port and deviceId
    std::unique_ptr<SimController> sim;
    std::string port;
    int32_t deviceId = -1;
    bool connecting = false;  // a client is connecting; the others leave the slot alone
    std::atomic<uint64_t> markers{0};  // marker pulses the controller received
    std::atomic<uint64_t> packets{0};
    Clock::time_point faultEnds{};  // fault thread only
    // What the storm last did to this slot's controller (guarded by lock), and whether a client
    // has since written raw bytes to it; named when a calm check cannot connect.
    const char* lastFault = "none";
    std::atomic<bool> rawBytesWritten{false};
    bool errorWhileStalled = false;  // fault thread only: 0xEE before the controller reads again
};

void StartController(Slot& slot) {
    auto sim = std::make_unique<SimController>();
    if (!sim->Ok()) {
        Fail("a simulated controller did not start");
        return;
    }
    sim->SetKeepPackets(false);
    sim->SetSegments({4, 8, 12, 16});
    Slot* owner = &slot;
    sim->SetPacketObserver([owner](const SimPacket& packet) {
        ++owner->packets;
        for (const auto& action : packet.actions) {
            if (action.command == 0x11 && action.data.size() == 2 &&
                action.data[0] == kMarkerTactor && action.data[1] == kMarkerDurationMs / 10)
                ++owner->markers;
        }
    });
    slot.port = sim->PortName();
    slot.sim = std::move(sim);
}

Slot g_slots[kDevices];

int32_t TimedClose(int32_t id) {
    Clock::time_point start = Clock::now();
    int32_t result = Close(id);
    double ms = MillisecondsSince(start);
    KeepMax(g_count.worstCloseUs, static_cast<uint64_t>(ms * 1000));
    if (ms > kCloseLimitMs)
        Fail(Format("Close(%d) took %.0f ms", id, ms));
    ++g_count.closes;
    return result;
}

// Connects a device to the slot's controller unless one is connected. The connect runs without
// the slot's lock; a controller replaced meanwhile makes the new device go again.
int32_t EnsureConnected(Slot& slot) {
    std::string port;
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        if (slot.deviceId >= 0 || slot.connecting)
            return slot.deviceId;
        port = slot.port;
        slot.connecting = true;
    }
    ++g_count.connects;
    int32_t id = Connect(port.c_str(), 1, OnResponse);
    if (id < 0) {
        ++g_count.connectsFailed;
        NoteCode("connect");
    } else {
        // The Hapset manager places Hapsets by the segments the controller reports.
        ReadSegmentList(id, 0);
    }
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        slot.connecting = false;
        if (id >= 0 && slot.deviceId < 0 && slot.port == port) {
            slot.deviceId = id;
            return id;
        }
    }
    if (id >= 0)
        TimedClose(id);
    return -1;
}

void Forget(Slot& slot, int32_t id) {
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.deviceId == id)
        slot.deviceId = -1;
}

// ---- client threads -----------------------------------------------------------------------

std::atomic<bool> g_stop{false};
std::atomic<bool> g_pause{false};
std::atomic<int> g_parked{0};
std::mutex g_parkLock;
std::condition_variable g_parkChanged;
std::atomic<int32_t> g_hapsets{0};

void Park() {
    std::unique_lock<std::mutex> guard(g_parkLock);
    ++g_parked;
    g_parkChanged.notify_all();
    g_parkChanged.wait(guard, [] { return !g_pause || g_stop; });
    --g_parked;
}

// Sends one command of every kind the API has, picked at random, with valid arguments.
int32_t RandomCommand(std::mt19937& random, int32_t id) {
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const int32_t tactor = pick(1, 16);
    const int32_t delay = pick(0, 3);
    switch (pick(0, 17)) {
        case 0: return Pulse(id, tactor, pick(1, 200) * 10, delay);
        case 1: return ChangeGain(id, tactor, pick(1, 255), delay);
        case 2: return ChangeFreq(id, tactor, pick(300, 3500), delay);
        case 3: return ChangeSigSource(id, tactor, pick(1, 7), delay);
        case 4: return RampGain(id, tactor, pick(1, 255), pick(1, 255), pick(1, 25) * 100, 0, delay);
        case 5: return RampFreq(id, tactor, pick(300, 3500), pick(300, 3500), pick(1, 25) * 100, 0,
                                delay);
        case 6: return SendActionWait(id, pick(1, 250) * 10, delay);
        case 7: return TactorSelfTest(id, delay);
        case 8: return ReadSegmentList(id, delay);
        case 9: return ReadBatteryLevel(id, delay);
        case 10: return ReadFW(id);
        case 11: return Stop(id);
        case 12: {
            uint8_t states[8];
            for (uint8_t& state : states)
                state = static_cast<uint8_t>(pick(0, 255));
            return SetTactors(id, delay, states);
        }
        case 13: {
            const int32_t types[] = {0x11, 0x12, 0x21, 0x22};
            return SetTactorType(id, delay, tactor, types[pick(0, 3)]);
        }
        case 14: {
            int32_t result = BeginStoreHapset(id, pick(0, 9));
            Pulse(id, tactor, 100, 0);
            FinishStoreHapset(id);
            return result;
        }
        case 15: return FinishStoreHapset(id);
        case 16: return PlayStoredHapset(id, delay, pick(0, 9));
        default: return SetFreqTimeDelay(id, static_cast<uint8_t>(pick(0, 1)));
    }
}

// Bytes for WriteToBoard: mostly a well-formed packet of one pulse, sometimes junk, sometimes a
// large block that keeps the write busy while the device may be stopping.
std::vector<uint8_t> RawBytes(std::mt19937& random) {
    int kind = std::uniform_int_distribution<int>(0, 9)(random);
    if (kind < 6) {
        std::vector<uint8_t> packet = {DROVO_WIRE_START_BYTE, 10, 1, 4, 0, DROVO_COMMAND_PULSE,
                                       0, 3, 10};
        packet.push_back(DrovoWireChecksum(packet.data(), static_cast<int32_t>(packet.size())));
        return packet;
    }
    size_t size = kind < 9 ? std::uniform_int_distribution<size_t>(1, 2048)(random)
                           : std::uniform_int_distribution<size_t>(65536, 262144)(random);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

void ClientThread(unsigned seed) {
    std::mt19937 random(seed);
    while (!g_stop) {
        if (g_pause) {
            Park();
            continue;
        }
        Slot& slot = g_slots[random() % kDevices];
        int32_t id = EnsureConnected(slot);
        if (id < 0)
            continue;
        int choice = static_cast<int>(random() % 100);
        if (choice < 55) {
            if (RandomCommand(random, id) == 0) {
                ++g_count.commandsAccepted;
            } else {
                ++g_count.commandsRefused;
                NoteCode("command");
            }
        } else if (choice < 67) {
            int32_t loaded = g_hapsets.load();
            if (loaded > 0) {
                int32_t result = PlayHapset(id, static_cast<int32_t>(random() % loaded),
                                            static_cast<int32_t>(1 + random() % 8), 1.0f, 1.0f,
                                            1.0f, 1.0f);
                ++(result == 0 ? g_count.hapsetPlays : g_count.hapsetPlaysRefused);
                if (result != 0)
                    NoteCode("play");
            }
        } else if (choice < 79) {
            std::vector<uint8_t> bytes = RawBytes(random);
            ++g_count.writes;
            slot.rawBytesWritten = true;
            if (WriteToBoard(id, bytes.data(), static_cast<int32_t>(bytes.size())) < 0) {
                ++g_count.writesFailed;
                NoteCode("write");
            }
        } else if (choice < 89) {
            UpdateTI();
            ++g_count.updates;
        } else if (choice < 93) {
            Forget(slot, id);
            TimedClose(id);
        } else {
            SetLastDrovoError(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
        }
    }
}

// ---- faults -------------------------------------------------------------------------------

void InjectFault(std::mt19937& random, Slot& slot) {
    std::unique_lock<std::mutex> guard(slot.lock);
    SimController& sim = *slot.sim;
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    auto lasting = [&](int lowMs, int highMs) {
        slot.faultEnds = Clock::now() + std::chrono::milliseconds(pick(lowMs, highMs));
    };
    int kind = pick(0, 99);
    if (kind < 22) {
        sim.RefuseNext(static_cast<uint8_t>(pick(1, 20)));
        ++g_count.refusals;
        slot.lastFault = "a refusal";
    } else if (kind < 30) {
        sim.FaultListNext({{1, 1, static_cast<uint8_t>(pick(0, 255))},
                           {2, 1, static_cast<uint8_t>(pick(0, 255))}});
        ++g_count.faultLists;
        slot.lastFault = "a fault list";
    } else if (kind < 40) {
        sim.SetSilent(true);
        lasting(300, 2500);
        ++g_count.silences;
        slot.lastFault = "silence";
    } else if (kind < 50) {
        std::vector<uint8_t> junk(pick(1, 8));
        for (uint8_t& byte : junk)
            byte = static_cast<uint8_t>(pick(0, 255));
        sim.SetJunkPrefix(junk);
        lasting(200, 2000);
        ++g_count.junk;
        slot.lastFault = "junk before replies";
    } else if (kind < 62) {
        sim.SetChunking(pick(1, 7), std::chrono::milliseconds(pick(1, 15)));
        lasting(200, 2000);
        ++g_count.chunking;
        slot.lastFault = "split replies";
    } else if (kind < 70) {
        sim.SendControllerError();
        ++g_count.controllerErrors;
        slot.lastFault = "0xEE";
    } else if (kind < 76) {
        sim.SendBeltChange(pick(0, 1) ? 0x70 : 0x71);
        ++g_count.beltChanges;
        slot.lastFault = "a belt change";
    } else if (kind < 80) {
        std::vector<uint8_t> bytes(pick(1, 40));
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(pick(0, 255));
        sim.ReplyNextWith(bytes);
        ++g_count.garbage;
        slot.lastFault = "a garbage reply";
    } else if (kind < 86) {
        // The controller stops taking bytes: large writes block, and a device stopping now
        // (0xEE, refusals) must end its writes before its port closes.
        sim.SetReading(false);
        lasting(300, 2000);
        ++g_count.stalls;
        slot.lastFault = "stopped reading";
        slot.errorWhileStalled = pick(0, 1) == 1;
    } else if (kind < 90) {
        // Replies in slow pieces, so the hang-up most likely falls inside one.
        sim.SetChunking(2, std::chrono::milliseconds(20));
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 60)));
        guard.lock();
        slot.sim->HangUp();
        // The device on the old port stops on its own; the slot gets a new controller.
        std::unique_ptr<SimController> old = std::move(slot.sim);
        slot.deviceId = -1;
        StartController(slot);
        slot.lastFault = "a hang-up (a new controller)";
        slot.rawBytesWritten = false;
        guard.unlock();
        old.reset();
        ++g_count.hangUps;
    } else {
        sim.ClearFaults();
        slot.faultEnds = {};
        slot.errorWhileStalled = false;
        slot.lastFault = "faults cleared";
    }
}

void FaultThread(unsigned seed) {
    std::mt19937 random(seed);
    while (!g_stop) {
        if (g_pause) {
            Park();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 150));
        for (Slot& slot : g_slots) {
            std::lock_guard<std::mutex> guard(slot.lock);
            if (slot.faultEnds != Clock::time_point{} && Clock::now() > slot.faultEnds) {
                if (slot.errorWhileStalled) {
                    // The device stops while a large write of a client may still be blocked.
                    slot.sim->SendControllerError();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    slot.errorWhileStalled = false;
                }
                slot.sim->ClearFaults();
                slot.faultEnds = {};
            }
        }
        InjectFault(random, g_slots[random() % kDevices]);
    }
}

// Every device closed and connected afresh on a quiet controller; markers queued on each must
// all reach the wire once, or twice after a counted resend, or be dropped by a device that
// gave up (stopped on its own, or cleared its list to resend).
void CalmCheck(StallWatch& stalls) {
    ++g_count.calmChecks;
    for (Slot& slot : g_slots) {
        std::lock_guard<std::mutex> guard(slot.lock);
        slot.sim->ClearFaults();
        slot.faultEnds = {};
        slot.errorWhileStalled = false;
    }
    for (Slot& slot : g_slots) {
        int32_t id;
        {
            std::lock_guard<std::mutex> guard(slot.lock);
            id = slot.deviceId;
            slot.deviceId = -1;
        }
        if (id >= 0)
            TimedClose(id);
    }
    // A device that stopped on its own keeps its port until a sweep releases it; each
    // UpdateTI reports one error, so sweep until the errors are through.
    for (int sweep = 0; sweep < 2 * kDevices; ++sweep) {
        SetLastDrovoError(0);
        UpdateTI();
    }
    {
        // Every device of the storm is gone; a record from now on is one of this check's.
        std::lock_guard<std::mutex> guard(g_stopLock);
        g_stops.clear();
    }
    // Each check starts on fresh controllers. One that stopped reading still holds the raw
    // bytes a client wrote meanwhile, and reads them only once its faults are cleared: junk that
    // ends in the start of a packet announcing a long payload then swallows the requests of the
    // next device, which connects to a controller that never answers.
    std::vector<std::unique_ptr<SimController>> retired;
    std::vector<std::string> history(kDevices);
    for (int index = 0; index < kDevices; ++index) {
        Slot& slot = g_slots[index];
        std::lock_guard<std::mutex> guard(slot.lock);
        history[index] = Format("before the check: %s%s", slot.lastFault,
                                slot.rawBytesWritten ? ", raw bytes written" : "");
        retired.push_back(std::move(slot.sim));
        StartController(slot);
        slot.lastFault = "none";
        slot.rawBytesWritten = false;
    }
    retired.clear();
    for (int index = 0; index < kDevices; ++index) {
        Slot& slot = g_slots[index];
        stalls.Restart();
        const uint64_t packetsBefore = slot.packets.load();
        int32_t id = -1;
        int32_t code = 0;
        int osError = 0;
        char reason[256] = {};
        int attempts = 0;
        for (; attempts < 3 && id < 0; ++attempts) {
            id = EnsureConnected(slot);
            if (id < 0) {
                code = GetLastDrovoError();
                osError = GetLastConnectFailure(reason, sizeof reason);
            }
        }
        if (id < 0) {
            // The port opened (no system error) and the controller received the requests, but
            // its answers came after the silence rule gave up: starvation when the process
            // itself stood still that long; anything else is a fault.
            const bool answeredLate = osError == 0 && slot.packets.load() > packetsBefore;
            if (answeredLate && stalls.WorstMs() >= kSilenceMs) {
                ++g_count.starvedConnects;
                Note(Format("calm check: device %d did not connect: the process stood still for "
                            "%.0f ms, longer than the silence threshold, while its controller "
                            "answered",
                            index, stalls.WorstMs()));
            } else {
                Fail(Format("calm check: device %d did not connect to a quiet controller (last "
                            "error %d, system error %d%s%s; controller received %llu packets; "
                            "longest stall %.0f ms; %s)",
                            index, code, osError, reason[0] ? ": " : "", reason,
                            static_cast<unsigned long long>(slot.packets.load() - packetsBefore),
                            stalls.WorstMs(), history[index].c_str()));
            }
            continue;
        }
        if (attempts > 1)
            Note(Format("calm check: device %d connected at attempt %d (last error %d before; "
                        "longest stall %.0f ms)",
                        index, attempts, code, stalls.WorstMs()));
        {
            // A failed attempt's device that gave up during its connect left a record under
            // the same ID.
            std::lock_guard<std::mutex> guard(g_stopLock);
            g_stops.erase(id);
        }
        const uint64_t before = slot.markers.load();
        int accepted = 0;
        for (int i = 0; i < kMarkersPerCheck; ++i)
            accepted += Pulse(id, kMarkerTactor, kMarkerDurationMs, 0) == 0;
        g_count.markersSent += kMarkersPerCheck;
        g_count.markersRefused += kMarkersPerCheck - accepted;
        StopRecord stop;
        Clock::time_point start = Clock::now();
        while (slot.markers.load() < before + accepted && SecondsSince(start) < 10 &&
               !FindStop(id, &stop))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t seen = slot.markers.load() - before;
        g_count.markersSeen += seen;
        // The device's telemetry; a device that stopped on its own left it in its stop record.
        DrovoDeviceStats stats{};
        const bool live = GetDeviceStats(id, &stats) == 0;
        const bool stopped = FindStop(id, &stop);
        if (!live && stopped && stop.statsTaken)
            stats = stop.stats;
        if (!live && !(stopped && stop.statsTaken)) {
            Fail(Format("calm check: device %d went away without telemetry", index));
            continue;
        }
        g_count.calmResends += stats.resends;
        const uint64_t expected = static_cast<uint64_t>(accepted);
        if (stopped) {
            ++g_count.calmStops;
            // A quiet controller answers everything at once: a device gives up on it only when
            // the process stood still past the silence threshold, and its first silence
            // brings a resend.
            if (stats.resends == 0 || stalls.WorstMs() < kSilenceMs)
                Fail(Format("calm check: device %d stopped on its own on a quiet controller "
                            "(%llu resends, longest stall %.0f ms)",
                            index, static_cast<unsigned long long>(stats.resends),
                            stalls.WorstMs()));
            else
                Note(Format("calm check: device %d stopped on its own after %llu resends of late "
                            "answers (longest stall %.0f ms); %llu of %d pulses reached the wire",
                            index, static_cast<unsigned long long>(stats.resends),
                            stalls.WorstMs(), static_cast<unsigned long long>(seen), accepted));
        }
        if (accepted != kMarkersPerCheck && !stopped)
            Fail(Format("calm check: device %d refused %d of %d pulses", index,
                        kMarkersPerCheck - accepted, kMarkersPerCheck));
        // A resend puts one packet (which may hold every marker) on the wire again; it also
        // clears the list, as does a device that stops, so the markers behind it are dropped.
        const bool gaveUp = stopped || stats.resends > 0;
        if (seen > expected && stats.resends > 0 && seen <= expected * (1 + stats.resends)) {
            g_count.markersAgain += seen - expected;
        } else if (seen < expected && gaveUp) {
            g_count.markersDropped += expected - seen;
            // A device that cleared its list and lives on must have counted what it dropped.
            if (!stopped && expected - seen > stats.actionsDroppedUnsent)
                Fail(Format("calm check: device %d dropped %llu queued pulses but its telemetry "
                            "counts %llu dropped unsent",
                            index, static_cast<unsigned long long>(expected - seen),
                            static_cast<unsigned long long>(stats.actionsDroppedUnsent)));
        } else if (seen != expected) {
            Fail(Format("calm check: device %d put %llu of %d queued pulses on the wire (%llu "
                        "resends)",
                        index, static_cast<unsigned long long>(seen), accepted,
                        static_cast<unsigned long long>(stats.resends)));
        }
    }
}

// ---- fresh files that must stay empty ------------------------------------------------------

void FileThread(const std::string& folder) {
    uint64_t serial = 0;
    while (!g_stop) {
        std::vector<std::pair<int, std::string>> files;
        for (int i = 0; i < 4; ++i) {
            std::string path = folder + "/probe-" + std::to_string(serial++);
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0)
                files.emplace_back(fd, path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (auto& [fd, path] : files) {
            struct stat info;
            if (fstat(fd, &info) == 0 && info.st_size != 0)
                Fail(Format("%lld bytes meant for a controller landed in an unrelated file "
                            "(descriptor %d)",
                            static_cast<long long>(info.st_size), fd));
            close(fd);
            unlink(path.c_str());
            ++g_count.filesChecked;
        }
    }
}

// ---- mailbox ------------------------------------------------------------------------------

struct Ordered {
    std::atomic<uint64_t> next{0};  // the sequence number expected next
    std::atomic<uint64_t> received{0};
    const char* name;
    static bool Callback(const MailboxMessageData& message, void* context, bool) {
        auto* self = static_cast<Ordered*>(context);
        uint64_t sequence = 0;
        if (message.dataLength >= sizeof sequence)
            std::memcpy(&sequence, message.data, sizeof sequence);
        if (sequence != self->next)
            Fail(Format("mailbox: %s got message %llu where %llu was due", self->name,
                        static_cast<unsigned long long>(sequence),
                        static_cast<unsigned long long>(self->next.load())));
        self->next = sequence + 1;
        ++self->received;
        return true;
    }
};

bool WaitFor(const std::function<bool()>& condition, double seconds) {
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (SecondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct MailboxScenario {
    bool bothWays;
    bool stalledPeer;
    Mailbox a, b, c;
    Ordered toA, toB;
    std::atomic<uint64_t> sentAB{0}, sentBA{0}, failedSends{0}, stalledSends{0};
    std::atomic<uint64_t> localCalls{0}, worstLocalUs{0};
    std::atomic<int64_t> localRoundStart{0};  // steady-clock ticks of the round under way, or 0
    bool reportedBlockedLocal = false;
    int stalledFd = -1;
    std::vector<std::thread> threads;

    MailboxScenario(bool bothWays, bool stalledPeer) : bothWays(bothWays), stalledPeer(stalledPeer) {
        toA.name = "AAAA";
        toB.name = "BBBB";
    }

    void Start() {
        const std::string stem = "drovo-soak-" + std::to_string(getpid());
        if (bothWays) {
            a.Initialize();
            b.Initialize();
            a.Register("AAAA", &Ordered::Callback, &toA);
            b.Register("BBBB", &Ordered::Callback, &toB);
            MailboxHelpers::AddPipeServerToMailbox(a, (stem + "-ab").c_str());
            MailboxHelpers::AddPipeClientToMailbox(b, (stem + "-ab").c_str());
            if (!WaitFor([&] { return a.IsRegistered("BBBB") && b.IsRegistered("AAAA"); }, 10))
                Fail("mailbox: the two brokers did not connect");
            threads.emplace_back([this] { Sender(a, "BBBB", sentAB, toB); });
            threads.emplace_back([this] { Sender(b, "AAAA", sentBA, toA); });
        }
        if (stalledPeer) {
            c.Initialize();
            c.Register("CCCC", [](const MailboxMessageData&, void*, bool) { return true; },
                       nullptr);
            const std::string name = stem + "-stalled";
            MailboxHelpers::AddPipeServerToMailbox(c, name.c_str());
            stalledFd = ConnectRaw(name);
            if (stalledFd < 0 || !WaitFor([&] { return c.IsRemoteConnected(); }, 10))
                Fail("mailbox: the stalled peer did not connect");
            threads.emplace_back([this] { StalledSender(); });
            threads.emplace_back([this] { LocalWork(); });
        }
    }

    static int ConnectRaw(const std::string& name) {
        const std::string path = "\\\\.\\pipe\\" + name;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, path.data(), path.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        for (int attempt = 0; attempt < 1000; ++attempt) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0)
                return fd;
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // Sends as fast as the peer takes the messages, keeping at most a window of them under way
    // (more than enough to fill both sockets, which is what once deadlocked the two brokers),
    // so memory stays bounded by the window rather than by the transport's queue limit.
    void Sender(Mailbox& broker, const char* to, std::atomic<uint64_t>& sent, Ordered& peer) {
        std::vector<uint8_t> data(kMessageBytes, 0x5A);
        while (!g_stop) {
            if (sent.load() - peer.received.load() >= kMessageWindow) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            uint64_t sequence = sent.load();
            std::memcpy(data.data(), &sequence, sizeof sequence);
            if (broker.SendMessage(to, data.data(), kMessageBytes, 1)) {
                ++sent;
            } else {
                ++failedSends;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // Large messages for an address only the peer that stopped reading could have.
    void StalledSender() {
        std::vector<uint8_t> data(kMessageBytes, 0xA5);
        while (!g_stop) {
            c.SendMessage("ZZZZ", data.data(), kMessageBytes, 2);
            ++stalledSends;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Local traffic on the broker whose peer stalled must stay prompt.
    void LocalWork() {
        uint32_t round = 0;
        while (!g_stop) {
            Clock::time_point start = Clock::now();
            localRoundStart = start.time_since_epoch().count();
            c.SendMessage("CCCC", "ping", 4, 3);
            c.PostMessage("CCCC", "post", 4, 3);
            const std::string name = "T" + std::to_string(round++ % 100);
            c.Register(name.c_str(), [](const MailboxMessageData&, void*, bool) { return true; },
                       nullptr);
            c.Unregister(name.c_str());
            localRoundStart = 0;
            double ms = MillisecondsSince(start);
            KeepMax(worstLocalUs, static_cast<uint64_t>(ms * 1000));
            if (ms > kLocalCallLimitMs)
                Fail(Format("mailbox: local calls on the broker with a stalled peer took %.0f ms",
                            ms));
            ++localCalls;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Called once a second: the exchange both ways must keep moving.
    uint64_t lastProgress = 0;
    Clock::time_point lastMoved = Clock::now();
    void Watch() {
        const int64_t round = localRoundStart.load();
        if (round != 0 && !reportedBlockedLocal &&
            MillisecondsSince(Clock::time_point(Clock::duration(round))) > kLocalCallLimitMs) {
            Fail("mailbox: a local call on the broker with a stalled peer is blocked");
            reportedBlockedLocal = true;
        }
        if (!bothWays)
            return;
        uint64_t progress = toA.received + toB.received;
        if (progress != lastProgress) {
            lastProgress = progress;
            lastMoved = Clock::now();
        } else if (SecondsSince(lastMoved) > 15) {
            Fail("mailbox: the exchange between the two brokers stalled for 15 s");
            lastMoved = Clock::now();
        }
    }

    // Joins the threads and checks that every message sent arrived. False when a thread or a
    // broker does not finish within the limit (the caller then reports without waiting more).
    bool Finish() {
        std::atomic<bool> done{false};
        std::thread joiner([&] {
            for (std::thread& thread : threads)
                thread.join();
            done = true;
        });
        bool finished = WaitFor([&] { return done.load(); }, 20);
        if (!finished) {
            Fail("mailbox: senders did not finish within 20 s of the end (a broker is blocked)");
            joiner.detach();
            return false;
        }
        joiner.join();
        if (bothWays) {
            if (!WaitFor([&] { return toB.received == sentAB && toA.received == sentBA; }, 20))
                Fail(Format("mailbox: %llu of %llu messages A to B and %llu of %llu B to A arrived",
                            static_cast<unsigned long long>(toB.received.load()),
                            static_cast<unsigned long long>(sentAB.load()),
                            static_cast<unsigned long long>(toA.received.load()),
                            static_cast<unsigned long long>(sentBA.load())));
        }
        Clock::time_point start = Clock::now();
        a.AssignRemoteTransport(nullptr);
        b.AssignRemoteTransport(nullptr);
        c.AssignRemoteTransport(nullptr);
        if (stalledFd >= 0)
            close(stalledFd);
        double ms = MillisecondsSince(start);
        if (ms > 5000)
            Fail(Format("mailbox: removing the transports took %.0f ms", ms));
        return true;
    }
};

// ---- Hapsets ------------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool LoadSampleHapsets(const std::string& folder) {
    const std::string database = folder + "/soak.db";
    if (TM_CreateHapsetDatabase(database.c_str()) != 0)
        return false;
    for (const char* name : {"heartbeat.json", "sweep.json", "swell.json"}) {
        std::string document = ReadFile(std::string(DROVO_SAMPLES_DIR) + "/" + name);
        if (TM_AddHapsetDocumentToDatabase(database.c_str(), document.c_str()) != 0)
            return false;
    }
    int32_t loaded = LoadHapsetDatabase(database.c_str());
    g_hapsets = loaded > 0 ? loaded : 0;
    return loaded == 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::atof(argv[1]) <= 0) {
        std::fprintf(stderr, "usage: %s SECONDS [--skip pipe-both-ways|stalled-peer|"
                             "closed-port-files]...\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    std::set<std::string> skip;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--skip")
            skip.insert(argv[i + 1]);
    }
    Report report;
    // The kit's diagnostic lines would cost more than the work measured here.
    SetDrovoLogOutput(DROVO_LOG_SILENT);
    char folderTemplate[] = "/tmp/drovo-soak-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    const int descriptorsBefore = OpenDescriptors();

    report.Line("soak: %.0f s, %d devices on simulated controllers, %d client threads", seconds,
                kDevices, kClients);
    if (InitializeTI() != 0) {
        report.Line("soak: FAIL InitializeTI");
        return 1;
    }
    SetKillOnNaks(1);
    if (!LoadSampleHapsets(folder))
        Fail("the sample Hapsets did not load");
    for (Slot& slot : g_slots)
        StartController(slot);

    MailboxScenario mailbox(skip.count("pipe-both-ways") == 0, skip.count("stalled-peer") == 0);
    mailbox.Start();

    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back(ClientThread, 1000u + i);
    threads.emplace_back(FaultThread, 77u);
    if (skip.count("closed-port-files") == 0)
        threads.emplace_back(FileThread, folder);
    const int parkers = kClients + 1;
    StallWatch stalls;

    // Memory is sampled once a second; the first minute (the first third of a shorter run)
    // is warm-up: allocators and the sanitizers' pools grow to their working size.
    const double warmUp = std::min(60.0, seconds / 3);
    double rssAtWarmUp = 0, rssMax = 0;
    std::vector<double> rssSamples;  // one a second, after the warm-up
    int minute = 1;
    double nextMinute = 60;
    const double calmEvery = std::max(8.0, seconds / 8);
    double nextCalm = calmEvery;
    while (SecondsSince(start) < seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double now = SecondsSince(start);
        const double rss = ResidentMegabytes();
        if (now >= nextMinute) {
            report.Line("soak: minute %d: resident %.1f MB, heap in use %.1f MB", minute, rss,
                        HeapInUseMegabytes());
            ++minute;
            nextMinute += 60;
        }
        if (rssAtWarmUp == 0 && now >= warmUp)
            rssAtWarmUp = rss;
        if (rssAtWarmUp != 0) {
            rssMax = std::max(rssMax, rss);
            rssSamples.push_back(rss);
        }
        mailbox.Watch();
        if (now >= nextCalm && now + 3 < seconds) {
            g_pause = true;
            std::unique_lock<std::mutex> guard(g_parkLock);
            g_parkChanged.wait(guard, [&] { return g_parked == parkers; });
            guard.unlock();
            CalmCheck(stalls);
            g_pause = false;
            g_parkChanged.notify_all();
            nextCalm = now + calmEvery;
        }
    }
    g_pause = true;
    {
        std::unique_lock<std::mutex> guard(g_parkLock);
        g_parkChanged.wait(guard, [&] { return g_parked == parkers; });
    }
    CalmCheck(stalls);
    g_stop = true;
    g_parkChanged.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    const bool mailboxFinished = mailbox.Finish();
    const double rssAtEnd = ResidentMegabytes();

    Clock::time_point closing = Clock::now();
    CloseAll();
    UpdateTI();
    const double closeAllMs = MillisecondsSince(closing);
    for (Slot& slot : g_slots)
        slot.sim.reset();
    ShutdownTI();

    // Flat: the mean of the last samples is not above the mean of the first ones after the
    // warm-up by more than the noise of buffers in flight (a window of mailbox messages, pipe
    // buffers, the sanitizer's pools). A leak grows without bound and passes that margin.
    const size_t window = std::max<size_t>(1, std::min<size_t>(60, rssSamples.size() / 3));
    auto mean = [&](size_t from) {
        double sum = 0;
        for (size_t i = from; i < from + window && i < rssSamples.size(); ++i)
            sum += rssSamples[i];
        return sum / static_cast<double>(window);
    };
    const double rssEarly = rssSamples.empty() ? 0 : mean(0);
    const double rssLate = rssSamples.empty() ? 0 : mean(rssSamples.size() - window);
    if (rssEarly > 0 && rssLate - rssEarly > std::max(24.0, rssEarly * 0.15))
        Fail(Format("resident memory grew from %.1f MB to %.1f MB (means of %zu samples) after "
                    "the warm-up",
                    rssEarly, rssLate, window));

    report.Line("soak: commands accepted %llu, refused %llu; Hapset plays %llu (refused %llu); "
                "WriteToBoard %llu (failed %llu); UpdateTI %llu; replies seen %llu",
                (unsigned long long)g_count.commandsAccepted, (unsigned long long)g_count.commandsRefused,
                (unsigned long long)g_count.hapsetPlays, (unsigned long long)g_count.hapsetPlaysRefused,
                (unsigned long long)g_count.writes, (unsigned long long)g_count.writesFailed,
                (unsigned long long)g_count.updates, (unsigned long long)g_count.responses);
    report.Line("soak: connects %llu (failed %llu), closes %llu, worst Close %.1f ms, CloseAll at "
                "the end %.1f ms",
                (unsigned long long)g_count.connects, (unsigned long long)g_count.connectsFailed,
                (unsigned long long)g_count.closes, g_count.worstCloseUs / 1000.0, closeAllMs);
    report.Line("soak: faults: refusals %llu, fault lists %llu, silences %llu, junk prefixes %llu, "
                "split replies %llu, 0xEE %llu, belt changes %llu, garbage replies %llu, "
                "stopped reading %llu, hang-ups %llu",
                (unsigned long long)g_count.refusals, (unsigned long long)g_count.faultLists,
                (unsigned long long)g_count.silences, (unsigned long long)g_count.junk,
                (unsigned long long)g_count.chunking, (unsigned long long)g_count.controllerErrors,
                (unsigned long long)g_count.beltChanges, (unsigned long long)g_count.garbage,
                (unsigned long long)g_count.stalls, (unsigned long long)g_count.hangUps);
    report.Line("soak: calm checks %llu, marker pulses on the wire %llu of %llu (resends of late "
                "answers %llu, which put %llu on the wire again; %llu refused, %llu dropped; "
                "devices that stopped on their own %llu, connects starved %llu); fresh files "
                "checked %llu",
                (unsigned long long)g_count.calmChecks, (unsigned long long)g_count.markersSeen,
                (unsigned long long)g_count.markersSent, (unsigned long long)g_count.calmResends,
                (unsigned long long)g_count.markersAgain, (unsigned long long)g_count.markersRefused,
                (unsigned long long)g_count.markersDropped, (unsigned long long)g_count.calmStops,
                (unsigned long long)g_count.starvedConnects, (unsigned long long)g_count.filesChecked);
    report.Line("soak: mailbox: %llu messages of %d bytes A to B, %llu B to A, %llu failed sends; "
                "stalled peer: %llu sends, %llu rounds of local calls, worst %.1f ms",
                (unsigned long long)mailbox.sentAB, kMessageBytes,
                (unsigned long long)mailbox.sentBA, (unsigned long long)mailbox.failedSends,
                (unsigned long long)mailbox.stalledSends, (unsigned long long)mailbox.localCalls,
                mailbox.worstLocalUs / 1000.0);
    report.Line("soak: last errors after failed calls: %s", CodesText().c_str());
    report.Line("soak: resident memory %.1f MB after warm-up, at most %.1f MB after it; mean of "
                "the first and the last %zu s after it %.1f and %.1f MB; %.1f MB at the end",
                rssAtWarmUp, rssMax, window, rssEarly, rssLate, rssAtEnd);
    if (!mailboxFinished) {
        // A blocked broker cannot be destroyed; report without waiting for it.
        for (const std::string& note : g_notes)
            report.Line("soak: note %s", note.c_str());
        for (const std::string& failure : g_failures)
            report.Line("soak: FAIL %s", failure.c_str());
        std::fflush(nullptr);
        _exit(1);
    }
    rmdir(folder.c_str());
    const int descriptorsAfter = OpenDescriptors();
    report.Line("soak: open descriptors %d before, %d after", descriptorsBefore, descriptorsAfter);
    if (descriptorsAfter > descriptorsBefore)
        Fail(Format("%d descriptors left open", descriptorsAfter - descriptorsBefore));
    for (const std::string& skipped : skip)
        report.Line("soak: scenario %s skipped", skipped.c_str());
    for (const std::string& note : g_notes)
        report.Line("soak: note %s", note.c_str());
    for (const std::string& failure : g_failures)
        report.Line("soak: FAIL %s", failure.c_str());
    report.Line("soak: %s", g_failures.empty() ? "PASS" : "FAIL");
    return g_failures.empty() ? 0 : 1;
}
