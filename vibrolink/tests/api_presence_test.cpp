// Controllers that come and go, end to end through the exported functions: a simulated controller
// program on a --link path killed mid-stream and started again, and a controller hanging up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ApiTestSupport.h"
#include "Poll.h"
#include "SimController.h"
#include "SimPacket.h"

extern char** environ;

namespace {

using drovo_sim::SimPacket;
using Pulse_ = std::pair<int, int>;  // tactor, duration in 10 ms units

std::mutex g_lock;
std::vector<std::vector<int32_t>> g_states;  // id, state, reason as told
std::map<Pulse_, int> g_written;             // pulses in packets the kit wrote

void OnState(int32_t id, int32_t state, int32_t reason) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_states.push_back({id, state, reason});
}

void OnOutgoing(int32_t, const uint8_t* bytes, int32_t length) {
    const SimPacket packet = SimPacket::FromBytes(std::vector<uint8_t>(bytes, bytes + length));
    std::lock_guard<std::mutex> hold(g_lock);
    for (const drovo_sim::SimAction& action : packet.actions) {
        if (action.command == 0x11 && action.data.size() == 2)
            ++g_written[{action.data[0], action.data[1]}];
    }
}

void OnReply(int32_t, const uint8_t*, int32_t) {}

bool Told(int32_t id, int32_t state, int32_t reason) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (const auto& change : g_states) {
        if (change == std::vector<int32_t>{id, state, reason})
            return true;
    }
    return false;
}

bool WaitFor(const std::function<bool()>& condition) {
    return PollUntil(condition, std::chrono::seconds(20));
}

