// Two brokers in two processes: this test's and the one of the mailbox_peer helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Inbox.h"
#include "Poll.h"
#include "UniqueName.h"

extern char** environ;

namespace {

class Peer {
  public:
    Peer(const std::string& mode, const std::string& argument) {
        std::vector<std::string> args = {MAILBOX_PEER_PATH, mode, argument};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, MAILBOX_PEER_PATH, nullptr, nullptr, argv.data(), environ), 0);
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Ends the process at once (closing its end of every connection).
    void Kill() {
        if (pid_ > 0)
            kill(pid_, SIGKILL);
    }
    // The exit status once the process ends within the limit; -1 otherwise.
    int Wait() {
        int status = 0;
        bool ended = PollUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                               std::chrono::seconds(30));
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
};

std::vector<std::string> Texts(Inbox& inbox) {
    std::vector<std::string> texts;
    for (const Delivery& delivery : inbox.Snapshot())
        texts.push_back(delivery.data);
    return texts;
}

bool Received(Inbox& inbox, const std::string& text, size_t times = 1) {
    auto texts = Texts(inbox);
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text)) >= times;
}

TEST(MailboxTwoProcesses, PipeCarriesMessagesAndAddressListsBothWays) {
    std::string name = UniquePipeName("twoproc");
    Peer peer("pipe-client", name);  // starts first and retries until the server exists
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Inbox inbox;
    Mailbox broker;
    ASSERT_TRUE(broker.Register("TEST", &Inbox::Callback, &inbox));
    broker.Initialize();
    MailboxHelpers::AddPipeServerToMailbox(broker, name.c_str());
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("ECHO"); }));
    EXPECT_EQ(broker.GetMailboxStatus("PEER"), MAILBOX_ADDRESS_STATUS_REGISTERED);
    EXPECT_EQ(broker.GetMailboxStatus("NONE"), MAILBOX_ADDRESS_STATUS_NOT_REGISTERED);

    EXPECT_TRUE(broker.SendMessage("ECHO", "ping", 4, 41));
    broker.PostMessage("ECHO", "post", 4, 0);
    ASSERT_TRUE(
        PollUntil([&] { return Received(inbox, "echo:ping") && Received(inbox, "echo:post"); }));
    Delivery first = inbox.Snapshot()[0];
    EXPECT_EQ(first.type, 42);
    EXPECT_TRUE(first.immediate);

    // Our registry changes reach the peer ahead of the question that follows them.
    ASSERT_TRUE(broker.Register("TST2", &Inbox::Callback, &inbox));
    EXPECT_TRUE(broker.SendMessage("ECHO", "status:TST2", 11, 0));
    ASSERT_TRUE(PollUntil([&] { return Received(inbox, "status:TST2=1"); }));
    ASSERT_TRUE(broker.Unregister("TST2"));
    EXPECT_TRUE(broker.SendMessage("ECHO", "status:TST2", 11, 0));
    ASSERT_TRUE(PollUntil([&] { return Received(inbox, "status:TST2=2"); }));

    EXPECT_TRUE(broker.SendMessage("ECHO", "exit", 4, 0));
    EXPECT_EQ(peer.Wait(), 0);
    ASSERT_TRUE(PollUntil([&] { return !broker.IsRemoteConnected(); }));
    EXPECT_FALSE(broker.IsRegistered("ECHO"));
}

// The big messages of mailbox_peer's flood, the same both ways.
constexpr uint16_t kBigMessage = 60000;

std::string BigMessage(int message) {
    std::string bytes(kBigMessage, '\0');
    for (int j = 0; j < kBigMessage; ++j)
        bytes[j] = static_cast<char>(static_cast<uint8_t>(message * 7 + j));
    return bytes;
}

// Both processes fill the pipe towards each other at the same time: every pipe buffer is full
// long before either side has sent all, so each side's reader must drain while its own broker
// is busy sending.
TEST(MailboxTwoProcesses, PipeCarriesFloodsBothWaysAtOnceCompleteAndInOrder) {
    constexpr int kCount = 40;
    std::string name = UniquePipeName("flood");
    Peer peer("pipe-client", name);
    Inbox inbox;
    Mailbox broker;
    ASSERT_TRUE(broker.Register("TEST", &Inbox::Callback, &inbox));
    broker.Initialize();
    MailboxHelpers::AddPipeServerToMailbox(broker, name.c_str());
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("SINK"); }));

    ASSERT_TRUE(broker.SendMessage("ECHO", "flood:40", 8, 0));
    std::atomic<int> sent{0};
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i) {
            std::string bytes = BigMessage(i);
            if (broker.SendMessage("SINK", bytes.data(), kBigMessage, static_cast<uint16_t>(i)))
                ++sent;
        }
    });
    auto bigOnes = [&] {
        size_t count = 0;
        for (const Delivery& delivery : inbox.Snapshot())
            count += delivery.data.size() == kBigMessage;
        return count;
    };
    bool allIn = PollUntil([&] { return bigOnes() == kCount && sent == kCount; },
                           std::chrono::seconds(60));
    if (!allIn)
        peer.Kill();  // frees a sender stuck for good, so the test can end and report
    sender.join();
    ASSERT_TRUE(allIn) << "received " << bigOnes() << ", sent " << sent;

    std::vector<Delivery> deliveries = inbox.Snapshot();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(deliveries[i].type, i);
        EXPECT_TRUE(deliveries[i].data == BigMessage(i)) << i;
    }
    EXPECT_TRUE(broker.SendMessage("ECHO", "sink?", 5, 0));
    ASSERT_TRUE(PollUntil([&] { return Received(inbox, "sink:40:ok"); }));
    EXPECT_TRUE(broker.SendMessage("ECHO", "exit", 4, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

TEST(MailboxTwoProcesses, UdpCarriesMessagesBothWaysOnceBetweenMutualSubscribers) {
    Inbox inbox;
    Mailbox broker;
    ASSERT_TRUE(broker.Register("TEST", &Inbox::Callback, &inbox));
    auto* udp = new MailboxUdp();
    udp->Initialize(0);
    broker.AssignRemoteTransport(udp);
    Peer peer("udp", std::to_string(udp->GetBoundPort()));

    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    std::string hello = inbox.Snapshot()[0].data;
    ASSERT_EQ(hello.rfind("hello:", 0), 0u);
    // Subscribing back makes each side both the other's remote and its client; every message
    // still travels once each way.
    ASSERT_TRUE(
        udp->SubscribeToRemote("127.0.0.1", static_cast<uint16_t>(std::stoi(hello.substr(6)))));
    EXPECT_TRUE(broker.SendMessage("ECHO", "ping", 4, 0));
    EXPECT_TRUE(broker.SendMessage("ECHO", "last", 4, 0));
    ASSERT_TRUE(PollUntil([&] { return Received(inbox, "echo:last"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong second copy
    EXPECT_EQ(Texts(inbox), (std::vector<std::string>{hello, "echo:ping", "echo:last"}));

    EXPECT_TRUE(broker.SendMessage("ECHO", "exit", 4, 0));
    EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
