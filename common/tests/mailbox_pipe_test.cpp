#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeTransport.h"
#include "Inbox.h"
#include "Poll.h"
#include "RawPipePeer.h"
#include "StdoutCapture.h"
#include "UniqueName.h"

struct NamedPipeTestAccess {
    // For pipes made afterwards.
    static void SetWriteStallLimit(int ms) { NamedPipe::defaultWriteStallLimitMs = ms; }
};

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

Bytes Cat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A broker whose pipe transport is the client of a raw peer that the test plays.
class PipeTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(broker.Register("AAAB", &Inbox::Callback, &inbox));
        ASSERT_TRUE(broker.Register("BAAA", &Inbox::Callback, &inbox));
        ASSERT_TRUE(broker.Register("CCCC", &Inbox::Callback, &inbox));
        MailboxHelpers::AddPipeClientToMailbox(broker, name.c_str());
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(PollUntil([&] { return broker.IsRemoteConnected(); }));
    }

    std::string name = UniquePipeName("transport");
    RawPipePeer peer{name};
    Inbox inbox;
    Mailbox broker;  // destroyed first: it shuts its transport down
};

// The list goes out when the transport is attached and again when the monitor sees the
// connection, so one, two or (when the monitor is late) a later copy may come; the test waits for
// the frames it needs rather than for a time.
TEST_F(PipeTransportTest, AddressListsAndMessagesGoOutInTheirLayouts) {
    // On connection: 21 bytes behind the header 00 15, addresses ascending by value.
    EXPECT_EQ(peer.ReadFramed(), Cat({0x00, 0x15, 0xFF, 0x00, 0xFF, 0x00, 0x01, 0x03, 0, 0, 0},
                                     {'B', 'A', 'A', 'A', 'A', 'A', 'A', 'B', 'C', 'C', 'C', 'C'}));
    for (const char* name : {"AAAB", "BAAA", "CCCC"})
        broker.Unregister(name);
    const Bytes emptyList = {0x00, 0x09, 0xFF, 0x00, 0xFF, 0x00, 0x01, 0, 0, 0, 0};
    Bytes frame;
    do {
        frame = peer.ReadFramed();
        ASSERT_FALSE(frame.empty()) << "no empty list came";
        ASSERT_EQ(frame[2], 0xFF) << "only lists are sent here";
    } while (frame != emptyList);

    EXPECT_TRUE(broker.SendMessage("PEER", "hi", 2, 0x0304));
    do {
        frame = peer.ReadFramed();
    } while (frame == emptyList);
    EXPECT_EQ(frame, Cat({0x00, 0x0A}, Serialised("PEER", {'h', 'i'}, 0x0304)));
}

TEST_F(PipeTransportTest, PeerListReplacesTheRemoteListAndMessagesArrive) {
    peer.WriteFramed(UpdateMessage({"PEER", "XXXX"}, 2));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("PEERS"); }));
    EXPECT_EQ(broker.GetMailboxStatus("XXXX"), MAILBOX_ADDRESS_STATUS_REGISTERED);
    EXPECT_EQ(broker.GetMailboxStatus("ZZZZ"), MAILBOX_ADDRESS_STATUS_NOT_REGISTERED);

    peer.WriteFramed(Serialised("CCCC", {'y', 'o'}, 9));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    EXPECT_EQ(inbox.Snapshot()[0].data, "yo");
    EXPECT_TRUE(inbox.Snapshot()[0].immediate);

    peer.WriteFramed(UpdateMessage({}, 0));
    ASSERT_TRUE(PollUntil([&] { return !broker.IsRegistered("PEER"); }));
    EXPECT_EQ(broker.GetMailboxStatus("XXXX"), MAILBOX_ADDRESS_STATUS_NOT_REGISTERED);
}