bool Present(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The simulated controller program on a link path, writing one JSON line per packet to a file.
// Kill ends it with SIGKILL, as a controller that loses power: it cleans nothing up.
class SimProcess {
  public:
    SimProcess(const std::string& link, const std::string& output) {
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string program = SIMCONTROLLER_PATH;
        std::vector<char*> argv = {program.data(), const_cast<char*>("--link"),
                                   const_cast<char*>(link.c_str()), const_cast<char*>("--json"),
                                   nullptr};
        if (posix_spawn(&m_pid, program.c_str(), &files, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~SimProcess() { Kill(); }
    bool Started() const { return m_pid > 0; }
    void Kill() {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

// The pulses a simulator program received, from its JSON lines.
std::map<Pulse_, int> PulsesReceived(const std::string& output) {
    std::map<Pulse_, int> seen;
    std::ifstream in(output);
    std::string line;
    const std::string name = "\"name\":\"Pulse\"";
    const std::string data = "\"data\":\"";
    while (std::getline(in, line)) {
        for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
            const size_t hex = line.find(data, at);
            if (hex == std::string::npos)
                break;
            const std::string bytes = line.substr(hex + data.size(), 4);
            ++seen[{std::stoi(bytes.substr(0, 2), nullptr, 16),
                    std::stoi(bytes.substr(2, 2), nullptr, 16)}];
        }
    }
    return seen;
}

class PresenceTest : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        std::lock_guard<std::mutex> hold(g_lock);
        g_states.clear();
        g_written.clear();
        ASSERT_EQ(SetDeviceStateCallback(OnState), 0);
    }
    void TearDown() override {
        SetDeviceStateCallback(nullptr);
        KitTest::TearDown();
    }
};

// The i-th pulse of a stream, each one different so that each can be followed.
Pulse_ NthPulse(int i) {
    return {1 + i % 8, 1 + i / 8};
}

TEST_F(PresenceTest, AKilledControllerComesBackUnderItsIdAndEveryPulseIsAccountedFor) {
    char folder[] = "/tmp/presence-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string link = dir + "/controller";
    auto first = std::make_unique<SimProcess>(link, dir + "/first.jsonl");
    ASSERT_TRUE(first->Started());
    ASSERT_TRUE(WaitFor([&] { return Present(link); }));

    const int32_t id = Connect(link.c_str(), 1, OnReply);
    ASSERT_GE(id, 0) << GetLastDrovoError();
    EXPECT_TRUE(Told(id, VIBROLINK_STATE_CONNECTED, 0));
    SetOutgoingDataCallback(OnOutgoing);
    ASSERT_EQ(SetAutoReconnect(id, 1), 0);
    ASSERT_EQ(SetTimeline(id, 4096), 0);

    constexpr int kBeforeKill = 100, kWhileGone = 20, kTotal = 200;
    std::set<Pulse_> accepted;
    int refused = 0;
    auto send = [&](int i) {
        const Pulse_ pulse = NthPulse(i);
        if (Pulse(id, pulse.first, pulse.second * 10, 0) == 0) {
            accepted.insert(pulse);
        } else {
            EXPECT_EQ(GetLastDrovoError(), 202002);
            ++refused;
        }
        SetLastDrovoError(0);
    };
    for (int i = 0; i < kBeforeKill; ++i) {
        ASSERT_EQ(WaitForActionCapacity(id, 1, 10000), 0);
        send(i);
    }
    first->Kill();
    ASSERT_TRUE(
        WaitFor([&] { return Told(id, VIBROLINK_STATE_GONE, VIBROLINK_STOPPED_PORT_GONE); }));
    // Waiting: the ID is kept, refuses commands and survives the sweep.
    EXPECT_EQ(GetDeviceStopReason(id), VIBROLINK_STOPPED_PORT_GONE);
    for (int i = kBeforeKill; i < kBeforeKill + kWhileGone; ++i)
        send(i);
    EXPECT_EQ(refused, kWhileGone);
    EXPECT_EQ(UpdateTI(), 0);
    EXPECT_EQ(GetDeviceStopReason(id), VIBROLINK_STOPPED_PORT_GONE);

    auto second = std::make_unique<SimProcess>(link, dir + "/second.jsonl");
    ASSERT_TRUE(second->Started());
    ASSERT_TRUE(WaitFor([&] { return Told(id, VIBROLINK_STATE_BACK, 0); }));
    EXPECT_EQ(GetDeviceStopReason(id), VIBROLINK_DEVICE_RUNNING);
    for (int i = kBeforeKill + kWhileGone; i < kTotal; ++i) {
        ASSERT_EQ(WaitForActionCapacity(id, 1, 10000), 0);
        send(i);
    }
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    EXPECT_EQ(refused, kWhileGone) << "the device takes commands again";

    // Every accepted pulse was written once or counted as dropped; the stream after the return
    // reached the new controller whole.
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    std::map<Pulse_, int> written;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        written = g_written;
    }
    uint64_t unwritten = 0;
    for (const Pulse_& pulse : accepted) {
        auto found = written.find(pulse);
        if (found == written.end())
            ++unwritten;
        else
            EXPECT_EQ(found->second, 1) << pulse.first << "/" << pulse.second;
    }
    EXPECT_EQ(written.size() + unwritten, accepted.size()) << "nothing written that was not sent";
    EXPECT_EQ(unwritten, stats.actionsDroppedUnsent + stats.actionsDroppedListFull)
        << written.size() << " written of " << accepted.size();
    // The simulator's lines reach its file a moment after it answered.
    EXPECT_TRUE(WaitFor([&] {
        const std::map<Pulse_, int> afterReturn = PulsesReceived(dir + "/second.jsonl");
        for (int i = kBeforeKill + kWhileGone; i < kTotal; ++i) {
            if (afterReturn.count(NthPulse(i)) != 1)
                return false;
        }
        return true;
    }));
    for (const auto& received : PulsesReceived(dir + "/first.jsonl"))
        EXPECT_EQ(written.count(received.first), 1u);
    // The timeline went on in the same ring across the return: every accepted pulse ended once.
    std::map<uint64_t, int> ends;
    DrovoTimelineEvent events[256];
    int32_t got;
    while ((got = ReadTimeline(id, events, 256, 0)) > 0) {
        for (int32_t i = 0; i < got; ++i) {
            if (events[i].command != 0x11)
                continue;
            EXPECT_EQ(events[i].deviceId, id);
            const bool end = events[i].kind == DROVO_EVENT_ACKNOWLEDGED ||
                             events[i].kind == DROVO_EVENT_REFUSED ||
                             events[i].kind == DROVO_EVENT_DROPPED;
            ends[events[i].sequence] += end ? 1 : 0;
        }
    }
    EXPECT_EQ(ends.size(), accepted.size());
    for (const auto& [sequence, count] : ends)
        EXPECT_EQ(count, 1) << "pulse " << sequence;
    SetOutgoingDataCallback(nullptr);
    second.reset();
    std::system(("rm -rf " + dir).c_str());
}

// Without reconnection a port that goes away stops its device for good at once, with no resend;
// with it, Close ends the wait and the ID's reason becomes the client's close.
TEST_F(PresenceTest, APortThatGoesAwayStopsTheDeviceWithoutTheSilenceSteps) {
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "reconnecting" : "not reconnecting");
        drovo_sim::SimController sim;
        ASSERT_TRUE(sim.Ok());
        const int32_t id = Connect(sim.PortName().c_str(), 1, OnReply);
        ASSERT_GE(id, 0);
        ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
        if (reconnect) {
            ASSERT_EQ(SetAutoReconnect(id, 1), 0);
        }
        sim.HangUp();
        const int32_t told = reconnect ? VIBROLINK_STATE_GONE : VIBROLINK_STATE_STOPPED;
        ASSERT_TRUE(WaitFor([&] { return Told(id, told, VIBROLINK_STOPPED_PORT_GONE); }));
        if (reconnect) {
            ASSERT_EQ(Close(id), 0);
            EXPECT_TRUE(Told(id, VIBROLINK_STATE_STOPPED, VIBROLINK_STOPPED_CLOSED));
            EXPECT_EQ(GetDeviceStopReason(id), VIBROLINK_STOPPED_CLOSED);
        } else {
            EXPECT_EQ(GetDeviceStopReason(id), VIBROLINK_STOPPED_PORT_GONE);
            SetLastDrovoError(0);
            ASSERT_EQ(UpdateTI(), 0);
        }
        SetLastDrovoError(0);
    }
}

