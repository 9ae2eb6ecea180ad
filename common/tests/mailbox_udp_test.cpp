/*
 * Tests the UDP mailbox transport against brokers in the same process and against plain loopback
 * sockets. It covers one-byte subscribe and unsubscribe datagrams, how Send counts the endpoints
 * it reached, the exact lines printed for foreign or malformed datagrams, client time-outs,
 * binding again after a busy port, and a flood that fills the client table. MailboxUdpTestAccess
 * changes private limits before Initialize. RawUdp plays each foreign endpoint, UdpPair joins two
 * brokers, and StdoutCapture collects the printed lines. Most checks poll, because datagrams
 * arrive asynchronously and may not have been handled when the sending call returns.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "FakeTransport.h"
#include "Inbox.h"
#include "Poll.h"
#include "StdoutCapture.h"

// Writes private fields of MailboxUdp; the tests that use it call it before Initialize, so the
// transport starts with these values.
struct MailboxUdpTestAccess {
    static void SetClientTimeout(MailboxUdp& transport, float seconds) {
        transport.clientTimeoutSeconds = seconds;
    }
    static void SetMaxClients(MailboxUdp& transport, size_t count) {
        transport.maxClients = count;
    }
};

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// A plain UDP socket on loopback that plays a foreign endpoint.
class RawUdp {
  public:
    // Binds to loopback port 0 so the system picks a free port, then reads that port back with
    // getsockname, so Port and KeyText name the real endpoint.
    RawUdp() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = Loopback(0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t size = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~RawUdp() { close(fd_); }

    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    void SendTo(uint16_t port, const Bytes& bytes) {
        sockaddr_in to = Loopback(port);
        // This ASSERT only returns from SendTo, so a short send fails the test while the caller
        // goes on.
        ASSERT_EQ(
            sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
    }
    // The next datagram, or nothing after ten seconds.
    Bytes Receive() {
        // Any result other than one ready descriptor (time-out or error) gives an empty vector, so
        // a comparison with an expected datagram fails instead of hanging.
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1)
            return {};
        // 65535 bytes holds any UDP payload; the vector is then cut to what recv returned, or to
        // zero on error.
        Bytes bytes(65535);
        ssize_t count = recv(fd_, bytes.data(), bytes.size(), 0);
        bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return bytes;
    }
    uint16_t Port() const { return port_; }
    // The low 32 bits of the transport's key for this endpoint, as its lines print them.
    std::string KeyText() const {
        // Example: port 0x1234 becomes the bytes 0x12, 0x34 in memory, which combine to 0x12 |
        // 0x34 << 8 = 0x3412 and print as 0x0000000000003412.
        uint16_t network = htons(port_);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&network);
        char text[32];
        snprintf(text, sizeof text, "0x%016x", static_cast<unsigned>(bytes[0] | bytes[1] << 8));
        return text;
    }

  private:
    int fd_;
    uint16_t port_;
};

bool Contains(const Lines& lines, const std::string& line) {
    // Matches whole lines only, including the trailing newline the captured lines keep.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Two brokers in one process, each with a UDP transport on a port of the system's choice.
struct UdpPair {
    // Neither transport subscribes here, so each test chooses who subscribes to whom. The raw
    // pointers go to the brokers right after Initialize binds them to ports of the system's
    // choice.
    UdpPair() {
        a = new MailboxUdp();
        b = new MailboxUdp();
        a->Initialize(0);
        b->Initialize(0);
        brokerA.AssignRemoteTransport(a);
        brokerB.AssignRemoteTransport(b);
        EXPECT_TRUE(brokerA.Register("AAAA", &Inbox::Callback, &inboxA));
        EXPECT_TRUE(brokerB.Register("BBBB", &Inbox::Callback, &inboxB));
    }
    // Declared before the brokers so they outlive them: members are destroyed in reverse order,
    // and the brokers keep these inboxes as callback contexts.
    Inbox inboxA, inboxB;
    Mailbox brokerA, brokerB;
    MailboxUdp* a;  // owned by the brokers
    MailboxUdp* b;
};

TEST(MailboxUdp, SubscriberForwardsThroughItsBrokerAndReceivesFromTheOther) {
    UdpPair pair;
    // B subscribes to A: B's broker gets a remote, and A adds B to its client table once the
    // subscribe datagram arrives.
    ASSERT_TRUE(pair.b->SubscribeToRemote("127.0.0.1", pair.a->GetBoundPort()));
    EXPECT_TRUE(pair.brokerB.IsRemoteConnected());
    EXPECT_TRUE(pair.brokerB.SendMessage("AAAA", "to a", 4, 2));
    ASSERT_TRUE(PollUntil([&] { return pair.inboxA.Count() == 1; }));
    EXPECT_EQ(pair.inboxA.Snapshot()[0].data, "to a");
    EXPECT_EQ(pair.inboxA.Snapshot()[0].type, 2);
    EXPECT_TRUE(pair.inboxA.Snapshot()[0].immediate);

    // A subscribed to nobody, so its broker does not forward; its transport still reaches B,
    // which is in A's client table since B's subscribe datagram arrived.
    EXPECT_FALSE(pair.brokerA.IsRemoteConnected());
    // Send returns the number of endpoints it reached; only B is in A's table, so the count is 1.
    Bytes toB = Serialised("BBBB", {'t', 'o', ' ', 'b'});
    EXPECT_EQ(pair.a->Send(toB.data(), toB.size()), 1u);
    ASSERT_TRUE(PollUntil([&] { return pair.inboxB.Count() == 1; }));
    EXPECT_EQ(pair.inboxB.Snapshot()[0].data, "to b");

    // A subscription alone gives B no knowledge of A's addresses, so AAAA stays UNKNOWN rather
    // than registered.
    EXPECT_EQ(pair.brokerB.GetMailboxStatus("AAAA"), MAILBOX_ADDRESS_STATUS_UNKNOWN);
    EXPECT_FALSE(pair.brokerB.IsRegistered("AAAA"));
}

// Two sides subscribed to each other: each is the other's remote and client, and still gets
// every message once, counted once.
TEST(MailboxUdp, EndpointThatIsBothRemoteAndClientReceivesOnce) {
    UdpPair pair;
    // Capture starts before subscribing so the Added client line cannot be missed.
    StdoutCapture capture;
    ASSERT_TRUE(pair.a->SubscribeToRemote("127.0.0.1", pair.b->GetBoundPort()));
    ASSERT_TRUE(pair.b->SubscribeToRemote("127.0.0.1", pair.a->GetBoundPort()));
    // Only the start of the line is matched because the line goes on with the key. Waiting for it
    // ensures B is in A's table before A sends.
    std::string added = "[MailboxUdp] Added client 127.0.0.1:" + std::to_string(pair.b->GetBoundPort());
    ASSERT_TRUE(PollUntil([&] {
        Lines lines = capture.Lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(added, 0) == 0;
        });
    }));
    Bytes once = Serialised("BBBB", {'o', 'n', 'c', 'e'});
    // B is both A's remote and A's client, yet Send counts it once.
    EXPECT_EQ(pair.a->Send(once.data(), once.size()), 1u);
    EXPECT_TRUE(pair.brokerA.SendMessage("BBBB", "last", 4, 0));
    ASSERT_TRUE(PollUntil([&] { return pair.inboxB.Count() >= 2; }));
    // The sleep gives a duplicate time to arrive before the exact comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong second copy
    std::vector<std::string> texts;
    for (const Delivery& delivery : pair.inboxB.Snapshot())
        texts.push_back(delivery.data);
    EXPECT_EQ(texts, (std::vector<std::string>{"once", "last"}));
}

TEST(MailboxUdp, SendCountsEndpointsAndRefusesSubscriptionSizedData) {
    MailboxUdp transport;
    transport.Initialize(0);
    Bytes message = Serialised("ABCD", {1, 2, 3});
    // With no remote and no clients, Send reaches nobody and returns 0.
    EXPECT_EQ(transport.Send(message.data(), message.size()), 0u);
    RawUdp remote, first, second;
    ASSERT_TRUE(transport.SubscribeToRemote("127.0.0.1", remote.Port()));
    // SubscribeToRemote sends the remote the single byte 0xFF.
    EXPECT_EQ(remote.Receive(), Bytes{0xFF});
    first.SendTo(transport.GetBoundPort(), {0xFF});
    second.SendTo(transport.GetBoundPort(), {0xFF});
    // Polls because the two clients are added asynchronously; 3 is the remote plus both clients.
    // Each attempt also delivers a copy, which is why the loop below skips long datagrams.
    ASSERT_TRUE(PollUntil([&] { return transport.Send(message.data(), message.size()) == 3; }));
    EXPECT_EQ(first.Receive(), message);

    StdoutCapture capture;
    // Lengths 0 and 1 are refused with the largest uint64 value and one line each; a one-byte
    // datagram would look like a subscription.
    EXPECT_EQ(transport.Send(message.data(), 1), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(transport.Send(message.data(), 0), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(capture.FinishLines(),
              (Lines{"[MailboxUdp] Send() failed: Cannot send length <= 1.\n",
                     "[MailboxUdp] Send() failed: Cannot send length <= 1.\n"}));
    // Unsubscribing sends 0x00 to the remote. The message copies queued ahead of it are skipped
    // until a datagram of at most one byte arrives. A second unsubscribe returns false.
    EXPECT_TRUE(transport.UnsubscribeFromRemote());
    Bytes last;
    do {
        last = remote.Receive();  // the messages sent above come first
    } while (last.size() > 1);
    EXPECT_EQ(last, Bytes{0x00});
    EXPECT_FALSE(transport.UnsubscribeFromRemote());
}

TEST(MailboxUdp, SubscribeNeedsADottedAddressAndAPort) {
    MailboxUdp transport;
    transport.Initialize(0);
    StdoutCapture capture;
    // Only numeric addresses pass inet_pton, so both a host name and nullptr fail with the same
    // line.
    EXPECT_FALSE(transport.SubscribeToRemote("localhost", 5000));
    EXPECT_FALSE(transport.SubscribeToRemote(nullptr, 5000));
    EXPECT_FALSE(transport.IsSubscribedToRemote());
    EXPECT_EQ(capture.FinishLines(),
              (Lines{"[MailboxUdp] inet_pton() failed!\n", "[MailboxUdp] inet_pton() failed!\n"}));
    // Port 0 returns true but leaves the transport unsubscribed; a second subscribe to the same
    // remote returns false.
    EXPECT_TRUE(transport.SubscribeToRemote("127.0.0.1", 0));
    EXPECT_FALSE(transport.IsSubscribedToRemote());
    RawUdp remote;
    EXPECT_TRUE(transport.SubscribeToRemote("127.0.0.1", remote.Port()));
    EXPECT_TRUE(transport.IsSubscribedToRemote());
    EXPECT_FALSE(transport.SubscribeToRemote("127.0.0.1", remote.Port()));
    EXPECT_EQ(transport.GetRemoteAddressStatus("ABCD"), MAILBOX_ADDRESS_STATUS_UNKNOWN);
}

TEST(MailboxUdp, ForeignDatagramsAreHandledWithTheirLines) {
    Mailbox broker;
    Inbox inbox;
    auto* transport = new MailboxUdp();
    transport->Initialize(0);
    broker.AssignRemoteTransport(transport);
    ASSERT_TRUE(broker.Register("HERE", &Inbox::Callback, &inbox));
    uint16_t port = transport->GetBoundPort();
    RawUdp stranger;
    std::string endpoint = "127.0.0.1:" + std::to_string(stranger.Port());

    StdoutCapture capture;
    // Expected handling: an unsubscribe from an unknown endpoint prints nothing, the first 0xFF
    // adds it, the repeat prints nothing, 0x01 is an unexpected one-byte value, five bytes are
    // shorter than a header, and the serialised message reaches HERE.
    stranger.SendTo(port, {0x00});  // unsubscribe from a stranger: nothing
    stranger.SendTo(port, {0xFF});
    stranger.SendTo(port, {0xFF});  // known: only its timer restarts
    stranger.SendTo(port, {0x01});
    stranger.SendTo(port, {'A', 'B', 'C', 'D', 'E'});
    stranger.SendTo(port, Serialised("HERE", {'o', 'k'}));
    ASSERT_TRUE(PollUntil([&] { return inbox.Count() == 1; }));
    // An empty datagram gives the recvfrom 0x0 line; the following 0x00 removes the stranger.
    stranger.SendTo(port, {});  // ends its pass
    stranger.SendTo(port, {0x00});
    // Five is the number of lines expected; the full comparison then also proves there is no extra
    // line.
    ASSERT_TRUE(PollUntil([&] { return capture.Lines().size() >= 5; }));
    EXPECT_EQ(
        capture.FinishLines(),
        (Lines{
            "[MailboxUdp] Added client " + endpoint + ". (key: " + stranger.KeyText() + ")\n",
            "[MailboxUdp] Unexpected Sub/Unsub message value: 0x1.\n",
            "[MailboxUdp] Exception creating mailbox message: Data length less than the "
            "size of a header!\n",
            "[MailboxUdp] Unexpected recvfrom return value: 0x0.\n",
            "[MailboxUdp] Removed client " + endpoint + ". (key: " + stranger.KeyText() + ")\n"}));
    EXPECT_EQ(inbox.Snapshot()[0].data, "ok");
}

// The time-out is shortened to one second; the sweep and its line are the real ones.
TEST(MailboxUdp, SilentClientsTimeOutAndSendingKeepsThemAlive) {
    MailboxUdp transport;
    // Must come before Initialize, like every MailboxUdpTestAccess call here.
    MailboxUdpTestAccess::SetClientTimeout(transport, 1.0f);
    transport.Initialize(0);
    RawUdp kept, silent;
    auto timedOut = [](const RawUdp& endpoint) {
        return "[MailboxUdp] Client 127.0.0.1:" + std::to_string(endpoint.Port()) +
               " has timed out. Marking [" + endpoint.KeyText() + "] for removal.\n";
    };
    Bytes message = Serialised("ABCD", {1});
    StdoutCapture capture;
    // The silent client subscribes once and never hears from the transport. After its time-out
    // line, Send counts 0, so it was removed.
    silent.SendTo(transport.GetBoundPort(), {0xFF});
    ASSERT_TRUE(PollUntil([&] { return Contains(capture.Lines(), timedOut(silent)); }));
    EXPECT_EQ(transport.Send(message.data(), message.size()), 0u);

    kept.SendTo(transport.GetBoundPort(), {0xFF});
    ASSERT_TRUE(PollUntil([&] { return transport.Send(message.data(), message.size()) == 1; }));
    // 30 rounds of 100 ms cover three one-second time-outs. The client stays counted and never
    // times out, so each send to it restarts its timer.
    for (int i = 0; i < 30; ++i) {  // three time-out periods, sending every 100 ms
        transport.Send(message.data(), message.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(transport.Send(message.data(), message.size()), 1u);
    EXPECT_FALSE(Contains(capture.FinishLines(), timedOut(kept)));
}

TEST(MailboxUdp, InitializeReportsABusyPortAndCanBeTriedAgain) {
    RawUdp holder;
    MailboxUdp transport;
    StdoutCapture capture;
    // The port is held by RawUdp, so bind fails with a line and the bound port stays 0. A later
    // Initialize(0) still works.
    transport.Initialize(holder.Port());
    EXPECT_EQ(capture.FinishLines(), Lines{"[MailboxUdp] bind() Failed!\n"});
    EXPECT_EQ(transport.GetBoundPort(), 0);
    transport.Initialize(0);
    EXPECT_NE(transport.GetBoundPort(), 0);
    // Shutdown resets the bound port to 0, may be called twice, and leaves the transport ready to
    // be initialized again.
    transport.Shutdown();
    EXPECT_EQ(transport.GetBoundPort(), 0);
    transport.Shutdown();
    transport.Initialize(0);
    EXPECT_NE(transport.GetBoundPort(), 0);
}

// A flood from many endpoints: subscriptions from ever new ports, then messages as fast as two
// threads can send. The client table stops at its limit (one line says so; the limit is lowered
// here from 1024 and the time-out raised, so that slow builds see the same), local traffic goes
// on, and the transport shuts down while the flood still runs.
TEST(MailboxUdp, DatagramFloodNeitherHangsNorGrowsTheClientTable) {
    // The 100 in the expected full-table line below comes from this limit.
    constexpr size_t kLimit = 100;
    Mailbox broker;
    std::atomic<int> delivered{0};
    // Counts deliveries in the atomic passed as context and accepts each one.
    auto count = [](const MailboxMessageData&, void* context, bool) {
        ++*static_cast<std::atomic<int>*>(context);
        return true;
    };
    ASSERT_TRUE(broker.Register("HERE", count, &delivered));
    auto* transport = new MailboxUdp();
    MailboxUdpTestAccess::SetMaxClients(*transport, kLimit);
    MailboxUdpTestAccess::SetClientTimeout(*transport, 600.0f);
    transport->Initialize(0);
    broker.AssignRemoteTransport(transport);
    uint16_t port = transport->GetBoundPort();
    const std::string full = "[MailboxUdp] Client table full (100 clients), refused 127.0.0.1:";

    StdoutCapture capture;
    auto lines = [&](const std::string& start) {
        Lines all = capture.Lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.rfind(start, 0) == 0;
        });
    };
    std::atomic<bool> subscribing{true};
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flood;
    // A new RawUdp each round means a new port, so every subscribe comes from a new endpoint until
    // the table is full.
    flood.emplace_back([&] {
        while (subscribing) {
            RawUdp subscriber;
            subscriber.SendTo(port, {0xFF});
        }
    });
    // The message flood starts only after the first refusal line, so the table is full while it
    // runs.
    bool filled = PollUntil([&] { return lines(full) > 0; }, std::chrono::seconds(30));
    for (int i = 0; i < 2; ++i) {
        flood.emplace_back([&] {
            RawUdp sender;
            Bytes message = Serialised("HERE", {1, 2, 3});
            while (flooding)
                sender.SendTo(port, message);
        });
    }
    // More than 100 deliveries show that broker traffic still gets through a full table.
    bool flowing = PollUntil([&] { return delivered > 100; });
    Bytes message = Serialised("NONE", {1});
    // The transport has no remote, so Send reaches exactly the table's clients, which must be
    // kLimit.
    uint64_t reached = transport->Send(message.data(), message.size());
    bool localDelivered = broker.SendMessage("HERE", "local", 5, 0);
    std::atomic<bool> shutDown{false};
    // Detaching the transport runs on its own thread so PollUntil can time it out while the flood
    // still runs. If it waited for the flood to stop, prompt would be false.
    std::thread stopper([&] {
        broker.AssignRemoteTransport(nullptr);
        shutDown = true;
    });
    bool prompt = PollUntil([&] { return shutDown.load(); });
    subscribing = false;
    flooding = false;
    for (std::thread& thread : flood)
        thread.join();
    stopper.join();

    EXPECT_TRUE(filled);
    EXPECT_TRUE(flowing);
    EXPECT_EQ(reached, kLimit);
    EXPECT_TRUE(localDelivered);
    EXPECT_TRUE(prompt) << "Shutdown waited for the flood to end";
    // A full table prints its line once, not once per refused subscriber, and exactly kLimit
    // clients were added.
    EXPECT_EQ(lines(full), 1);
    EXPECT_EQ(lines("[MailboxUdp] Added client "), static_cast<long>(kLimit));
}

}  // namespace
