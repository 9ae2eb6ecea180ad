// Mailboxes in separate processes exchange messages through a real broker: two peer processes
// register the same address, each gets every message once and in order, and what they send
// back arrives in each sender's order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "MqttNode.h"

namespace {

pid_t StartPeer(const std::string& url, const char* protocol) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(MQTT_PEER_PATH, "mqtt_peer", url.c_str(), protocol, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int WaitForExit(pid_t pid) {
    for (int i = 0; i < 5000; ++i) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class MailboxMqttTwoProcessTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MailboxMqttTwoProcessTest, EachPeerProcessGetsEveryMessageOnceAndInOrder) {
    drovo_test::MosquittoBroker broker;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    const std::string url = broker.Url("kit", "lab");
    MqttNode node(url, static_cast<uint16_t>(std::atoi(GetParam())));
    ASSERT_TRUE(node.linked);
    Inbox inbox;
    ASSERT_TRUE(node.Register("TEST", inbox));
    pid_t peers[2] = {StartPeer(url, GetParam()), StartPeer(url, GetParam())};
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() >= 2; }, std::chrono::seconds(30)));

    constexpr int kMessages = 1000;
    for (int i = 0; i < kMessages; ++i) {
        std::string text = "n" + std::to_string(i);
        ASSERT_TRUE(
            node.mailbox.SendMessage("PEER", text.data(), static_cast<uint16_t>(text.size()), 0));
    }
    std::string send = "send:" + std::to_string(kMessages);
    ASSERT_TRUE(
        node.mailbox.SendMessage("PEER", send.data(), static_cast<uint16_t>(send.size()), 0));
    ASSERT_TRUE(node.mailbox.SendMessage("PEER", "report", 6, 0));
    // Two "ready", two reports, and each peer's numbered messages.
    const size_t expected = 2 + 2 + 2 * kMessages;
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() >= expected; }, std::chrono::seconds(60)))
        << inbox.Count();
    ASSERT_TRUE(node.mailbox.SendMessage("PEER", "exit", 4, 0));
    for (pid_t peer : peers)
        EXPECT_EQ(WaitForExit(peer), 0);

    std::vector<Delivery> deliveries = inbox.Snapshot();
    EXPECT_EQ(deliveries.size(), expected);
    int reports = 0;
    std::map<std::string, int> copies;
    // The two peers' streams interleave; each number comes once from each, and a peer's own
    // stream is in order, so the k-th copy of "n<i>" can only come after the k-th of "n<i-1>".
    std::vector<int> seen(kMessages, 0);
    for (const Delivery& d : deliveries) {
        if (d.data.rfind("got:", 0) == 0) {
            EXPECT_EQ(d.data, "got:" + std::to_string(kMessages) + ":ok");
            ++reports;
        } else if (d.data[0] == 'n') {
            int i = std::stoi(d.data.substr(1));
            ++seen[i];
            if (i > 0) {
                EXPECT_LE(seen[i], seen[i - 1]) << d.data;
            }
        }
    }
    EXPECT_EQ(reports, 2);
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(seen[i], 2) << i;
}

INSTANTIATE_TEST_SUITE_P(Mqtt311And5, MailboxMqttTwoProcessTest, ::testing::Values("4", "5"));

}  // namespace