TEST_F(PipeTransportTest, MalformedPipeMessagesAreDroppedWithTheirLines) {
    peer.WriteFramed(UpdateMessage({"PEER"}, 1));
    StdoutCapture capture;
    struct Case {
        const char* what;
        Bytes message;
        const char* line;  // null: dropped without a line
    };
    const std::vector<Case> cases = {
        {"short message without magic", {'A', 'B', 'C', 'D', 'E', 'F'}, nullptr},
        {"magic alone is too short for a control message", {0xFF, 0x00, 0xFF, 0x00}, nullptr},
        {"unknown command",
         {0xFF, 0x00, 0xFF, 0x00, 0x02, 0, 0, 0, 0},
         "[MailboxPipe] Unsupported control message command: 2\n"},
        {"update without its count",
         {0xFF, 0x00, 0xFF, 0x00, 0x01, 0x00, 0x00},
         "[MailboxPipe] MAILBOX_PIPE_CONTROL_COMMAND_UPDATE_ADDRESSES missing data. Expected 4 "
         "bytes, got 2\n"},
        {"update announcing more than it holds", Cat(UpdateMessage({"XXXX"}, 2), {}),
         "[MailboxPipe] MAILBOX_PIPE_CONTROL_COMMAND_UPDATE_ADDRESSES missing data. Expected 8 "
         "bytes, got 4\n"},
        {"message shorter than its header announces",
         {'C', 'C', 'C', 'C', 10, 0, 0, 0, 1, 2},
         "[MailboxPipe] Exception creating mailbox message: Data length announced in the header "
         "exceeds the bytes given!\n"},
    };
    for (const Case& c : cases)
        peer.WriteFramed(c.message);
    peer.WriteFramed(Serialised("CCCC", {'!'}));  // in order behind all of them
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    Lines lines = capture.FinishLines();
    Lines expected;
    for (const Case& c : cases) {
        if (c.line != nullptr)
            expected.push_back(c.line);
    }
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(broker.IsRegistered("PEER"));  // the bad updates changed nothing
    EXPECT_FALSE(broker.IsRegistered("XXXX"));
}

// The largest thing a peer can announce is an update's count: 2^29 addresses are 2 GB. Nothing
// is allocated for it; the peer gets the missing-data line and loses the pipe, and what it had
// reported before stays until the disconnection empties the list.
TEST_F(PipeTransportTest, UpdateAnnouncingTwoGigabytesClosesThePipeWithoutAllocating) {
    peer.WriteFramed(UpdateMessage({"PEER"}, 1));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("PEER"); }));
    StdoutCapture capture;
    peer.WriteFramed(UpdateMessage({"XXXX"}, 0x20000000));
    ASSERT_TRUE(PollUntil([&] { return !broker.IsRemoteConnected(); }));
    Lines lines = capture.FinishLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[MailboxPipe] MAILBOX_PIPE_CONTROL_COMMAND_UPDATE_ADDRESSES missing data. Expected "
              "2147483647 bytes, got 4\n");
    EXPECT_EQ(lines[1].rfind("[MailboxPipe] Peer announced 536870912 addresses, more than any "
                             "message holds; closing \\\\.\\pipe\\transport-",
                             0),
              0u)
        << lines[1];
    EXPECT_FALSE(broker.IsRegistered("PEER"));
    EXPECT_TRUE(broker.SendMessage("CCCC", "local", 5, 0));
}

TEST_F(PipeTransportTest, UpdateOfMoreThan1024AddressesKeepsTheFirst1024) {
    std::vector<std::string> names;
    for (int i = 0; i < 1100; ++i) {
        char name[5];
        snprintf(name, sizeof name, "%04d", i);
        names.push_back(name);
    }
    peer.WriteFramed(UpdateMessage(names, 1100));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("1023"); }));
    EXPECT_TRUE(broker.IsRegistered("0000"));
    EXPECT_FALSE(broker.IsRegistered("1024"));
}

TEST_F(PipeTransportTest, PeerThatGoesAwayIsReportedAndItsListEmptied) {
    peer.WriteFramed(UpdateMessage({"PEER"}, 1));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("PEER"); }));
    peer.Close();
    ASSERT_TRUE(PollUntil([&] { return !broker.IsRemoteConnected(); }));
    EXPECT_FALSE(broker.IsRegistered("PEER"));
    StdoutCapture capture;
    EXPECT_FALSE(broker.SendMessage("PEER", "x", 1, 0));
    EXPECT_EQ(capture.FinishLines(),
              Lines{"[Mailbox] SendMessage called for unregistered client: 'PEER'\n"});
}

