/*
 * Tests NamedPipe over abstract Unix stream sockets at addresses of the form \\.\pipe\name. Every
 * message goes on the wire behind a two-byte big-endian length. Pipes are driven against each
 * other, against plain sockets and against RawPipePeer. The tests check framing, buffer and name
 * limits, late and vanished peers, destruction during waits, peer-user checks, the write-stall
 * break, and a server listening again after a break. NamedPipeTestAccess lowers the stall limit
 * for the whole process, and each test that does so restores the default at its end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NamedPipe.h"
#include "Poll.h"
#include "RawPipePeer.h"
#include "StdoutCapture.h"
#include "UniqueName.h"

struct NamedPipeTestAccess {
    static void SetBufferSize(NamedPipe& pipe, int32_t size) { pipe.SetBufferSize(size); }
    // For pipes made afterwards.
    static void SetWriteStallLimit(int ms) { NamedPipe::defaultWriteStallLimitMs = ms; }
};

namespace {

using Lines = std::vector<std::string>;

// A connected server and client, neither with a read thread.
struct PipePair {
    // The server's CreatePipe runs on its own thread so the client's CreatePipe can proceed
    // meanwhile. The join makes both flags final before any test reads them.
    explicit PipePair(const std::string& name) : server(false, false), client(true, false) {
        std::thread accepting([&] { serverUp = server.CreatePipe(name.c_str()); });
        clientUp = client.CreatePipe(name.c_str());
        accepting.join();
    }
    NamedPipe server;
    NamedPipe client;
    bool serverUp = false;
    bool clientUp = false;
};

std::vector<uint8_t> Pattern(size_t length) {
    // Byte i is (i * 13 + 1) mod 256, for example 1, 14, 27, so neighbouring bytes differ and a
    // shift or a cut shows up in a comparison.
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    return bytes;
}

// A plain socket listening at the abstract address the pipe path names.
int ListenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Value-initialisation leaves sun_path[0] zero, which makes this an abstract address. The
    // length counts that zero byte and the path, with no terminator; a 20-character path gives
    // offsetof plus 21.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
}

TEST(NamedPipe, PathAndLengthHeaderOnTheWire) {
    std::string name = UniquePipeName("abc");
    // The client's pipe name expands to this path, so the plain listener receives its connection.
    std::string path = "\\\\.\\pipe\\" + name;
    int listener = ListenAt(path);
    NamedPipe client;
    ASSERT_TRUE(client.CreatePipe(name.c_str()));
    EXPECT_EQ(std::string(client.GetPipeName()), path);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    std::vector<uint8_t> payload = Pattern(300);
    // SendData reports only the 300 payload bytes, not the two header bytes.
    EXPECT_EQ(client.SendData(payload.data(), payload.size()), 300u);
    std::vector<uint8_t> wire(302);
    // 302 is the two-byte header plus the 300 payload bytes; MSG_WAITALL waits for all of them.
    ASSERT_EQ(recv(peer, wire.data(), wire.size(), MSG_WAITALL), 302);
    // 0x01, 0x2C is 300 as a big-endian length.
    EXPECT_EQ(wire[0], 0x01);
    EXPECT_EQ(wire[1], 0x2C);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 2, wire.end()), payload);
    close(peer);
    close(listener);
}

TEST(NamedPipe, LargestMessageGrowsTheBufferAndOneByteMoreIsRefused) {
    PipePair pair(UniquePipeName("big"));
    ASSERT_TRUE(pair.serverUp && pair.clientUp);
    // 65535 is the most the two-byte length can state; 65536 is refused with 0 and a line.
    std::vector<uint8_t> payload = Pattern(65535);
    StdoutCapture capture;
    EXPECT_EQ(pair.client.SendData(payload.data(), payload.size()), 65535u);
    std::vector<uint8_t> tooBig(65536);
    EXPECT_EQ(pair.client.SendData(tooBig.data(), tooBig.size()), 0u);

    std::vector<uint8_t> received(65535);
    uint64_t count = 0;
    EXPECT_TRUE(pair.server.ReadData(received.data(), received.size(), count));
    EXPECT_EQ(count, 65535u);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(capture.FinishLines(),
              (Lines{"[Pipe] Cannot send more than 65535 bytes! (Requested to send 65536.)\n",
                     "[Pipe] Pipe said there was 65535 bytes in the message, but our buffer is "
                     "only 65535 bytes! Growing buffer!\n"}));
}

TEST(NamedPipe, MessageLongerThanTheDestinationIsCutNeverOverrun) {
    PipePair pair(UniquePipeName("cut"));
    std::vector<uint8_t> first = Pattern(10);
    std::vector<uint8_t> second = {7, 8, 9};
    pair.client.SendData(first.data(), first.size());
    pair.client.SendData(second.data(), second.size());
    StdoutCapture capture;
    // The heap buffer has exactly 4 bytes, so any write past it is reported.
    std::unique_ptr<uint8_t[]> small(new uint8_t[4]);  // exact size: the sanitizer sees overruns
    uint64_t count = 0;
    // A 10-byte message into 4 bytes returns false, copies the first 4 and reports 4. The
    // remaining 6 bytes are discarded, so the next read starts at the next message.
    EXPECT_FALSE(pair.server.ReadData(small.get(), 4, count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(0, memcmp(small.get(), first.data(), 4));
    EXPECT_TRUE(pair.server.ReadData(small.get(), 4, count));  // the stream stays in step
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(0, memcmp(small.get(), second.data(), 3));
    Lines lines = capture.FinishLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0].rfind("[Pipe] Message of 10 bytes cut to the 4 bytes of the destination on ", 0),
        0u);
}

TEST(NamedPipe, RefusesBadNamesAndAnswersNothingWhileUnconnected) {
    NamedPipe pipe;
    std::string longest(NamedPipe::kMaxNameLength, 'n');
    std::string tooLong = longest + "n";
    StdoutCapture capture;
    // Both nullptr and an empty name give the same line, which ends in a carriage return; a name
    // one character too long gives its own line.
    EXPECT_FALSE(pipe.CreatePipe(nullptr));
    EXPECT_FALSE(pipe.CreatePipe(""));
    EXPECT_FALSE(pipe.CreatePipe(tooLong.c_str()));
    uint8_t buffer[8];
    uint64_t count = 99;
    // An unconnected pipe returns false from ReadData and sets count to 0. SendData returns 0 and
    // Available returns 0.
    EXPECT_FALSE(pipe.ReadData(buffer, sizeof buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pipe.SendData(buffer, sizeof buffer), 0u);
    EXPECT_EQ(pipe.Available(), 0u);
    EXPECT_EQ(
        capture.FinishLines(),
        (Lines{"[Pipe] Cannot create pipe, nullptr or 0 length string provided for name.\r\n",
               "[Pipe] Cannot create pipe, nullptr or 0 length string provided for name.\r\n",
               "[Pipe] Cannot create pipe, name longer than 98 characters: " + tooLong + "\n"}));
    // The longest name that fits still makes a pipe.
    NamedPipe server(false, true);
    EXPECT_TRUE(server.CreatePipe(longest.c_str()));
}

TEST(NamedPipe, BufferSizeOutsideOneTo65535Throws) {
    NamedPipe pipe;
    // Sizes 0, -1 and 65536 each throw range_error with the text "size"; reaching ADD_FAILURE
    // means no throw happened. Size 1 is accepted.
    for (int32_t size : {0, -1, 65536}) {
        try {
            NamedPipeTestAccess::SetBufferSize(pipe, size);
            ADD_FAILURE() << size;
        } catch (const std::range_error& error) {
            EXPECT_STREQ(error.what(), "size");
        }
    }
    NamedPipeTestAccess::SetBufferSize(pipe, 1);
}

// The callback runs on the pipe's read thread, so the mutex guards the list that the test thread
// counts.
struct Received {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> messages;
    static void Callback(void* context, uint8_t* bytes, uint64_t length) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->messages.emplace_back(bytes, bytes + length);
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return messages.size();
    }
};

TEST(NamedPipe, ClientStartedFirstConnectsOnceTheServerExists) {
    std::string name = UniquePipeName("late");
    Received atServer;
    // With a read thread, the client's CreatePipe succeeds before any server exists, stays
    // unconnected, and connects once the server appears.
    NamedPipe client(true, true);
    ASSERT_TRUE(client.CreatePipe(name.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(client.IsConnected());
    NamedPipe server(false, true);
    server.SetReadDataCallback(&Received::Callback, &atServer);
    ASSERT_TRUE(server.CreatePipe(name.c_str()));
    ASSERT_TRUE(PollUntil([&] { return client.IsConnected() && server.IsConnected(); }));
    EXPECT_EQ(client.SendData("hello", 5), 5u);
    ASSERT_TRUE(PollUntil([&] { return atServer.Count() == 1; }));
    EXPECT_EQ(atServer.messages[0], (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST(NamedPipe, PeerThatGoesAwayIsNoticed) {
    std::string name = UniquePipeName("gone");
    NamedPipe server(false, true);
    ASSERT_TRUE(server.CreatePipe(name.c_str()));
    {
        NamedPipe client(true, true);
        ASSERT_TRUE(client.CreatePipe(name.c_str()));
        ASSERT_TRUE(PollUntil([&] { return server.IsConnected() && client.IsConnected(); }));
    }
    EXPECT_TRUE(PollUntil([&] { return !server.IsConnected(); }));
    EXPECT_EQ(server.SendData("x", 1), 0u);
}

TEST(NamedPipe, DestructionInterruptsWaitsThatWouldNeverEnd) {
    // Destroying these pipes must return even though the server has no client and the client has
    // no server.
    auto waitingServer = std::make_unique<NamedPipe>(false, true);
    auto retryingClient = std::make_unique<NamedPipe>(true, true);
    ASSERT_TRUE(waitingServer->CreatePipe(UniquePipeName("nobody").c_str()));
    ASSERT_TRUE(retryingClient->CreatePipe(UniquePipeName("noserver").c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waitingServer.reset();
    retryingClient.reset();

    // A connected pair whose read threads sit in their waits.
    std::string name = UniquePipeName("idle");
    // A connected pair with nothing to read must also be destroyed without waiting.
    auto server = std::make_unique<NamedPipe>(false, true);
    auto client = std::make_unique<NamedPipe>(true, true);
    server->CreatePipe(name.c_str());
    client->CreatePipe(name.c_str());
    ASSERT_TRUE(PollUntil([&] { return server->IsConnected() && client->IsConnected(); }));
    server.reset();
    client.reset();
}

TEST(NamedPipe, ServerTurnsAwayPeersOfAnotherUser) {
    // Root is needed because the child switches to user 65534 before connecting.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::string name = UniquePipeName("user");
    std::string path = "\\\\.\\pipe\\" + name;
    NamedPipe server(false, true);
    StdoutCapture capture;
    ASSERT_TRUE(server.CreatePipe(name.c_str()));
    pid_t child = fork();
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, path.data(), path.size());
        socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        // Tries for up to about 5 seconds, 1 ms apart. Exit code 0 means the server accepted and
        // then hung up, 2 means the user switch failed, 3 means data or an error came instead of a
        // hang-up, and 4 means it never connected.
        for (int i = 0; i < 5000; ++i) {
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
                char byte;
                _exit(recv(fd, &byte, 1, 0) == 0 ? 0 : 3);  // the server hangs up on us
            }
            usleep(1000);
        }
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(server.IsConnected());
    // A peer of the same user is then accepted, so the refusal left the server listening.
    NamedPipe client(true, false);
    EXPECT_TRUE(client.CreatePipe(name.c_str()));
    EXPECT_TRUE(PollUntil([&] { return server.IsConnected(); }));
    Lines lines = capture.FinishLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[SEC] Failure: refused peer of user 65534 on " + path + "\n"),
              lines.end());
}

// A peer that accepts and then takes nothing. With a read thread the sends queue and return at
// once; without one a send waits. Either way the pipe breaks once the peer has taken nothing for
// the stall limit, with a line, and later sends fail at once.
TEST(NamedPipe, PeerThatTakesNothingBreaksThePipeAfterTheStallLimit) {
    // The limit is set before the loop because only pipes created afterwards use it.
    NamedPipeTestAccess::SetWriteStallLimit(300);
    for (bool readThread : {true, false}) {
        SCOPED_TRACE(readThread ? "with read thread" : "without read thread");
        std::string name = UniquePipeName("stall");
        std::string path = "\\\\.\\pipe\\" + name;
        int listener = ListenAt(path);
        NamedPipe client(true, readThread);
        ASSERT_TRUE(client.CreatePipe(name.c_str()));
        // The test waits until the client reports connected before accepting, so accept finds a
        // queued connection.
        ASSERT_TRUE(PollUntil([&] { return client.IsConnected(); }));
        int peer = accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);

        StdoutCapture capture;
        std::vector<uint8_t> message = Pattern(65535);
        std::atomic<bool> broken{false};
        std::atomic<int> refused{0};
        std::thread sender([&] {
            // Sends until the pipe reports itself broken. Every send that returns 0 counts as
            // refused.
            while (client.IsConnected()) {
                if (client.SendData(message.data(), message.size()) == 0)
                    ++refused;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            broken = true;
        });
        bool ended = PollUntil([&] { return broken.load(); });
        close(peer);  // frees a sender that waits for good
        sender.join();
        close(listener);
        ASSERT_TRUE(ended);
        EXPECT_EQ(client.SendData("x", 1), 0u);
        Lines lines = capture.FinishLines();
        // Exactly one stall line naming this path must appear, whichever mode was used.
        std::string stall = "[Pipe] Peer took nothing for 300 ms; ";
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) {
                                    return line.rfind(stall, 0) == 0 &&
                                           line.find(" bytes not sent, closing " + path) !=
                                               std::string::npos;
                                }),
                  1)
            << ::testing::PrintToString(lines);
        EXPECT_LE(refused, 1);  // only a send that met the break itself
    }
    // Restores the default so later tests get the normal limit.
    NamedPipeTestAccess::SetWriteStallLimit(NamedPipe::kWriteStallLimitMs);
}

// Whatever ends a server's connection, short of its owner closing it, the server listens again
// and serves the next client, which gets nothing that was meant for the one before. Every message
// SendData accepted for the old client either reached it whole or is counted as dropped.
TEST(NamedPipe, ServerListensAgainAfterEveryBreakAndCountsWhatItDropped) {
    // Lowered so the case where the peer takes nothing breaks within a few hundred milliseconds.
    NamedPipeTestAccess::SetWriteStallLimit(300);
    enum class End { PeerHangsUp, PeerTakesNothing, ServerBreaks, OwnerCloses };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"the peer hangs up", End::PeerHangsUp},
                 {"the peer takes nothing for the stall limit", End::PeerTakesNothing},
                 {"Break", End::ServerBreaks},
                 {"ClosePipe", End::OwnerCloses}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::string name = UniquePipeName("again");
        Received atServer;
        NamedPipe server(false, true);
        server.SetReadDataCallback(&Received::Callback, &atServer);
        ASSERT_TRUE(server.CreatePipe(name.c_str()));
        RawPipePeer first;
        // RawPipePeer plays the first client and is read only through its framed helpers.
        ASSERT_TRUE(first.Connect(name));
        ASSERT_TRUE(PollUntil([&] { return server.IsConnected(); }));

        uint64_t accepted = 0;
        std::vector<uint8_t> message = Pattern(65535);
        switch (row.end) {
            case End::PeerHangsUp:
                first.Close();
                break;
            case End::PeerTakesNothing:
                // Queues up to the limit, then is refused, until the stall limit breaks the pipe.
                while (server.IsConnected()) {
                    if (server.SendData(message.data(), message.size()) == message.size())
                        ++accepted;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                break;
            case End::ServerBreaks:
                // One short message is accepted before Break, so it must either arrive or be
                // counted as dropped.
                ASSERT_EQ(server.SendData("old", 3), 3u);
                ++accepted;
                server.Break();
                break;
            case End::OwnerCloses:
                server.ClosePipe();
                break;
        }
        ASSERT_TRUE(PollUntil([&] { return !server.IsConnected(); }));
        // A hang-up is excluded because nothing was sent. In the other cases, each accepted
        // message either arrived whole at the first peer or is counted as dropped.
        if (row.end != End::PeerHangsUp) {
            size_t arrived = first.DrainFramed().size();
            EXPECT_EQ(arrived + server.GetDroppedMessageCount(), accepted);
            if (row.end == End::PeerTakesNothing) {
                EXPECT_GT(server.GetDroppedMessageCount(), 0u);
            }
        }

        RawPipePeer next;
        // After ClosePipe the server does not listen again: it stays unconnected, and its
        // connection count stays 1.
        if (row.end == End::OwnerCloses) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(server.IsConnected());
            EXPECT_EQ(server.GetConnectionCount(), 1u);
            continue;
        }
        // The next client makes the count 2. It receives only "new", framed as a zero high byte
        // and length 3, and its "hi" reaches the callback.
        ASSERT_TRUE(next.Connect(name));
        ASSERT_TRUE(PollUntil([&] { return server.IsConnected(); }));
        EXPECT_EQ(server.GetConnectionCount(), 2u);
        ASSERT_EQ(server.SendData("new", 3), 3u);
        EXPECT_EQ(next.ReadFramed(), (std::vector<uint8_t>{0, 3, 'n', 'e', 'w'}));
        next.WriteFramed({'h', 'i'});
        ASSERT_TRUE(PollUntil([&] { return atServer.Count() == 1; }));
        EXPECT_EQ(atServer.messages[0], (std::vector<uint8_t>{'h', 'i'}));
    }
    // Restores the default stall limit for the tests that follow.
    NamedPipeTestAccess::SetWriteStallLimit(NamedPipe::kWriteStallLimitMs);
}

}  // namespace
