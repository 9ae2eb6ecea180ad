/*
 * Tests the Mailbox broker, which delivers messages between clients. Clients register an address
 * and a callback. SendMessage delivers on the caller's thread, while PostMessage queues for the
 * dispatch thread that Initialize starts and Shutdown stops. Messages for addresses not registered
 * locally go to an attached remote transport while it is subscribed. A FakeTransport records what
 * the broker sends and the address lists it announces in a shared log, and Inbox collects
 * deliveries. StdoutCapture checks the exact line the broker logs for each refusal. A replaced
 * global operator new counts the allocations made on the test thread, to measure what a post
 * costs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "FakeTransport.h"
#include "Inbox.h"
#include "Poll.h"
#include "StdoutCapture.h"

namespace {

// The allocations of the thread that asks for it are counted; the dispatch thread's own work
// (and whatever else runs in the process) stays out of the count, so a loaded machine that
// schedules the threads differently cannot change it.
thread_local bool countingAllocations = false;
// Atomic because the test thread resets and reads it while other threads run; only threads with
// countingAllocations set add to it.
std::atomic<long> allocations{0};

}  // namespace

// Replaces global new for the whole test program. A zero-byte request still gets a distinct block,
// and failure throws bad_alloc as new must.
void* operator new(std::size_t size) {
    if (countingAllocations)
        ++allocations;
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

// Every block comes from malloc in the new above, so both delete forms release it with free.
void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

using Lines = std::vector<std::string>;

// A callback that declines every message, for registrations where only the act of registering
// matters.
bool Refuse(const MailboxMessageData&, void*, bool) {
    return false;
}

class BrokerTest : public ::testing::Test {
  protected:
    // A broker with a fake peer attached; the broker owns the transport.
    FakeTransport* AttachFake() {
        auto* fake = new FakeTransport(log);
        broker.AssignRemoteTransport(fake);
        return fake;
    }
    // Copies under the log's lock because the transport may record from the dispatch thread while
    // the test reads.
    std::vector<std::vector<uint32_t>> AddressLists() {
        std::lock_guard<std::mutex> guard(log->lock);
        return log->addressLists;
    }
    std::vector<std::vector<uint8_t>> Sent() {
        std::lock_guard<std::mutex> guard(log->lock);
        return log->sent;
    }

    // Shared with each fake, so its records, destroyed included, stay readable after the broker
    // has deleted the transport.
    std::shared_ptr<FakeTransportLog> log = std::make_shared<FakeTransportLog>();
    Mailbox broker;
    Inbox inbox;
};

// Addresses compare on their first four characters, so "ABCDzz" reaches "ABCD". The callback runs
// on this thread, marked immediate, and its answer becomes SendMessage's result.
TEST_F(BrokerTest, SendDeliversAtOnceAndReturnsWhatTheClientAnswered) {
    ASSERT_TRUE(broker.Register("ABCD", &Inbox::Callback, &inbox));
    for (bool answer : {true, false}) {
        inbox.answer = answer;
        EXPECT_EQ(broker.SendMessage("ABCDzz", "hi", 2, 7), answer);
    }
    auto got = inbox.Snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].address, "ABCD");
    EXPECT_EQ(got[0].data, "hi");
    EXPECT_EQ(got[0].type, 7);
    EXPECT_TRUE(got[0].immediate);
}

// PostMessage only queues; the dispatch thread delivers in posting order with immediate false.
TEST_F(BrokerTest, PostedMessagesArriveInOrderFromTheDispatchThread) {
    ASSERT_TRUE(broker.Register("ABCD", &Inbox::Callback, &inbox));
    broker.Initialize();
    for (int i = 0; i < 50; ++i) {
        std::string text = std::to_string(i);
        broker.PostMessage("ABCD", text.data(), static_cast<uint16_t>(text.size()), 0);
    }
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 50; }));
    auto got = inbox.Snapshot();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(got[i].data, std::to_string(i));
        EXPECT_FALSE(got[i].immediate);
    }
}

// A second Initialize or Shutdown does no harm. After Shutdown a post waits in its queue, and the
// 20 ms shows nothing arrived, until Initialize starts dispatch again.
TEST_F(BrokerTest, DispatchThreadStopsAndStartsAgain) {
    ASSERT_TRUE(broker.Register("ABCD", &Inbox::Callback, &inbox));
    broker.Initialize();
    broker.Initialize();
    broker.Shutdown();
    broker.PostMessage("ABCD", "a", 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(inbox.Count(), 0u);
    broker.Initialize();
    EXPECT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    broker.Shutdown();
    broker.Shutdown();
}

// "ABCDxyz" is refused as a re-registration of "ABCD" because only four characters count; "ABCDe"
// reads as registered for the same reason.
TEST_F(BrokerTest, RegistryChangesAreRefusedWithTheirLines) {
    Inbox second;
    StdoutCapture capture;
    EXPECT_TRUE(broker.Register("ABCD", &Inbox::Callback, &inbox));
    EXPECT_FALSE(broker.Register("ABCDxyz", &Inbox::Callback, &second));
    EXPECT_FALSE(broker.Register("NULL", nullptr, nullptr));
    EXPECT_FALSE(broker.Unregister("WXYZ"));
    EXPECT_FALSE(broker.IsRegistered("NULL"));
    EXPECT_FALSE(broker.IsRegistered(nullptr));
    EXPECT_TRUE(broker.IsRegistered("ABCDe"));
    EXPECT_TRUE(broker.SendMessage("ABCD", "x", 1, 0));
    EXPECT_EQ(inbox.Count(), 1u);  // the first registration stays
    EXPECT_EQ(second.Count(), 0u);
    EXPECT_EQ(
        capture.FinishLines(),
        (Lines{"[Mailbox] Client attempt to re-register: 'ABCDxyz'\n",
               "[Mailbox] Client cannot register without a callback: 'NULL'\n",
               "[Mailbox] Attempted to unregister a client that is not registered: 'WXYZ'\n"}));
    EXPECT_TRUE(broker.Unregister("ABCD"));
    EXPECT_FALSE(broker.IsRegistered("ABCD"));
}

// Unregistering drops the two queued "lost" messages with the mailbox, so registering the same
// address again does not bring them back; the 20 ms wait gives any survivor time to show up.
TEST_F(BrokerTest, UnregisterDestroysQueuedMessagesUndelivered) {
    ASSERT_TRUE(broker.Register("ABCD", &Inbox::Callback, &inbox));
    broker.PostMessage("ABCD", "lost", 4, 0);
    broker.PostMessage("ABCD", "lost", 4, 0);
    EXPECT_TRUE(broker.Unregister("ABCD"));
    ASSERT_TRUE(broker.Register("ABCD", &Inbox::Callback, &inbox));
    broker.Initialize();
    broker.PostMessage("ABCD", "kept", 4, 0);
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto got = inbox.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "kept");
}

// Two posts to one unregistered address give a single "found" and a single "Removed" line, because
// the pass discards the whole mailbox. Shutdown comes before FinishLines so no line lands after
// the check.
TEST_F(BrokerTest, MessagesForNobodyAreDroppedWithTheirLines) {
    StdoutCapture capture;
    EXPECT_FALSE(broker.SendMessage("NOON", "x", 1, 0));
    broker.PostMessage("WXYZ", "a", 1, 0);
    broker.PostMessage("WXYZ", "b", 1, 0);
    broker.Initialize();
    Lines expected = {"[Mailbox] SendMessage called for unregistered client: 'NOON'\n",
                      "[Mailbox] Mailbox found for unregistered client: 'WXYZ'\n",
                      "[Mailbox] Removed mailbox for unregistered client: 'WXYZ'\n"};
    EXPECT_TRUE(PollUntil([&] { return capture.Lines().size() >= 3; }));
    broker.Shutdown();
    EXPECT_EQ(capture.FinishLines(), expected);
}

// With a subscribed transport, messages for unknown addresses go to the peer: SendMessage forwards
// them at once, a post once the dispatch pass runs.
TEST_F(BrokerTest, ForwardsMessagesForUnknownAddressesToTheSubscribedPeer) {
    FakeTransport* fake = AttachFake();
    EXPECT_TRUE(broker.IsRemoteConnected());
    EXPECT_TRUE(broker.SendMessage("PEER", "hi", 2, 0x0102));
    broker.PostMessage("POST", "p", 1, 0);
    broker.Initialize();
    ASSERT_TRUE(PollUntil([&] { return Sent().size() == 2; }));
    broker.Shutdown();
    EXPECT_EQ(Sent()[0], Serialised("PEER", {'h', 'i'}, 0x0102));
    EXPECT_EQ(Sent()[1], Serialised("POST", {'p'}));

    StdoutCapture capture;
    // A send the fake reports as failed (0) makes SendMessage return false and log its line.
    fake->sendResult = 0;
    EXPECT_FALSE(broker.SendMessage("PEER", "hi", 2, 0));
    fake->sendResult = 1;
    // A 65528-byte payload fails serialisation, so it never reaches the transport.
    std::vector<uint8_t> big(65528);
    EXPECT_FALSE(broker.SendMessage("PEER", big.data(), 65528, 0));
    // Once unsubscribed, IsRemoteConnected turns false and the address takes the
    // unregistered-client path.
    fake->subscribed = false;
    EXPECT_FALSE(broker.IsRemoteConnected());
    EXPECT_FALSE(broker.SendMessage("PEER", "hi", 2, 0));
    Lines lines = capture.FinishLines();
    ASSERT_EQ(lines.size(), 3u);
    // The overflow line has no line end, so the next stamped line follows it directly.
    const std::string overflow = "[Mailbox] Integer overflow: Message too big!";
    EXPECT_EQ(lines[1].substr(0, overflow.size()), overflow);
    lines[1] = StdoutCapture::StripStamp(lines[1].substr(overflow.size()));
    EXPECT_EQ(lines,
              (Lines{"[Mailbox] Remote Connection Send failed for message with target 'PEER'\n",
                     "[Mailbox] GetDataSerializedBinary failed. Message will not send to target "
                     "'PEER'\n",
                     "[Mailbox] SendMessage called for unregistered client: 'PEER'\n"}));
    // Three: the two forwarded messages and the failed send, which the fake recorded; the
    // oversized and unsubscribed messages never reached it.
    EXPECT_EQ(Sent().size(), 3u);
}

// A message from the peer for a local address is delivered at once. While subscribed, one for an
// unknown address is dropped without a line and not sent back; once unsubscribed, it takes the
// unregistered path and its line.
TEST_F(BrokerTest, MessagesFromThePeerAreDeliveredButNeverSentBack) {
    FakeTransport* fake = AttachFake();
    ASSERT_TRUE(broker.Register("HERE", &Inbox::Callback, &inbox));
    fake->Receive(Serialised("HERE", {'o', 'k'}, 3));
    auto got = inbox.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "ok");
    EXPECT_TRUE(got[0].immediate);

    StdoutCapture capture;
    fake->Receive(Serialised("ELSE", {'x'}));  // subscribed: dropped quietly
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(capture.Lines().empty());
    fake->subscribed = false;
    fake->Receive(Serialised("ELSE", {'x'}));
    EXPECT_EQ(capture.FinishLines(),
              Lines{"[Mailbox] SendMessage called for unregistered client: 'ELSE'\n"});
}

// FromName gives "BAAA" a smaller value than "AAAB", so value order differs from alphabetical.
// Trace: attaching sends {aaab}; registering BAAA sends {baaa, aaab}; the refused duplicate and
// the refused unregister each resend it; unregistering AAAB sends {baaa}; Connect resends it.
// Unsubscribed, a registration sends nothing, so the count stays 6.
TEST_F(BrokerTest, AddressListGoesToThePeerInAscendingValueOrderAfterEveryChange) {
    const uint32_t aaab = MailboxAddress::FromName("AAAB");
    const uint32_t baaa = MailboxAddress::FromName("BAAA");  // smaller as a value
    ASSERT_LT(baaa, aaab);
    ASSERT_TRUE(broker.Register("AAAB", &Inbox::Callback, &inbox));
    FakeTransport* fake = AttachFake();
    ASSERT_TRUE(broker.Register("BAAA", &Inbox::Callback, &inbox));
    EXPECT_FALSE(broker.Register("BAAA", &Inbox::Callback, &inbox));
    EXPECT_FALSE(broker.Unregister("NONE"));
    ASSERT_TRUE(broker.Unregister("AAAB"));
    fake->Connect();
    using List = std::vector<uint32_t>;
    EXPECT_EQ(
        AddressLists(),
        (std::vector<List>{{aaab}, {baaa, aaab}, {baaa, aaab}, {baaa, aaab}, {baaa}, {baaa}}));
    fake->subscribed = false;
    ASSERT_TRUE(broker.Register("CCCC", &Inbox::Callback, &inbox));
    EXPECT_EQ(AddressLists().size(), 6u);
}

// Status comes from the local registry, then from the addresses the subscribed transport stored;
// "THERE" matches the stored "THER" on four characters. Any other address gets the fake's
// remoteStatusOtherwise, and IsRegistered holds only for REGISTERED. Unsubscribed, the stored
// addresses no longer count.
TEST_F(BrokerTest, StatusOfRemoteAddressesComesFromTheSubscribedTransport) {
    ASSERT_TRUE(broker.Register("HERE", &Inbox::Callback, &inbox));
    EXPECT_EQ(broker.GetMailboxStatus("THERE"), MAILBOX_ADDRESS_STATUS_NOT_REGISTERED);
    FakeTransport* fake = AttachFake();
    const uint32_t there = MailboxAddress::FromName("THER");
    fake->StoreRemoteAddresses(&there, 1);
    EXPECT_EQ(broker.GetMailboxStatus("HERE"), MAILBOX_ADDRESS_STATUS_REGISTERED);
    EXPECT_EQ(broker.GetMailboxStatus("THERE"), MAILBOX_ADDRESS_STATUS_REGISTERED);
    EXPECT_TRUE(broker.IsRegistered("THERE"));
    EXPECT_EQ(broker.GetMailboxStatus("GONE"), MAILBOX_ADDRESS_STATUS_NOT_REGISTERED);
    fake->remoteStatusOtherwise = MAILBOX_ADDRESS_STATUS_UNKNOWN;
    EXPECT_EQ(broker.GetMailboxStatus("GONE"), MAILBOX_ADDRESS_STATUS_UNKNOWN);
    EXPECT_FALSE(broker.IsRegistered("GONE"));
    fake->subscribed = false;
    EXPECT_EQ(broker.GetMailboxStatus("THERE"), MAILBOX_ADDRESS_STATUS_NOT_REGISTERED);
    EXPECT_FALSE(broker.IsRegistered("THERE"));
}

// Assigning a second transport shuts down and destroys the first at once; the Mailbox destructor
// does the same to the transport it still holds.
TEST_F(BrokerTest, ReplacedAndFinalTransportsAreShutDownBeforeTheyAreDestroyed) {
    auto second = std::make_shared<FakeTransportLog>();
    {
        Mailbox local;
        local.AssignRemoteTransport(new FakeTransport(log));
        local.AssignRemoteTransport(new FakeTransport(second));
        EXPECT_TRUE(log->destroyed);
        EXPECT_TRUE(log->shutDownBeforeDestroyed);
        EXPECT_FALSE(second->destroyed);
    }
    EXPECT_TRUE(second->destroyed);
    EXPECT_TRUE(second->shutDownBeforeDestroyed);
}

// The exception leaves SendMessage, yet another thread can still register, so the broker's lock
// was released on the way out. In the dispatch pass each throw is logged and the pass goes on:
// BAD! sees three messages (one sent, two posted) and GOOD still gets its own.
TEST_F(BrokerTest, AThrowingClientNeitherHoldsTheLockNorCostsOthersTheirMessages) {
    Inbox thrower;
    thrower.throwOnDelivery = true;
    ASSERT_TRUE(broker.Register("BAD!", &Inbox::Callback, &thrower));
    ASSERT_TRUE(broker.Register("GOOD", &Inbox::Callback, &inbox));
    EXPECT_THROW(broker.SendMessage("BAD!", "x", 1, 0), std::runtime_error);
    std::thread other([&] { EXPECT_TRUE(broker.Register("OTHR", &Refuse, nullptr)); });
    other.join();

    StdoutCapture capture;
    broker.PostMessage("BAD!", "1", 1, 0);
    broker.PostMessage("BAD!", "2", 1, 0);
    broker.PostMessage("GOOD", "3", 1, 0);
    broker.Initialize();
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    broker.Shutdown();
    EXPECT_EQ(thrower.Count(), 3u);
    EXPECT_EQ(capture.FinishLines(),
              (Lines{"[Mailbox] Client callback threw for 'BAD!': client failed\n",
                     "[Mailbox] Client callback threw for 'BAD!': client failed\n"}));
}

// A client that, from its dispatch-pass callback, unregisters itself and posts to another
// client changes both maps while the pass walks them.
struct Leaver {
    Mailbox* broker;
    int calls = 0;
    // Runs on the dispatch thread inside a pass, removing its own mailbox and adding to ZZZZ's
    // while the pass walks both maps.
    static bool Callback(const MailboxMessageData&, void* context, bool) {
        auto* self = static_cast<Leaver*>(context);
        ++self->calls;
        self->broker->Unregister("LEAV");
        self->broker->PostMessage("ZZZZ", "after", 5, 0);
        return true;
    }
};

// The post made inside the callback still reaches ZZZZ even though the registry changed mid-pass.
TEST_F(BrokerTest, CallbacksMayChangeTheRegistryAndPostDuringAPass) {
    Leaver leaver{&broker};
    ASSERT_TRUE(broker.Register("LEAV", &Leaver::Callback, &leaver));
    ASSERT_TRUE(broker.Register("ZZZZ", &Inbox::Callback, &inbox));
    for (int i = 0; i < 3; ++i)
        broker.PostMessage("LEAV", "x", 1, 0);
    StdoutCapture capture;
    broker.Initialize();
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    broker.Shutdown();
    // Discards the broker's lines; only the deliveries matter here.
    capture.FinishLines();
    EXPECT_EQ(leaver.calls, 1);  // the rest went with the client, undelivered
    EXPECT_EQ(inbox.Snapshot()[0].data, "after");
    EXPECT_FALSE(broker.IsRegistered("LEAV"));
}

// Null messages are ignored, SendMessage(nullptr) returns false, and a created message can be
// released without ever being sent.
TEST_F(BrokerTest, NullAndUnusedMessagesAreHandledQuietly) {
    broker.UnallocateMessage(nullptr);
    broker.UnallocateMessage(broker.CreateMessage("ABCD", "x", 1, 0));
    EXPECT_FALSE(broker.SendMessage(nullptr));
    broker.PostMessage(nullptr);
}

// Once a client's mailbox has been used, a post costs one allocation: the message, which holds
// its data; queues keep their capacity from pass to pass.
TEST_F(BrokerTest, APostMakesOneAllocationOnceTheMailboxIsWarm) {
    std::atomic<int> delivered{0};
    auto count = [](const MailboxMessageData&, void* context, bool) {
        ++*static_cast<std::atomic<int>*>(context);
        return true;
    };
    ASSERT_TRUE(broker.Register("CNT1", count, &delivered));
    broker.Initialize();
    bool allDelivered = true;
    // Each post waits for its delivery before the next, so every post meets a drained queue and
    // the count measures posts one at a time.
    auto postOneByOne = [&](int posts) {
        for (int i = 0; i < posts; ++i) {
            int before = delivered;
            broker.PostMessage("CNT1", "payload", 7, 0);
            allDelivered = PollUntil([&] { return delivered > before; }) && allDelivered;
        }
    };
    // Ten warm-up posts give the mailbox and its queues their capacity before counting starts.
    postOneByOne(10);
    allocations = 0;
    // Only this thread counts, so the dispatch thread's allocations stay out of the total.
    countingAllocations = true;
    postOneByOne(100);
    countingAllocations = false;
    EXPECT_TRUE(allDelivered);
    // Each post allocates its message. Now and then a dispatch pass has just swapped a queue
    // without capacity into the mailbox, and the next post grows it once: a few more blocks
    // at most, never one per post.
    EXPECT_LE(allocations, 103);
    EXPECT_GE(allocations, 100);  // the count itself works
}

}  // namespace