TEST(MailboxPipe, SubscriptionRulesAndSendWithoutAPeer) {
    MailboxPipe transport;
    const uint8_t bytes[8] = {};
    EXPECT_EQ(transport.Send(bytes, sizeof bytes), std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(transport.UnsubscribeFromRemote());
    try {
        transport.SubscribeToRemote("nomode", 0);
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Unsupported pipe mode!");
    }
    transport.Initialize(MAILBOX_PIPE_MODE_CLIENT);
    std::string name = UniquePipeName("nobody");
    EXPECT_TRUE(transport.SubscribeToRemote(name.c_str(), 0));
    EXPECT_FALSE(transport.SubscribeToRemote(name.c_str(), 0));
    EXPECT_FALSE(transport.IsSubscribedToRemote());
    EXPECT_EQ(transport.Send(bytes, sizeof bytes), std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(transport.UnsubscribeFromRemote());
    EXPECT_TRUE(transport.SubscribeToRemote(name.c_str(), 0));
    StdoutCapture capture;
    transport.Shutdown();
    EXPECT_FALSE(transport.SubscribeToRemote("", 0));  // refused names leave no pipe behind
    EXPECT_TRUE(transport.SubscribeToRemote(name.c_str(), 0));
    std::vector<uint32_t> many(1025, 1);
    transport.OnLocalAddressesChanged(many.data(), many.size());
    // The pipe's read thread adds its connect lines at its own pace; look for ours among them.
    Lines lines = capture.FinishLines();
    for (const char* line :
         {"[Pipe] Cannot create pipe, nullptr or 0 length string provided for name.\r\n",
          "[MailboxPipe] OnLocalAddressesChanged unepxected size: 1025\n"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
}

}  // namespace

namespace {

// Sends to a peer that stopped reading queue without waiting, up to a limit past which they are
// refused with a line; the pipe stays up until the stall limit, and shutting down is prompt.
TEST(MailboxPipe, SendsToAPeerThatStoppedReadingQueueUpToALimitThenAreRefused) {
    std::string name = UniquePipeName("stuck");
    RawPipePeer peer(name);
    MailboxPipe transport;
    transport.Initialize(MAILBOX_PIPE_MODE_CLIENT);
    ASSERT_TRUE(transport.SubscribeToRemote(name.c_str(), 0));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PollUntil([&] { return transport.IsSubscribedToRemote(); }));
    std::vector<uint8_t> chunk(65535, 0x5A);
    StdoutCapture capture;
    uint64_t accepted = 0;
    uint64_t result = 0;
    for (int i = 0; i < 1000; ++i) {
        result = transport.Send(chunk.data(), chunk.size());
        if (result != chunk.size())
            break;
        accepted += chunk.size();
    }
    EXPECT_EQ(result, 0u);
    EXPECT_GE(accepted, NamedPipe::kMaxQueuedBytes - chunk.size());
    EXPECT_TRUE(transport.IsSubscribedToRemote());
    Lines lines = capture.FinishLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Pipe] Message of 65535 bytes refused: ", 0), 0u) << lines[0];
    transport.Shutdown();
    EXPECT_FALSE(transport.IsSubscribedToRemote());
}

}  // namespace

namespace {

// A peer that accepts the connection and never reads: once the pipe is full, nothing local may
// wait for it. Every step runs on a worker; a step that hangs fails the test instead of hanging
// it, and closing the peer then frees the worker.
TEST(MailboxPipe, PeerThatNeverReadsLeavesLocalTrafficAndShutdownPrompt) {
    std::string name = UniquePipeName("never");
    RawPipePeer peer(name);
    auto broker = std::make_unique<Mailbox>();
    Inbox inbox;
    ASSERT_TRUE(broker->Register("LOCL", &Inbox::Callback, &inbox));
    broker->Initialize();
    MailboxHelpers::AddPipeClientToMailbox(*broker, name.c_str());
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PollUntil([&] { return broker->IsRemoteConnected(); }));

    const char* steps[] = {"60 KB sends to the peer", "SendMessage to a local client", "Register",
                           "PostMessage",          "AssignRemoteTransport(nullptr)",
                           "Shutdown",             "destruction"};
    std::atomic<int> step{0};
    std::thread worker([&] {
        std::vector<uint8_t> big(60000, 0x42);
        for (int i = 0; i < 20; ++i)
            broker->SendMessage("PEER", big.data(), static_cast<uint16_t>(big.size()), 0);
        ++step;
        broker->SendMessage("LOCL", "now", 3, 0);
        ++step;
        broker->Register("NEWC", &Inbox::Callback, &inbox);
        ++step;
        broker->PostMessage("LOCL", "later", 5, 0);
        ++step;
        broker->AssignRemoteTransport(nullptr);
        ++step;
        broker->Shutdown();
        ++step;
        broker.reset();
        ++step;
    });
    bool prompt = PollUntil([&] { return step == 7; }, std::chrono::seconds(20));
    int reached = step;
    peer.Close();
    worker.join();
    EXPECT_TRUE(prompt) << "stuck at: " << steps[reached];
    std::vector<std::string> local;
    for (const Delivery& delivery : inbox.Snapshot())
        local.push_back(delivery.data);
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(local.front(), "now");
}

}  // namespace

