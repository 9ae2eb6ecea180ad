/*
 * Connects the daemon to an MQTT broker, so clients can send requests and receive answers and
 * events on topics of their own. Commands arrive on SITE/DAEMON/cmd or SITE/DAEMON/NAME/cmd.
 * ReadMqttCommand checks each command and strips its routing fields; HandleMessage removes
 * duplicates by client name and sequence number, and each client's requests run in order on its
 * own strand through the Dispatcher. Publish hands every event to the next sink, then mirrors
 * device states as retained messages, telemetry to a topic per device, and subscribed events to
 * each client's reply topic. Commands are ignored until Attach supplies the dispatcher; Start
 * blocks until the broker has proved access, and Stop publishes final states before ending the
 * session.
 */
#include "MqttBridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Client.h"
#include "Clock.h"
#include "DaemonErrors.h"
#include "Devices.h"
#include "Dispatcher.h"
#include "Failure.h"
#include "MailboxMqttUrl.h"

namespace tactord {

using nlohmann::json;
namespace net = boost::asio;

namespace {

// At-least-once delivery: a command may arrive twice, and the sequence bookkeeping in
// HandleMessage answers the repeat without acting again.
constexpr int kQos = 1;
// What the broker keeps of the daemon's session (its subscriptions and the commands sent to it)
// while the connection is lost: long enough for a broker restart or a network outage.
constexpr uint32_t kSessionExpirySeconds = 300;
// How long Start waits for each broker answer: the CONNACK, the two subscription acknowledgements
// and the probe's return.
constexpr auto kAnswerTime = std::chrono::seconds(10);
// How long Stop waits for the broker to acknowledge the final states and the offline status before
// it disconnects anyway.
constexpr auto kFinalPublishTime = std::chrono::seconds(2);
// Answers kept while the broker is away, sent when it is back.
constexpr size_t kMaxUnsent = 4096;
// The longest reply topic a command may name.
constexpr size_t kMaxReplyTopic = 256;
// MQTT clients' claims are keyed apart from the WebSocket's clients, which count up from 1.
constexpr uint64_t kFirstClientId = uint64_t(1) << 48;
// Requests of different clients may run on up to this many threads at once; each client's strand
// keeps its own requests in order.
constexpr int kRequestThreads = 8;

// mosquitto_lib_init must run before any client is made; call_once makes repeated Start calls, or
// several bridges, run it only once.
void InitialiseClientLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// Invalid UTF-8 is replaced instead of thrown on, so dumping text a client supplied cannot raise
// an exception.
std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json ErrorAnswer(const json& id, int32_t code, const std::string& text) {
    return {{"id", id}, {"error", ErrorObject(code, text)}};
}

// A refused connection in words, for MQTT 3.1.1 and 5 reason codes alike.
std::string RefusalText(int code) {
    switch (code) {
    // Brokers answer a wrong password with either code.
    case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case CONNACK_REFUSED_NOT_AUTHORIZED:
    case MQTT_RC_NOT_AUTHORIZED:
        return "wrong user name or password, or a user that may not connect";
    default: return mosquitto_reason_string(code);
    }
}

}  // namespace

// One topic level: 1 to 64 bytes with no separator, no wildcard and no NUL. The explicit length 4
// keeps the NUL in the search set, which a plain C string would cut off.
bool IsTopicLevel(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           text.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

// Splits a payload into the request for the dispatcher and its routing: reply topic, client name
// and sequence number. On a problem it sets refusal to a complete error answer. replyTopic stays
// empty when the problem was found before the reply topic was known, which tells the caller the
// answer cannot reach the sender.
MqttCommand ReadMqttCommand(const std::string& site, const std::string& device,
                            std::string_view payload) {
    MqttCommand out;
    auto refuse = [&](const json& id, int32_t code, const std::string& text) {
        out.refusal = Dump(ErrorAnswer(id, code, text));
        return out;
    };
    // Checked before parsing, so an oversized payload costs no parse; it gets the dispatcher's own
    // too-large answer.
    if (payload.size() > kMaxRequestBytes) {
        out.refusal = Dispatcher::TooLarge(payload.size());
        return out;
    }
    json command = json::parse(payload, nullptr, false);
    if (command.is_discarded() || !command.is_object())
        return refuse(nullptr, TACTORD_MALFORMED_REQUEST, "the message is not a JSON object");
    // Only a number or string id is echoed back; any other id is answered with a null id.
    auto idField = command.find("id");
    if (idField != command.end() && (idField->is_number() || idField->is_string()))
        out.id = *idField;
    std::string clients = site + "/clients/";
    auto reply = command.find("reply");
    if (reply == command.end() || !reply->is_string())
        return refuse(out.id, TACTORD_BAD_ARGUMENT, "\"reply\" must name a topic under " + clients);
    std::string replyTopic = reply->get<std::string>();
    // The reply topic must lie strictly below SITE/clients/ (the bare prefix is refused), be at
    // most 256 bytes, and hold no wildcard or NUL, because answers are published to it. For site
    // "s", "s/clients/a" passes and "s/clients/" fails.
    if (replyTopic.compare(0, clients.size(), clients) != 0 ||
        replyTopic.size() == clients.size() || replyTopic.size() > kMaxReplyTopic ||
        replyTopic.find_first_of(std::string("+#\0", 3)) != std::string::npos)
        return refuse(out.id, TACTORD_BAD_ARGUMENT, "\"reply\" must name a topic under " + clients);
    out.replyTopic = replyTopic;
    auto client = command.find("client");
    auto seq = command.find("seq");
    if (client == command.end() || !client->is_string() || !IsTopicLevel(client->get<std::string>()))
        return refuse(out.id, TACTORD_BAD_ARGUMENT,
                      "\"client\" must be a name of 1 to 64 bytes without '/', '+' or '#'");
    // seq must be a non-negative integer that fits int64_t: an unsigned value above INT64_MAX or a
    // negative signed value is refused, so get<int64_t> below cannot wrap.
    if (seq == command.end() || !seq->is_number_integer() ||
        (seq->is_number_unsigned() ? seq->get<uint64_t>() > uint64_t(INT64_MAX)
                                   : seq->get<int64_t>() < 0))
        return refuse(out.id, TACTORD_BAD_ARGUMENT, "\"seq\" must be an integer from 0");
    // On a per-device topic the topic's device wins: a differing "device" field is refused, and a
    // missing one is filled in below.
    if (!device.empty() && command.contains("device") && command["device"] != device)
        return refuse(out.id, TACTORD_BAD_ARGUMENT,
                      "\"device\" differs from the device of the topic");
    out.client = client->get<std::string>();
    out.seq = seq->get<int64_t>();
    // The routing fields are removed so the dispatcher sees only the request itself.
    command.erase("reply");
    command.erase("client");
    command.erase("seq");
    if (!device.empty())
        command["device"] = device;
    out.request = Dump(command);
    return out;
}

// Holds the broker connection, the bookkeeping for each client and the state the mosquitto
// callbacks share with Start, Stop and Publish. The callbacks run on the client library's loop
// thread, and the fields marked lock are read and written only while holding lock.
class MqttBridge::Impl {
  public:
    Impl(EventSink& next, MqttOptions options) : next(next), options(std::move(options)) {}

    // One MQTT client, keyed by its "client" name. It holds the identity its claims are made
    // under, a strand that runs its requests in order, and the remembered sequence numbers used to
    // answer repeats without acting twice.
    struct Peer {
        Peer(uint64_t id, net::thread_pool& pool) : state(id), strand(net::make_strand(pool)) {}
        ClientState state;
        net::strand<net::thread_pool::executor_type> strand;
        std::string replyTopic;  // the latest, where its events go
        // The highest sequence number accepted so far; it starts at -1, so seq 0 counts as new.
        int64_t highest = -1;
        // The remembered sequence numbers with their answers (none yet while running).
        std::map<int64_t, std::optional<std::string>> seen;
        std::chrono::steady_clock::time_point lastSeen;
        // Requests posted but not yet answered; ForgetIdle never removes a peer while this is
        // above zero.
        int running = 0;
    };

    EventSink& next;
    const MqttOptions options;
    mailbox_mqtt::BrokerUrl broker;
    std::string root;  // SITE/DAEMON
    Dispatcher* dispatcher = nullptr;
    Devices* devices = nullptr;
    mosquitto* client = nullptr;
    net::thread_pool pool{kRequestThreads};

    std::mutex lock;
    std::condition_variable changed;  // lock: the broker answered something Start or Stop waits for
    int connackCode = -1;             // lock
    bool tlsFailed = false;           // lock
    int subscriptionsAnswered = 0;    // lock
    bool subscriptionRefused = false; // lock
    bool probeReturned = false;       // lock
    bool connected = false;           // lock
    bool stopping = false;            // lock
    std::vector<int> finalMessages;   // lock: the last words' message IDs not yet acknowledged
    std::map<std::string, std::string> states;  // lock: device name → state word
    std::map<std::string, std::shared_ptr<Peer>> peers;  // lock
    uint64_t nextClientId = kFirstClientId;              // lock
    // Answers that could not be published, oldest first; the oldest is dropped once there are more
    // than kMaxUnsent.
    std::deque<std::pair<std::string, std::string>> unsent;  // lock

    std::string StatusTopic() const { return root + "/status"; }
    std::string ProbeTopic() const { return root + "/probe"; }
    std::string DeviceTopic(const std::string& device, const char* leaf) const {
        return root + "/" + device + "/" + leaf;
    }

    // Queues a message with the client library (which does not block). False when there is no
    // connection.
    bool Send(const std::string& topic, const std::string& payload, int qos, bool retain,
              int* messageId = nullptr) {
        return mosquitto_publish(client, messageId, topic.c_str(), int(payload.size()),
                                 payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
    }

    // An answer to a client goes out now, or once the broker is back.
    void SendAnswer(const std::string& topic, const std::string& payload) {
        // Only answers are kept for later. Events and states that fail to send are lost, and
        // Announce republishes every state on the next connection.
        if (Send(topic, payload, kQos, false))
            return;
        std::lock_guard<std::mutex> hold(lock);
        unsent.emplace_back(topic, payload);
        // Example: with 4096 answers kept, a 4097th pushes out the oldest, so a long outage keeps
        // only the latest answers.
        if (unsent.size() > kMaxUnsent)
            unsent.pop_front();
    }

    // A payload the daemon cannot answer where its sender listens goes to SITE/DAEMON/errors.
    void Refuse(const std::string& topic, const json& answer) {
        // The refusal is copied with the command topic it came from, because the sender's reply
        // topic is unknown.
        json report = answer;
        report["topic"] = topic;
        Send(root + "/errors", Dump(report), kQos, false);
    }

    // Finds name in the device list and turns its entry into the public state. The per-client
    // fields mine and claims are removed, the daemon's name is added, and the last state word
    // recorded by Publish replaces the list's own. Returns null when the device is not listed.
    json StateOf(const std::string& name, const json& list) {
        for (const json& entry : list) {
            if (entry["name"] != name)
                continue;
            json state = entry;
            state.erase("mine");
            state.erase("claims");
            state["daemon"] = options.name;
            std::lock_guard<std::mutex> hold(lock);
            auto word = states.find(name);
            if (word != states.end())
                state["state"] = word->second;
            return state;
        }
        return nullptr;
    }

    // Publishes one device's retained state. With a reason, the message id is recorded so Stop can
    // wait for the broker's acknowledgement. A name that is not a single topic level is skipped,
    // because it cannot form a topic.
    void PublishState(const std::string& name, const std::string& reason = "") {
        if (!devices || !IsTopicLevel(name))
            return;
        json state = StateOf(name, devices->List(0));
        if (state.is_null())
            return;
        if (!reason.empty())
            state["reason"] = reason;
        Stamp now = Now();
        state["mono"] = now.monotonicNs;
        state["real"] = now.realtimeNs;
        int messageId = 0;
        if (Send(DeviceTopic(name, "state"), Dump(state), kQos, true, &messageId) &&
            !reason.empty()) {
            std::lock_guard<std::mutex> hold(lock);
            finalMessages.push_back(messageId);
        }
    }

    // On every connection: the daemon and its devices as they are now, then what waited.
    void Announce() {
        // The retained "online" replaces the will's "offline" that an earlier lost connection may
        // have left.
        Send(StatusTopic(), "online", kQos, true);
        if (devices)
            for (const std::string& name : devices->Names())
                PublishState(name);
        // The queue is taken out under the lock and resent outside it. Anything that fails again
        // goes back through SendAnswer into a fresh queue.
        std::deque<std::pair<std::string, std::string>> waiting;
        {
            std::lock_guard<std::mutex> hold(lock);
            waiting.swap(unsent);
        }
        for (auto& [topic, payload] : waiting)
            SendAnswer(topic, payload);
    }

    // Runs for every CONNACK, reconnects included; Start waits on changed for the first one.
    void HandleConnect(int code) {
        {
            std::lock_guard<std::mutex> hold(lock);
            connackCode = code;
            // Any nonzero code is a refusal, which Start reports through RefusalText.
            connected = code == 0;
        }
        changed.notify_all();
        if (code != 0)
            return;
        // The session may have kept the subscriptions; subscribing again costs nothing and
        // covers a broker that lost them.
        mosquitto_subscribe(client, nullptr, (root + "/cmd").c_str(), kQos);
        mosquitto_subscribe(client, nullptr, (root + "/+/cmd").c_str(), kQos);
        Announce();
    }

    void HandleDisconnect() {
        std::lock_guard<std::mutex> hold(lock);
        connected = false;
    }

    // Counts subscription acknowledgements; Start needs two, one per command topic. A granted
    // value of 0x80 or above is an MQTT failure code rather than a QoS, and marks the
    // subscriptions as refused.
    void HandleSubscribed(int count, const int* granted) {
        {
            std::lock_guard<std::mutex> hold(lock);
            ++subscriptionsAnswered;
            for (int i = 0; i < count; ++i)
                if (granted[i] >= 0x80)
                    subscriptionRefused = true;
        }
        changed.notify_all();
    }

    // Only the message ids that Stop, or PublishState with a reason, registered are tracked; any
    // other acknowledgement returns without waking anyone.
    void HandlePublished(int messageId) {
        {
            std::lock_guard<std::mutex> hold(lock);
            auto found = std::find(finalMessages.begin(), finalMessages.end(), messageId);
            if (found == finalMessages.end())
                return;
            finalMessages.erase(found);
        }
        changed.notify_all();
    }

    // Called from the log callback, so that Start can tell a failed TLS handshake from silence.
    void HandleTlsFailure() {
        {
            std::lock_guard<std::mutex> hold(lock);
            tlsFailed = true;
        }
        changed.notify_all();
    }

    // Clients that went quiet are forgotten with their claims, so that a client that vanished
    // holds no device for ever.
    void ForgetIdle() {
        // Idle peers are chosen and removed under the lock, but their claims are released only
        // after the lock is dropped, so the device registry is never called while lock is held.
        std::vector<uint64_t> gone;
        {
            std::lock_guard<std::mutex> hold(lock);
            auto now = std::chrono::steady_clock::now();
            for (auto it = peers.begin(); it != peers.end();) {
                if (it->second->running == 0 && now - it->second->lastSeen > kClientIdleTime) {
                    gone.push_back(it->second->state.Id());
                    it = peers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (uint64_t id : gone)
            devices->ReleaseAll(id);
    }

    // Handles every message on the subscribed topics. After checking the command, it decides under
    // the lock whether the sequence number is new, a repeat with a known answer, a repeat still
    // running, or too old. Only a new command is posted to the client's strand.
    void HandleMessage(const mosquitto_message* message) {
        std::string topic = message->topic;
        if (topic == ProbeTopic()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                probeReturned = true;
            }
            changed.notify_all();
            return;
        }
        std::string device;
        if (topic != root + "/cmd") {
            // Example: root "s/d" and topic "s/d/belt/cmd" give start 4 and end 8, so device is
            // "belt". The subscriptions guarantee the "/cmd" ending.
            size_t start = root.size() + 1, end = topic.size() - 4;  // SITE/DAEMON/NAME/cmd
            device = topic.substr(start, end - start);
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            // Commands that arrive before Attach, or once Stop has begun, are dropped without any
            // answer.
            if (stopping || !dispatcher)
                return;
        }
        // Idle peers are swept each time a command arrives, before this command's client is looked
        // up. A client back after a long silence therefore gets a fresh peer with a new id and
        // empty sequence history.
        ForgetIdle();
        MqttCommand command = ReadMqttCommand(
            broker.site, device,
            std::string_view(static_cast<const char*>(message->payload),
                             size_t(message->payloadlen)));
        // No reply topic is known, so the refusal goes to SITE/DAEMON/errors, tagged with the
        // command topic.
        if (command.replyTopic.empty()) {
            Refuse(topic, json::parse(command.refusal));
            return;
        }
        const std::string& replyTopic = command.replyTopic;
        if (!command.refusal.empty()) {
            SendAnswer(replyTopic, command.refusal);
            return;
        }
        const std::string& clientName = command.client;
        int64_t seq = command.seq;
        json id = command.id;
        std::shared_ptr<Peer> peer;
        std::optional<std::string> repeat;
        bool stale = false, running = false;
        {
            std::lock_guard<std::mutex> hold(lock);
            // operator[] creates the entry for a new client name; each new peer takes the next id
            // counting up from kFirstClientId.
            auto& slot = peers[clientName];
            if (!slot)
                slot = std::make_shared<Peer>(nextClientId++, pool);
            peer = slot;
            peer->lastSeen = std::chrono::steady_clock::now();
            // Events follow the reply topic the client named most recently.
            peer->replyTopic = replyTopic;
            auto seen = peer->seen.find(seq);
            if (seen != peer->seen.end()) {
                repeat = seen->second;
                running = !repeat;
            } else if (seq <= peer->highest - int64_t(kDedupeWindow)) {
                stale = true;
            } else {
                peer->seen[seq] = std::nullopt;
                peer->highest = std::max(peer->highest, seq);
                // Keeps seen within the window by dropping, from the front of the ordered map,
                // every entry at or below highest minus the window.
                while (!peer->seen.empty() &&
                       peer->seen.begin()->first <= peer->highest - int64_t(kDedupeWindow))
                    peer->seen.erase(peer->seen.begin());
                ++peer->running;
            }
        }
        // A repeat of a command that is still running gets no answer of its own; the single answer
        // is sent when the command finishes.
        if (running)
            return;  // the answer follows when it is done
        if (repeat) {
            SendAnswer(replyTopic, *repeat);
            return;
        }
        if (stale) {
            SendAnswer(replyTopic,
                       Dump(ErrorAnswer(id, TACTORD_STALE_SEQUENCE,
                                        "sequence number " + std::to_string(seq) +
                                            " is older than the daemon remembers: it may have "
                                            "acted already")));
            return;
        }
        // The peer is captured by shared_ptr, so it stays alive even if it is removed from peers
        // before the lambda ends.
        net::post(peer->strand, [this, peer, seq, clientName, replyTopic,
                                 request = std::move(command.request)] {
            std::string answer = dispatcher->Handle(peer->state, request);
            // The answer names its command as the command named itself.
            answer = "{\"client\":" + Dump(clientName) + ",\"seq\":" + std::to_string(seq) + "," +
                     answer.substr(1);
            {
                std::lock_guard<std::mutex> hold(lock);
                auto seen = peer->seen.find(seq);
                // The entry may have left the window meanwhile; the answer is then sent but not
                // remembered for repeats.
                if (seen != peer->seen.end())
                    seen->second = answer;
                --peer->running;
            }
            SendAnswer(replyTopic, answer);
        });
    }

    // Sends nothing while disconnected; events are never queued for later. Reply topics are
    // collected under the lock, and publishing happens after it is released.
    void Events(const std::string& kind, const std::string& device, const json& event) {
        std::vector<std::string> topics;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!connected)
                return;
            for (auto& [name, peer] : peers)
                if (peer->state.Wants(kind, device))
                    topics.push_back(peer->replyTopic);
        }
        if (topics.empty())
            return;
        std::string text = Dump(event);
        for (const std::string& topic : topics)
            Send(topic, text, kQos, false);
    }
};

namespace {

struct Callbacks {
    // context is the Impl that Start passed to mosquitto_new.
    static MqttBridge::Impl* Self(void* context) { return static_cast<MqttBridge::Impl*>(context); }
    static void OnConnect(mosquitto*, void* context, int code, int, const mosquitto_property*) {
        Self(context)->HandleConnect(code);
    }
    static void OnDisconnect(mosquitto*, void* context, int, const mosquitto_property*) {
        Self(context)->HandleDisconnect();
    }
    static void OnMessage(mosquitto*, void* context, const mosquitto_message* message) {
        Self(context)->HandleMessage(message);
    }
    static void OnSubscribe(mosquitto*, void* context, int, int count, const int* granted,
                            const mosquitto_property*) {
        Self(context)->HandleSubscribed(count, granted);
    }
    static void OnPublish(mosquitto*, void* context, int messageId, int,
                          const mosquitto_property*) {
        Self(context)->HandlePublished(messageId);
    }
    static void OnLog(mosquitto*, void* context, int level, const char* text) {
        // TLS failures are recognised from error log lines that begin "OpenSSL Error"; 13 is that
        // prefix's length.
        if (level == MOSQ_LOG_ERR && std::strncmp(text, "OpenSSL Error", 13) == 0)
            Self(context)->HandleTlsFailure();
    }
};

}  // namespace

// Checks the options before anything connects and throws the usage text on a bad one. "clients" is
// refused as a name because SITE/clients/ is where reply topics live.
MqttBridge::MqttBridge(EventSink& next, MqttOptions options)
    : m_impl(std::make_unique<Impl>(next, std::move(options))) {
    Impl& impl = *m_impl;
    if (!mailbox_mqtt::ParseBrokerUrl(impl.options.url.c_str(), impl.broker))
        throw std::runtime_error("--mqtt takes mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT]/SITE");
    if (!IsTopicLevel(impl.options.name) || impl.options.name == "clients")
        throw std::runtime_error("--name takes 1 to 64 bytes without '/', '+' or '#', and not "
                                 "\"clients\"");
    if (impl.options.keepAliveSeconds < 5 || impl.options.keepAliveSeconds > 3600)
        throw std::runtime_error("the keep-alive must be 5 to 3600 seconds");
    impl.root = impl.broker.site + "/" + impl.options.name;
}

// Stop runs first, so the loop thread has ended before the client it uses is destroyed.
MqttBridge::~MqttBridge() {
    Stop();
    if (m_impl->client)
        mosquitto_destroy(m_impl->client);
}

void MqttBridge::Attach(Dispatcher& dispatcher, Devices& devices) {
    m_impl->dispatcher = &dispatcher;
    m_impl->devices = &devices;
}

std::string MqttBridge::Where() const {
    const auto& broker = m_impl->broker;
    bool v6 = broker.host.find(':') != std::string::npos;
    return std::string(broker.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + broker.host +
           (v6 ? "]" : "") + ":" + std::to_string(broker.port) + "/" + broker.site;
}

// Makes the client and connects, then proves access in three steps, each waited for up to
// kAnswerTime. The steps are the CONNACK, the two subscription acknowledgements sent from
// HandleConnect, and a probe message that must come back through the daemon's own subtree. Any
// failure throws with its reason.
void MqttBridge::Start() {
    Impl& impl = *m_impl;
    InitialiseClientLibrary();
    std::string clientId = "tactord:" + impl.root;
    // clean_session false with a fixed client id lets the broker resume the session, subscriptions
    // and queued commands included, after a reconnect.
    mosquitto* client = mosquitto_new(clientId.c_str(), false, &impl);
    if (!client)
        throw std::runtime_error("cannot make an MQTT client");
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    // A password given in the URL wins over the one given separately.
    std::string password = impl.broker.password.empty() ? impl.options.password
                                                        : impl.broker.password;
    if (impl.broker.hasUser)
        mosquitto_username_pw_set(client, impl.broker.user.c_str(), password.c_str());
    if (impl.broker.tls) {
        int rc = impl.options.caFile.empty()
                     ? mosquitto_tls_set(client, nullptr, "/etc/ssl/certs", nullptr, nullptr,
                                         nullptr)
                     : mosquitto_tls_set(client, impl.options.caFile.c_str(), nullptr, nullptr,
                                         nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("TLS set-up failed: ") + mosquitto_strerror(rc));
    }
    const char offline[] = "offline";
    mosquitto_will_set(client, impl.StatusTopic().c_str(), int(sizeof offline - 1), offline, kQos,
                       true);
    // Reconnect attempts back off exponentially from 1 to 4 seconds.
    mosquitto_reconnect_delay_set(client, 1, 4, true);
    mosquitto_connect_v5_callback_set(client, Callbacks::OnConnect);
    mosquitto_disconnect_v5_callback_set(client, Callbacks::OnDisconnect);
    mosquitto_message_callback_set(client, Callbacks::OnMessage);
    mosquitto_subscribe_v5_callback_set(client, Callbacks::OnSubscribe);
    mosquitto_publish_v5_callback_set(client, Callbacks::OnPublish);
    mosquitto_log_callback_set(client, Callbacks::OnLog);

    {
        // Events of the kit's threads may already come to Publish.
        std::lock_guard<std::mutex> hold(impl.lock);
        impl.client = client;
    }
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 kSessionExpirySeconds);
    int rc = mosquitto_connect_bind_v5(client, impl.broker.host.c_str(), impl.broker.port,
                                       impl.options.keepAliveSeconds, nullptr, properties);
    mosquitto_property_free_all(&properties);
    // A daemon the broker does not take stops here; the client is freed with the bridge.
    auto fail = [&](const std::string& why) {
        // The disconnect ends the client library's loop; cancelling its thread instead could
        // leave one of the library's own mutexes locked for mosquitto_destroy to find.
        mosquitto_disconnect(client);
        mosquitto_loop_stop(client, false);
        std::lock_guard<std::mutex> hold(impl.lock);
        impl.stopping = true;
        throw std::runtime_error(why);
    };
    // The connect failed before the loop thread started. stopping is set so that Stop returns at
    // once and Publish ignores the client.
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> hold(impl.lock);
        impl.stopping = true;
        throw std::runtime_error("cannot reach the broker at " + Where() + ": " +
                                 mosquitto_strerror(rc));
    }
    mosquitto_loop_start(client);
    std::unique_lock<std::mutex> hold(impl.lock);
    // The predicate also covers an answer the callback gave before this thread began waiting.
    impl.changed.wait_for(hold, kAnswerTime,
                          [&] { return impl.connackCode >= 0 || impl.tlsFailed; });
    if (impl.connackCode != 0) {
        // Example: a TLS error with no CONNACK gives "the TLS handshake failed"; a time-out leaves
        // connackCode at -1 and gives "no answer".
        std::string why = impl.tlsFailed          ? "the TLS handshake failed"
                          : impl.connackCode < 0 ? "no answer"
                                                 : RefusalText(impl.connackCode);
        hold.unlock();
        fail("the broker at " + Where() + " did not take the daemon: " + why);
    }
    // HandleConnect subscribes to two topics, so two acknowledgements are awaited.
    impl.changed.wait_for(hold, kAnswerTime, [&] { return impl.subscriptionsAnswered >= 2; });
    if (impl.subscriptionsAnswered >= 2 && !impl.subscriptionRefused) {
        // A broker may grant subscriptions and take publishes that its access rules then drop
        // without a word: only a message that comes back through the daemon's own subtree
        // proves access.
        hold.unlock();
        const char probe[] = "probe";
        mosquitto_subscribe(client, nullptr, impl.ProbeTopic().c_str(), kQos);
        impl.Send(impl.ProbeTopic(), std::string(probe, sizeof probe - 1), kQos, false);
        hold.lock();
        impl.changed.wait_for(hold, kAnswerTime, [&] { return impl.probeReturned; });
        hold.unlock();
        mosquitto_unsubscribe(client, nullptr, impl.ProbeTopic().c_str());
        hold.lock();
    }
    // Also reached when the probe did not come back within kAnswerTime.
    if (impl.subscriptionsAnswered < 2 || impl.subscriptionRefused || !impl.probeReturned) {
        hold.unlock();
        fail("the broker refused the command topics " + impl.root +
             "/+/cmd: the user needs access to the site's topics");
    }
}

// Runs once: stopping makes later calls return, and also a call after a failed Start. It also
// makes HandleMessage drop new commands. pool.join lets requests already posted finish before the
// final states are sent.
void MqttBridge::Stop() {
    Impl& impl = *m_impl;
    {
        std::lock_guard<std::mutex> hold(impl.lock);
        if (impl.stopping || !impl.client)
            return;
        impl.stopping = true;
    }
    impl.pool.join();
    mosquitto* client = impl.client;
    if (impl.devices) {
        {
            // Marking every device "stopped" first makes each PublishState below carry that word
            // as its state.
            std::lock_guard<std::mutex> hold(impl.lock);
            for (const std::string& name : impl.devices->Names())
                impl.states[name] = "stopped";
        }
        for (const std::string& name : impl.devices->Names())
            impl.PublishState(name, "the daemon stopped");
    }
    int statusId = 0;
    // The offline status is sent explicitly because a normal disconnect does not publish the will.
    // Stop then waits up to kFinalPublishTime for it and the final states to be acknowledged.
    if (impl.Send(impl.StatusTopic(), "offline", kQos, true, &statusId)) {
        std::unique_lock<std::mutex> hold(impl.lock);
        impl.finalMessages.push_back(statusId);
        impl.changed.wait_for(hold, kFinalPublishTime, [&] { return impl.finalMessages.empty(); });
    }
    // A clean stop ends the session: commands sent to a stopped daemon wait for nobody.
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
    mosquitto_disconnect_v5(client, MQTT_RC_NORMAL_DISCONNECTION, properties);
    mosquitto_property_free_all(&properties);
    // The client is freed with the bridge: a log line of the kit's last moments may still
    // reach Publish, which then finds no connection.
    mosquitto_loop_stop(client, false);
}

// Every event reaches the next sink first, whatever the broker's state. The state word is recorded
// even before Start, so later state messages carry it.
void MqttBridge::Publish(const std::string& kind, const std::string& device, json event) {
    Impl& impl = *m_impl;
    impl.next.Publish(kind, device, event);
    {
        std::lock_guard<std::mutex> hold(impl.lock);
        if (kind == "state" && event.contains("state") && event["state"].is_string()) {
            std::string word = event["state"].get<std::string>();
            // A connected state flagged "back" is recorded as the word "back".
            if (word == "connected" && event.value("back", false))
                word = "back";
            impl.states[device] = word;
        }
        if (!impl.client || impl.stopping)
            return;
    }
    Stamp now = Now();
    event["event"] = kind;
    if (!device.empty())
        event["device"] = device;
    // An event that happened earlier (a timeline step) keeps its own clocks.
    if (!event.contains("mono")) {
        event["mono"] = now.monotonicNs;
        event["real"] = now.realtimeNs;
    }
    // State events, and replies decoded as firmware or segments, also republish the device's
    // retained state.
    if (kind == "state" ||
        (kind == "reply" && event.contains("decoded") && event["decoded"].is_object() &&
         (event["decoded"].value("kind", "") == "firmware" ||
          event["decoded"].value("kind", "") == "segments")))
        impl.PublishState(device);
    if (kind == "telemetry" && IsTopicLevel(device))
        impl.Send(impl.DeviceTopic(device, "telemetry"), Dump(event), 0, false);
    impl.Events(kind, device, event);
}

}  // namespace tactord
