// A C program's view of a daemon's device: the public exports only, against a real tactord and
// a simulated controller program, both started here on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DrovoWire.h"
#include "Vibrolink.h"

namespace {

// A child program whose standard output is read line by line.
class Program {
  public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
    }
    ~Program() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        close(m_out);
    }

    // The next line, or "" when none came within ten seconds.
    std::string Line() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const size_t end = m_buffered.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffered.substr(0, end);
                m_buffered.erase(0, end + 1);
                return line;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return "";
            pollfd wait{m_out, POLLIN, 0};
            if (poll(&wait, 1, 100) > 0) {
                char chunk[4096];
                const ssize_t got = read(m_out, chunk, sizeof chunk);
                if (got <= 0)
                    return "";
                m_buffered.append(chunk, size_t(got));
            }
        }
    }

    // True once a line containing text came within ten seconds.
    bool Saw(const std::string& text) {
        for (std::string line = Line(); !line.empty(); line = Line()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffered;
};

std::atomic<int> g_replies{0};
std::atomic<int> g_firmwareReplies{0};

void OnReply(int32_t, const uint8_t* packet, int32_t length) {
    if (!packet)
        return;
    ++g_replies;
    DrovoReply reply{};
    if (DecodeReply(packet, length, &reply) == 0 && reply.kind == DROVO_REPLY_KIND_FIRMWARE)
        ++g_firmwareReplies;
}

class RemotePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_link = ::testing::TempDir() + "remote-sim-" + std::to_string(getpid());
        unlink(m_link.c_str());
        m_sim = std::make_unique<Program>(
            std::vector<std::string>{SIMCONTROLLER_PATH, "--json", "--link", m_link});
        ASSERT_FALSE(m_sim->Line().empty());
        m_daemon = std::make_unique<Program>(std::vector<std::string>{
            TACTORD_PATH, "--listen", "127.0.0.1:0", "belt=" + m_link});
        const std::string first = m_daemon->Line();
        const size_t at = first.find("127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << first;
        m_address = "127.0.0.1:" + std::to_string(std::atoi(first.c_str() + at + 10));
        ASSERT_EQ(InitializeTI(), 0);
    }
    void TearDown() override {
        ShutdownTI();
        m_daemon.reset();
        m_sim.reset();
    }

    // Connects belt, trying again while the daemon is still opening its controller.
    int32_t ConnectBelt() {
        const std::string port = "tactord://" + m_address + "/belt";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int32_t id = Connect(port.c_str(), VIBROLINK_PLATFORM_DAEMON, OnReply);
            if (id >= 0)
                return id;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    std::string m_link, m_address;
    std::unique_ptr<Program> m_sim, m_daemon;
};

// True once condition holds, asking again for up to seconds.
template <typename Condition>
bool Eventually(Condition condition, int seconds = 5) {
    for (int attempt = 0; attempt < seconds * 100; ++attempt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST_F(RemotePlatformTest, PulseReachesTheSimulatorAndRepliesReachTheCallback) {
    g_replies = 0;
    g_firmwareReplies = 0;
    const int32_t id = ConnectBelt();
    ASSERT_GE(id, 0) << GetLastDrovoError();
    // The firmware answer travels as an event and reaches the callback a moment after Connect.
    EXPECT_TRUE(Eventually([] { return g_firmwareReplies.load() >= 1; }));
    // The connect's own questions are answered before the pulse goes, as a program's first
    // command usually follows its connect some time later.
    EXPECT_EQ(WaitDeviceIdle(id, 10000), 0);
    ASSERT_EQ(Pulse(id, 4, 100, 0), 0);
    EXPECT_TRUE(m_sim->Saw("pulse tactor 4 for 100 ms"));
    EXPECT_EQ(WaitDeviceIdle(id, 5000), 0);
    // A daemon slowed down (a loaded sanitizer run) may relay the answer past the silence
    // limit; the kit then takes it as a late reply, which still counts.
    DrovoDeviceStats stats{};
    EXPECT_TRUE(Eventually([id, &stats] {
        return GetDeviceStats(id, &stats) == 0 && stats.acknowledgements >= 1;
    })) << "written " << stats.packetsWritten << ", resent " << stats.resends << ", refused "
        << stats.refusals << ", dropped unsent " << stats.actionsDroppedUnsent << ", replies "
        << g_replies.load();
    EXPECT_EQ(Close(id), 0);
}

TEST_F(RemotePlatformTest, FailedConnectsSayWhy) {
    struct Case {
        std::string port;
        int32_t type;
        int error;
    } cases[] = {
        {"tactord://" + m_address + "/nothing", VIBROLINK_PLATFORM_DAEMON, ENODEV},
        // The prefix alone chooses the daemon's platform, whatever type is given.
        {"tactord://" + m_address + "/nothing", VIBROLINK_PLATFORM_SERIAL, ENODEV},
        {"tactord://127.0.0.1:1/belt", VIBROLINK_PLATFORM_DAEMON, ECONNREFUSED},
        // Names that are no daemon's device.
        {"tactord://" + m_address, VIBROLINK_PLATFORM_DAEMON, EINVAL},
        {"tactord://" + m_address + "/", VIBROLINK_PLATFORM_DAEMON, EINVAL},
        {"tactord://127.0.0.1/belt", VIBROLINK_PLATFORM_DAEMON, EINVAL},
        {"tactord://:7470/belt", VIBROLINK_PLATFORM_DAEMON, EINVAL},
        {"tactord://127.0.0.1:0/belt", VIBROLINK_PLATFORM_DAEMON, EINVAL},
        {"tactord://127.0.0.1:70000/belt", VIBROLINK_PLATFORM_DAEMON, EINVAL},
        {"tactord://127.0.0.1:7x/belt", VIBROLINK_PLATFORM_DAEMON, EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Connect(c.port.c_str(), c.type, nullptr), -1) << c.port;
        EXPECT_EQ(GetLastDrovoError(), 202001) << c.port;
        char reason[512];
        EXPECT_EQ(GetLastConnectFailure(reason, sizeof reason), c.error) << c.port << reason;
        EXPECT_NE(reason[0], '\0');
    }
}

}  // namespace
