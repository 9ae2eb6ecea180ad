// The pipe transport as a peer process drives it: framed mailbox messages and control messages
// written to the transport's socket, in any split, while the transport also writes to the peer.
//
// Input: byte 0 is the size of the pieces the peer writes (0: each frame in one write); the
// rest is cut into frames, each a big-endian two-byte length and that many bytes (a length
// beyond the input is cut to what is left, so the stream stays framed). After the frames the
// peer sends a marker message to a registered client and waits for it. Checks: every frame
// that is a whole message to that client is delivered once, in order, unchanged, and nothing
// else is; the transport answers within ten seconds; everything the transport writes back is a
// well-formed address-list update. An address-list update announcing more addresses than any
// message can hold (a 2 GB list) makes the transport close the pipe: the frames before it
// must still be delivered, and the peer then connects afresh.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "Mailbox.h"
#include "MailboxPipe.h"
#include "SyncInbox.h"

namespace {

// libFuzzer's time-out alarm interrupts blocking calls now and then; an interrupted call is not
// the transport's doing, so each is made again.
bool ReadExactly(int fd, uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = recv(fd, bytes + done, count - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// False when the transport closed the pipe meanwhile.
bool WriteAll(int fd, const std::string& bytes, size_t piece) {
    size_t done = 0;
    while (done < bytes.size()) {
        size_t count = piece == 0 ? bytes.size() - done : std::min(piece, bytes.size() - done);
        ssize_t sent = send(fd, bytes.data() + done, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

std::string Framed(const std::string& message) {
    std::string frame;
    frame.push_back(static_cast<char>(message.size() >> 8));
    frame.push_back(static_cast<char>(message.size() & 0xFF));
    return frame + message;
}

// True for an update whose count no pipe message can hold; the transport closes the pipe.
bool ImpossibleUpdate(const uint8_t* bytes, size_t length) {
    if (length < 9 || bytes[4] != 1)
        return false;
    const uint64_t count = bytes[5] | bytes[6] << 8 | bytes[7] << 16 | uint64_t{bytes[8]} << 24;
    return length - 9 < 4 * count && 4 * count > 65535 - 9;
}

struct Peer {
    SyncInbox inbox;
    Mailbox broker;
    MailboxPipe* transport = new MailboxPipe();
    std::string name = "drovo-fuzz-pipe-" + std::to_string(getpid());
    int listener = -1;
    int fd = -1;
    std::thread drain;
    std::atomic<bool> ended{false};  // the transport closed its end
    uint64_t sequence = 0;

    Peer() {
        const std::string path = "\\\\.\\pipe\\" + name;
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, path.data(), path.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
        FUZZ_CHECK(listen(listener, 1) == 0, "listen");
        broker.Initialize();
        broker.Register(SyncInbox::kAddress, &SyncInbox::Callback, &inbox);
        transport->Initialize(MAILBOX_PIPE_MODE_CLIENT);
        transport->SubscribeToRemote(name.c_str(), 0);
        broker.AssignRemoteTransport(transport);
        Accept();
    }

    void Accept() {
        pollfd ready{listener, POLLIN, 0};
        int polled;
        do {
            polled = poll(&ready, 1, 10000);
        } while (polled < 0 && errno == EINTR);
        FUZZ_CHECK(polled == 1, "the transport did not connect");
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        FUZZ_CHECK(fd >= 0, "accept");
        ended = false;
        drain = std::thread([this] { Drain(); });
    }

    // After the transport closed the pipe: a new pipe, as a client would make one.
    void Reconnect() {
        drain.join();
        close(fd);
        transport->UnsubscribeFromRemote();
        transport->SubscribeToRemote(name.c_str(), 0);
        Accept();
    }

    // Reads what the transport writes, so it never blocks on a full socket, and checks that it
    // is only ever an address-list update.
    std::vector<uint8_t> body;  // Drain's buffer, kept here: the last drain outlives the run

    void Drain() {
        uint8_t header[2];
        while (ReadExactly(fd, header, 2)) {
            body.resize(static_cast<size_t>(header[0] << 8 | header[1]));
            if (!ReadExactly(fd, body.data(), body.size()))
                break;
            FUZZ_CHECK(body.size() >= 9 && body[0] == 0xFF && body[1] == 0x00 && body[2] == 0xFF &&
                           body[3] == 0x00 && body[4] == 1,
                       "the transport wrote something other than an address-list update");
            const size_t count = body[5] | body[6] << 8 | body[7] << 16 | size_t{body[8]} << 24;
            FUZZ_CHECK(body.size() == 9 + 4 * count, "an address-list update of the wrong size");
        }
        ended = true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One peer for the whole run: connecting per input would measure connecting.
    static Peer* peer = new Peer();
    static std::vector<uint8_t> previous, current;
    previous.swap(current);
    current.assign(data, data + size);
    if (size == 0)
        return 0;
    const size_t piece = data[0];
    std::string stream;
    std::vector<Delivered> expected;
    bool closes = false;
    size_t at = 1;
    while (size - at >= 2 && !closes) {
        size_t length = std::min<size_t>(data[at] << 8 | data[at + 1], size - at - 2);
        at += 2;
        stream += Framed(std::string(reinterpret_cast<const char*>(data + at), length));
        const bool control = length >= 5 && data[at] == 0xFF && data[at + 1] == 0x00 &&
                             data[at + 2] == 0xFF && data[at + 3] == 0x00;
        Delivered delivery;
        if (!control && ExpectedDelivery(data + at, length, delivery))
            expected.push_back(delivery);
        closes = control && ImpossibleUpdate(data + at, length);
        at += length;
    }
    std::vector<Delivered> delivered;
    if (closes) {
        // Nothing after the update counts; the transport must close its end promptly.
        bool written = WriteAll(peer->fd, stream, piece);
        (void)written;
        for (int waited = 0; waited < 10000 && !peer->ended; ++waited)
            usleep(1000);
        FUZZ_CHECK(peer->ended, "the transport kept a pipe whose peer announced 2 GB");
        peer->inbox.Take(expected.size(), delivered);
        FUZZ_CHECK(delivered == expected, "deliveries before the closing update differ");
        peer->Reconnect();
        return 0;
    }
    const std::string marker = "marker" + std::to_string(++peer->sequence);
    stream += Framed(SerialisedMessage(SyncInbox::kAddress, 0xFFFF, marker));
    expected.push_back({0xFFFF, marker});
    // The peer lives across inputs, so a pipe closed by the transport is often the doing of the
    // input before; that one is printed beside the finding, which holds only the current one.
    if (!WriteAll(peer->fd, stream, piece)) {
        fprintf(stderr, "the input before this one (%zu bytes):", previous.size());
        for (uint8_t byte : previous)
            fprintf(stderr, " %02x", byte);
        fprintf(stderr, "\n");
        FUZZ_CHECK(false, "the transport closed the pipe");
    }
    FUZZ_CHECK(peer->inbox.Take(expected.size(), delivered),
               "the transport did not deliver the marker within ten seconds");
    FUZZ_CHECK(delivered == expected, "deliveries differ from the messages sent");
    return 0;
}