namespace {

// A server-end broker whose peer stops reading: the stall limit cuts that peer off, every message
// the broker answered as sent either reached the peer whole or is counted as dropped, and the
// server serves the next peer, which gets the address list, no leftovers and a clean remote list.
TEST(MailboxPipe, ServerServesTheNextPeerAfterCuttingOffAStalledOneAndCountsWhatItDropped) {
    NamedPipeTestAccess::SetWriteStallLimit(300);
    std::string name = UniquePipeName("cutoff");
    Inbox inbox;
    Mailbox broker;
    ASSERT_TRUE(broker.Register("LOCL", &Inbox::Callback, &inbox));
    MailboxHelpers::AddPipeServerToMailbox(broker, name.c_str());
    const Bytes list = Cat({0x00, 0x0D}, UpdateMessage({"LOCL"}, 1));

    RawPipePeer stalled;
    ASSERT_TRUE(stalled.Connect(name));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRemoteConnected(); }));
    EXPECT_EQ(stalled.ReadFramed(), list);
    stalled.WriteFramed(UpdateMessage({"OLDP"}, 1));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("OLDP"); }));
    uint64_t answeredSent = 0;
    {
        StdoutCapture quiet;  // refusals and the cut-off have lines of their own
        std::vector<uint8_t> big(60000, 0x42);
        while (broker.IsRemoteConnected()) {
            if (broker.SendMessage("OLDP", big.data(), static_cast<uint16_t>(big.size()), 0))
                ++answeredSent;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const uint64_t arrived = stalled.DrainFramed().size();
    // What the cut-off dropped may be counted a moment after the broker already tells the peer
    // gone; a slowed run (a sanitizer) can read the count in between.
    PollUntil([&] { return arrived + broker.GetDroppedRemoteMessageCount() >= answeredSent; },
              std::chrono::seconds(5));
    EXPECT_GT(broker.GetDroppedRemoteMessageCount(), 0u);
    EXPECT_EQ(arrived + broker.GetDroppedRemoteMessageCount(), answeredSent);

    RawPipePeer next;
    ASSERT_TRUE(next.Connect(name));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRemoteConnected(); }));
    EXPECT_EQ(next.ReadFramed(), list);
    EXPECT_FALSE(broker.IsRegistered("OLDP"));
    next.WriteFramed(UpdateMessage({"NEWP"}, 1));
    ASSERT_TRUE(PollUntil([&] { return broker.IsRegistered("NEWP"); }));
    EXPECT_TRUE(broker.SendMessage("NEWP", "hi", 2, 7));
    EXPECT_EQ(next.ReadFramed(), Cat({0x00, 0x0A}, Serialised("NEWP", {'h', 'i'}, 7)));
    next.WriteFramed(Serialised("LOCL", {'y', 'o'}, 9));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    EXPECT_EQ(inbox.Snapshot()[0].data, "yo");

    // The figure outlives the transport that counted it.
    const uint64_t dropped = broker.GetDroppedRemoteMessageCount();
    broker.AssignRemoteTransport(nullptr);
    EXPECT_EQ(broker.GetDroppedRemoteMessageCount(), dropped);
    NamedPipeTestAccess::SetWriteStallLimit(NamedPipe::kWriteStallLimitMs);
}

}  // namespace