// A link removed while its port stays open is a port gone for the client; made again, the device
// comes back through it.
TEST_F(PresenceTest, ALinkRemovedAndMadeAgainIsFollowed) {
    drovo_sim::SimController sim;
    ASSERT_TRUE(sim.Ok());
    char folder[] = "/tmp/presence-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string link = std::string(folder) + "/controller";
    ASSERT_EQ(symlink(sim.PortName().c_str(), link.c_str()), 0);
    const int32_t id = Connect(link.c_str(), 1, OnReply);
    ASSERT_GE(id, 0);
    ASSERT_EQ(SetAutoReconnect(id, 1), 0);
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_TRUE(
        WaitFor([&] { return Told(id, VIBROLINK_STATE_GONE, VIBROLINK_STOPPED_PORT_GONE); }));
    ASSERT_EQ(symlink(sim.PortName().c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return Told(id, VIBROLINK_STATE_BACK, 0); }));
    const size_t before = sim.PacketCount();
    ASSERT_EQ(Pulse(id, 3, 100, 0), 0);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    EXPECT_GT(sim.PacketCount(), before);
    ASSERT_EQ(Close(id), 0);
    unlink(link.c_str());
    rmdir(folder);
}

// A program killed with SIGKILL leaves its link behind, and the pseudo-terminal it pointed to may
// be given to another program at once. The kit must wait for the link to be made again rather
// than open whatever the old link leads to now. Here the old link is kept and made to lead to a
// second controller through a link in between, as a reused terminal number would.
TEST_F(PresenceTest, ALinkLeftBehindIsNotFollowedToAnotherControllerUntilMadeAgain) {
    auto first = std::make_unique<drovo_sim::SimController>();
    drovo_sim::SimController second;
    ASSERT_TRUE(first->Ok() && second.Ok());
    char folder[] = "/tmp/presence-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string inner = std::string(folder) + "/terminal";
    const std::string link = std::string(folder) + "/controller";
    const std::string fresh = std::string(folder) + "/fresh";
    ASSERT_EQ(symlink(first->PortName().c_str(), inner.c_str()), 0);
    ASSERT_EQ(symlink(inner.c_str(), link.c_str()), 0);
    const int32_t id = Connect(link.c_str(), 1, OnReply);
    ASSERT_GE(id, 0);
    ASSERT_EQ(SetAutoReconnect(id, 1), 0);

    first.reset();  // the controller hangs up
    ASSERT_TRUE(
        WaitFor([&] { return Told(id, VIBROLINK_STATE_GONE, VIBROLINK_STOPPED_PORT_GONE); }));
    ASSERT_EQ(symlink(second.PortName().c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), inner.c_str()), 0);
    // Long enough for the watcher and several attempts to have acted, had they followed it.
    usleep(300000);
    EXPECT_FALSE(Told(id, VIBROLINK_STATE_BACK, 0));
    EXPECT_EQ(second.PacketCount(), 0u);

    ASSERT_EQ(symlink(inner.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return Told(id, VIBROLINK_STATE_BACK, 0); }));
    ASSERT_EQ(Pulse(id, 3, 100, 0), 0);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    EXPECT_GT(second.PacketCount(), 0u);
    ASSERT_EQ(Close(id), 0);
    unlink(link.c_str());
    unlink(inner.c_str());
    rmdir(folder);
}

TEST_F(PresenceTest, SetAutoReconnectRefusesIdsWithoutARunningDevice) {
    const int32_t planning = AddFalseDevice();
    ASSERT_GE(planning, 0);
    const struct {
        const char* what;
        int32_t id;
    } cases[] = {{"never given", 40},
                 {"negative", -1},
                 {"beyond the last", 65},
                 {"a planning device", planning}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetAutoReconnect(c.id, 1), -1);
        EXPECT_EQ(GetLastDrovoError(), 202002);
        SetLastDrovoError(0);
    }
}

}  // namespace
