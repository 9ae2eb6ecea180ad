// The other process of the two-process MQTT tests. It links its mailbox to the broker at URL,
// registers PEER and tells the test it is ready by sending "ready" to TEST (its subscription
// reaches the broker before that message). PEER understands:
//   "n<i>"      a numbered message: counted, and checked to be the next number (from 0)
//   "report"    "got:<count>:<ok|bad>" to TEST: how many numbered messages came, all in order
//   "send:<N>"  N numbered messages "n0".."n<N-1>" to TEST
//   "exit"      ends this process (status 0)
// Usage: mqtt_peer URL [PROTOCOL]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Mailbox.h"
#include "MailboxMqtt.h"

namespace {

Mailbox* broker = nullptr;
std::atomic<bool> done{false};
std::atomic<int> sendCount{0};
int received = 0;  // the mailbox calls PEER's callback under its lock, one at a time
bool inOrder = true;

void Reply(const std::string& text) {
    broker->SendMessage("TEST", text.data(), static_cast<uint16_t>(text.size()), 0);
}

bool Peer(const MailboxMessageData& message, void*, bool) {
    std::string text(reinterpret_cast<const char*>(message.data), message.dataLength);
    if (text == "exit") {
        done = true;
    } else if (text == "report") {
        Reply("got:" + std::to_string(received) + (inOrder ? ":ok" : ":bad"));
    } else if (text.rfind("send:", 0) == 0) {
        sendCount = std::stoi(text.substr(5));
    } else if (!text.empty() && text[0] == 'n') {
        if (text != "n" + std::to_string(received))
            inOrder = false;
        ++received;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: mqtt_peer URL [PROTOCOL]\n");
        return 2;
    }
    Mailbox mailbox;
    broker = &mailbox;
    MailboxMqtt* transport = new MailboxMqtt;
    transport->Initialize(static_cast<uint16_t>(argc > 2 ? atoi(argv[2]) : 0));
    if (!transport->SubscribeToRemote(argv[1], 0)) {
        fprintf(stderr, "mqtt_peer: %s\n", GetMailboxMqttErrorText(transport->GetLastError()));
        delete transport;
        return 1;
    }
    mailbox.Initialize();
    mailbox.AssignRemoteTransport(transport);
    mailbox.Register("PEER", Peer, nullptr);
    Reply("ready");
    // Sending runs here, not in the callback, which holds the mailbox's lock.
    while (!done) {
        int count = sendCount.exchange(0);
        for (int i = 0; i < count; ++i) {
            std::string text = "n" + std::to_string(i);
            while (!mailbox.SendMessage("TEST", text.data(), static_cast<uint16_t>(text.size()), 0))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    mailbox.Shutdown();
    return 0;
}
