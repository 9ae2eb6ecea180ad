// The UDP transport as the network reaches it: datagrams of any size and content (subscribe,
// unsubscribe, messages, garbage) sent to its socket on loopback from a real peer socket.
//
// Input: cut into datagrams, each a big-endian two-byte length and that many bytes (a length
// beyond the input is cut to what is left; zero-length datagrams are sent too). At most 64
// datagrams per input, so the receive buffer never overflows. After them the peer sends a
// marker message to a registered client and waits for it. Checks: every datagram that is a whole
// message to that client is delivered once, in order, unchanged, and nothing else is; the
// transport answers within ten seconds; a message the broker sends to the peer, which the
// transport has subscribed to and which may also have subscribed itself, arrives exactly once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Mailbox.h"
#include "MailboxUdp.h"
#include "SyncInbox.h"

namespace {

struct Peer {
    SyncInbox inbox;
    Mailbox broker;
    MailboxUdp* transport = new MailboxUdp();
    int fd = -1;
    sockaddr_in target{};
    uint64_t sequence = 0;

    Peer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0, "bind");
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        int buffer = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        broker.Initialize();
        broker.Register(SyncInbox::kAddress, &SyncInbox::Callback, &inbox);
        transport->Initialize(0);
        FUZZ_CHECK(transport->GetBoundPort() != 0, "the transport did not bind");
        transport->SubscribeToRemote("127.0.0.1", ntohs(local.sin_port));
        broker.AssignRemoteTransport(transport);
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(transport->GetBoundPort());
        Discard();
    }

    void SendDatagram(const void* bytes, size_t count) {
        FUZZ_CHECK(sendto(fd, bytes, count, 0, reinterpret_cast<const sockaddr*>(&target),
                          sizeof target) == static_cast<ssize_t>(count),
                   "sendto");
    }

    // Counts the waiting datagrams equal to bytes and drops every other one.
    int Count(const std::string& bytes) {
        static std::vector<char> buffer(65536);
        int copies = 0;
        for (;;) {
            ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got < 0)
                return copies;
            if (std::string(buffer.data(), static_cast<size_t>(got)) == bytes)
                ++copies;
        }
    }
    void Discard() { Count(std::string()); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peer* peer = new Peer();
    std::vector<Delivered> expected;
    size_t at = 0;
    for (int datagrams = 0; datagrams < 64 && size - at >= 2; ++datagrams) {
        size_t length = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
        // The largest datagram IPv4 carries.
        length = std::min<size_t>(length, 65507);
        at += 2;
        peer->SendDatagram(data + at, length);
        Delivered delivery;
        if (length >= 2 && ExpectedDelivery(data + at, length, delivery))
            expected.push_back(delivery);
        at += length;
    }
    const std::string marker = "marker" + std::to_string(++peer->sequence);
    const std::string message = SerialisedMessage(SyncInbox::kAddress, 0xFFFF, marker);
    peer->SendDatagram(message.data(), message.size());
    expected.push_back({0xFFFF, marker});
    std::vector<Delivered> delivered;
    FUZZ_CHECK(peer->inbox.Take(expected.size(), delivered),
               "the transport did not deliver the marker within ten seconds");
    FUZZ_CHECK(delivered == expected, "deliveries differ from the datagrams sent");

    // The other direction: the peer is the subscribed remote and, after a subscribe datagram
    // of its own, also in the client table; it must still get each message once.
    peer->Discard();
    const std::string outgoing = "back" + std::to_string(peer->sequence);
    peer->broker.SendMessage("PEER", outgoing.data(), static_cast<uint16_t>(outgoing.size()), 7);
    FUZZ_CHECK(peer->Count(SerialisedMessage("PEER", 7, outgoing)) == 1,
               "a message reached the subscribed peer other than once");
    return 0;
}
