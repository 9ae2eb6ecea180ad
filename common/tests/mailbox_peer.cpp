// The other process of the two-process mailbox tests. It links its broker to the test's through
// a pipe or over UDP and registers ECHO, PEER and SINK. ECHO answers every message to TEST:
//   "exit"           ends this process (status 0 after a clean shutdown)
//   "status:NAME"    "status:NAME=<status>", the broker's GetMailboxStatus for NAME
//   "flood:N"        no answer; a thread of this process sends N big messages to TEST (below)
//   "sink?"          "sink:<count>:<ok|bad>", what SINK received so far and whether all of it
//                    was in order and intact
//   anything else    "echo:" and the message, with the message type plus one
// A big message is kBigMessage bytes of BigByte(i, j) with message type i, the i-th of its run.
// Usage: mailbox_peer pipe-server NAME | pipe-client NAME | udp PORT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Mailbox.h"

namespace {

std::atomic<bool> done{false};
Mailbox* broker = nullptr;
std::thread flooder;
std::atomic<int> sinkCount{0};
std::atomic<bool> sinkIntact{true};

constexpr uint16_t kBigMessage = 60000;

uint8_t BigByte(int message, int index) {
    return static_cast<uint8_t>(message * 7 + index);
}

void Flood(int count) {
    std::string bytes(kBigMessage, '\0');
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < kBigMessage; ++j)
            bytes[j] = static_cast<char>(BigByte(i, j));
        broker->SendMessage("TEST", bytes.data(), kBigMessage, static_cast<uint16_t>(i));
    }
}

bool Sink(const MailboxMessageData& message, void*, bool) {
    int expected = sinkCount;
    bool intact = message.messageType == expected && message.dataLength == kBigMessage;
    for (int j = 0; intact && j < kBigMessage; ++j)
        intact = message.data[j] == BigByte(expected, j);
    if (!intact)
        sinkIntact = false;
    ++sinkCount;
    return true;
}

bool Echo(const MailboxMessageData& message, void*, bool) {
    std::string text(reinterpret_cast<const char*>(message.data), message.dataLength);
    if (text == "exit") {
        done = true;
        return true;
    }
    std::string reply;
    uint16_t type = static_cast<uint16_t>(message.messageType + 1);
    if (text.rfind("flood:", 0) == 0) {
        int count = std::stoi(text.substr(6));
        flooder = std::thread([count] { Flood(count); });
        return true;
    }
    if (text == "sink?") {
        reply = "sink:" + std::to_string(sinkCount) + (sinkIntact ? ":ok" : ":bad");
    } else if (text.rfind("status:", 0) == 0) {
        reply = text + "=" + std::to_string(broker->GetMailboxStatus(text.c_str() + 7));
    } else {
        reply = "echo:" + text;
    }
    return broker->SendMessage("TEST", reply.data(), static_cast<uint16_t>(reply.size()), type);
}

bool Quiet(const MailboxMessageData&, void*, bool) {
    return true;
}

int Usage() {
    fprintf(stderr, "usage: mailbox_peer pipe-server NAME | pipe-client NAME | udp PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return Usage();
    Mailbox mailbox;
    broker = &mailbox;
    mailbox.Register("ECHO", &Echo, nullptr);
    mailbox.Register("PEER", &Quiet, nullptr);
    mailbox.Register("SINK", &Sink, nullptr);
    mailbox.Initialize();
    std::string mode = argv[1];
    if (mode == "pipe-server") {
        MailboxHelpers::AddPipeServerToMailbox(mailbox, argv[2]);
    } else if (mode == "pipe-client") {
        MailboxHelpers::AddPipeClientToMailbox(mailbox, argv[2]);
    } else if (mode == "udp") {
        MailboxUdp* udp = new MailboxUdp();
        udp->Initialize(0);
        udp->SubscribeToRemote("127.0.0.1", static_cast<uint16_t>(std::stoi(argv[2])));
        mailbox.AssignRemoteTransport(udp);
        // Tell the test where to subscribe back.
        std::string hello = "hello:" + std::to_string(udp->GetBoundPort());
        mailbox.SendMessage("TEST", hello.data(), static_cast<uint16_t>(hello.size()), 0);
    } else {
        return Usage();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (flooder.joinable())
        flooder.join();
    return done ? 0 : 1;
}
