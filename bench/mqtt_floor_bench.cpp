// The mailbox through an MQTT broker beside the floor of the same broker: the kit's figure and the
// raw client library's figure are measured in the same run, through the same Mosquitto broker
// (started here on loopback), so the ratio holds on any machine. Each measurement runs five times,
// kit and floor alternating; the row shows the medians as a markdown table row:
// | path | kit | floor | ratio | goal |
//
// One way: one mailbox sends 64-byte messages to an address registered in a second mailbox, each
// linked through its own connection; the floor publishes 64-byte payloads with libmosquitto
// (QoS 1, the same in-flight window and the same bound on unacknowledged messages) from one
// connection to a subscriber on another. Both count from the first send to the last arrival.
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Mailbox.h"
#include "MailboxMqtt.h"
#include "MosquittoBroker.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kMessages = 50000;
constexpr uint16_t kPayload = 64;
constexpr auto kLimit = std::chrono::seconds(120);

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool WaitFor(const std::atomic<int>& count, int target) {
    const auto until = Clock::now() + kLimit;
    while (count.load() < target) {
        if (Clock::now() > until) {
            fprintf(stderr, "messages went missing: %d of %d\n", count.load(), target);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::atomic<int> kitReceived{0};

bool CountDelivery(const MailboxMessageData&, void*, bool) {
    ++kitReceived;
    return true;
}

// Messages per second through two linked mailboxes, or 0 on failure.
double KitOneWay(const std::string& url) {
    Mailbox sender, receiver;
    MailboxMqtt* out = new MailboxMqtt;
    MailboxMqtt* in = new MailboxMqtt;
    out->Initialize(0);
    in->Initialize(0);
    if (!out->SubscribeToRemote(url.c_str(), 0) || !in->SubscribeToRemote(url.c_str(), 0)) {
        fprintf(stderr, "kit: %s\n", GetMailboxMqttErrorText(out->GetLastError()));
        return 0;
    }
    sender.AssignRemoteTransport(out);
    receiver.AssignRemoteTransport(in);
    receiver.Register("SINK", CountDelivery, nullptr);
    while (!in->IsAddressSubscribed("SINK"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kitReceived = 0;
    char data[kPayload] = {};
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        // Refused only while kMaxUnacknowledged messages wait for the broker.
        while (!sender.SendMessage("SINK", data, kPayload, 0))
            std::this_thread::yield();
    }
    if (!WaitFor(kitReceived, kMessages))
        return 0;
    return kMessages / std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: the same traffic with the client library alone.
struct RawClient {
    mosquitto* handle = nullptr;
    std::atomic<int> received{0};
    std::atomic<int> unacknowledged{0};
    std::atomic<bool> subscribed{false};

    bool Connect(uint16_t port) {
        handle = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(handle, 1000);
        mosquitto_username_pw_set(handle, "kit", "kit-secret");
        mosquitto_message_callback_set(handle,
                                       [](mosquitto*, void* self, const mosquitto_message*) {
                                           ++static_cast<RawClient*>(self)->received;
                                       });
        mosquitto_publish_callback_set(handle, [](mosquitto*, void* self, int) {
            --static_cast<RawClient*>(self)->unacknowledged;
        });
        mosquitto_subscribe_callback_set(handle, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<RawClient*>(self)->subscribed = true;
        });
        return mosquitto_connect(handle, "127.0.0.1", port, 10) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(handle) == MOSQ_ERR_SUCCESS;
    }
    ~RawClient() {
        if (handle == nullptr)
            return;
        mosquitto_disconnect(handle);
        mosquitto_loop_stop(handle, false);
        mosquitto_destroy(handle);
    }
};

double FloorOneWay(uint16_t port, const std::string& topic) {
    RawClient publisher, subscriber;
    if (!publisher.Connect(port) || !subscriber.Connect(port))
        return 0;
    mosquitto_subscribe(subscriber.handle, nullptr, topic.c_str(), 1);
    while (!subscriber.subscribed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char data[kPayload] = {};
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        while (publisher.unacknowledged.load() >= static_cast<int>(MailboxMqtt::kMaxUnacknowledged))
            std::this_thread::yield();
        ++publisher.unacknowledged;
        mosquitto_publish(publisher.handle, nullptr, topic.c_str(), kPayload, data, 1, false);
    }
    if (!WaitFor(subscriber.received, kMessages))
        return 0;
    return kMessages / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    // The report goes to standard output; the kit's own lines go nowhere.
    fflush(stdout);
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);

    mosquitto_lib_init();
    drovo_test::MosquittoBroker broker;
    if (!broker.Start()) {
        fprintf(stderr, "the broker did not start:\n%s", broker.Log().c_str());
        return 1;
    }
    // One untimed round first: the broker's first connections and the page cache of its
    // persistence folder would otherwise fall on the first timed run.
    KitOneWay(broker.Url("kit", "warmup"));
    FloorOneWay(broker.Port(), "warmup/floor");
    std::vector<double> kits, floors;
    for (int run = 0; run < kRuns; ++run) {
        std::string site = "bench" + std::to_string(run);
        kits.push_back(KitOneWay(broker.Url("kit", site)));
        floors.push_back(FloorOneWay(broker.Port(), site + "/floor"));
        fprintf(stderr, "run %d: kit %.0f/s floor %.0f/s\n", run, kits.back(), floors.back());
        if (kits.back() == 0 || floors.back() == 0)
            return 1;
    }
    double kit = Median(kits), floor = Median(floors);
    std::string runs;
    for (int run = 0; run < kRuns; ++run) {
        char ratio[16];
        snprintf(ratio, sizeof ratio, "%s%.2f", run == 0 ? "" : ", ", kits[run] / floors[run]);
        runs += ratio;
    }
    fprintf(report,
            "| mailbox over MQTT, 64-byte messages one way, two connections through one local "
            "Mosquitto | %.1f k/s | libmosquitto QoS 1 publish to a subscriber through the same "
            "broker: %.1f k/s | %.2f (runs: %s) | >= 0.8 |\n",
            kit / 1000, floor / 1000, kit / floor, runs.c_str());
    fclose(report);
    return 0;
}
