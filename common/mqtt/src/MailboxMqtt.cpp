#include "MailboxMqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <cstring>
#include <random>

#include "MailboxAddress.h"
#include "MailboxMessage.h"
#include "MailboxMqttEnvelope.h"
#include "MailboxMqttUrl.h"
#include "MailboxTransportCallback.h"
#include "Timer.h"

using utl::Timer;

namespace {

constexpr int kKeepAliveSeconds = 10;
constexpr auto kConnectTime = std::chrono::seconds(5);
// What a broker keeps of a lost connection's session (MQTT 5): long enough for a broker restart
// or a short network outage, short enough that a crashed process leaves nothing for long.
constexpr uint32_t kSessionExpirySeconds = 300;
constexpr unsigned kReconnectDelaySeconds = 1;
constexpr unsigned kReconnectDelayMaxSeconds = 4;
// QoS 1 messages the client library sends before it waits for acknowledgements.
constexpr int kInflightWindow = 1000;
constexpr int kQos = 1;
constexpr uint8_t kProbePayload[] = {'p', 'r', 'o', 'b', 'e'};
// The largest packet an MQTT 5 broker may send us: the largest envelope and a long topic fit,
// so nobody on the broker makes this process take in megabytes that can be no message.
constexpr uint32_t kMaxPacketSize = 128 * 1024;
// How long a clean stop under MQTT 3.1.1 waits for the broker to end the session.
constexpr auto kSessionEndTime = std::chrono::seconds(2);

// The client library is initialised once per process and never cleaned up: other transports
// (or the program) may still use it.
void InitialiseClientLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

bool IsAuthRefusal(int reasonCode) {
    return reasonCode == CONNACK_REFUSED_BAD_USERNAME_PASSWORD ||
           reasonCode == CONNACK_REFUSED_NOT_AUTHORIZED ||
           reasonCode == MQTT_RC_BAD_USERNAME_OR_PASSWORD || reasonCode == MQTT_RC_NOT_AUTHORIZED;
}

bool IsPowerOfTwo(uint64_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

}  // namespace

// The client library's callbacks, each on its thread, forwarded to the transport.
struct MailboxMqttCallbacks {
    static MailboxMqtt* Self(void* context) { return static_cast<MailboxMqtt*>(context); }
    static void OnConnect(mosquitto*, void* context, int reasonCode, int,
                          const mosquitto_property*) {
        Self(context)->HandleConnect(reasonCode);
    }
    static void OnDisconnect(mosquitto*, void* context, int reason, const mosquitto_property*) {
        Self(context)->HandleDisconnect(reason);
    }
    static void OnMessage(mosquitto*, void* context, const mosquitto_message* message) {
        Self(context)->HandleMessage(message);
    }
    static void OnPublish(mosquitto*, void* context, int, int reasonCode,
                          const mosquitto_property*) {
        Self(context)->HandlePublished(reasonCode);
    }
    static void OnLog(mosquitto*, void* context, int level, const char* text) {
        if (level == MOSQ_LOG_ERR && std::strncmp(text, "OpenSSL Error", 13) == 0)
            Self(context)->HandleTlsFailure();
    }
    static void OnSubscribe(mosquitto*, void* context, int messageId, int count, const int* granted,
                            const mosquitto_property*) {
        Self(context)->HandleSubscribed(messageId, count, granted);
    }
};

bool MailboxMqtt::SequenceKey::operator==(const SequenceKey& other) const {
    return address == other.address && std::memcmp(sender, other.sender, sizeof sender) == 0;
}

size_t MailboxMqtt::SequenceKeyHash::operator()(const SequenceKey& key) const {
    // The sender identifier is random, so its first bytes already spread well.
    uint64_t head;
    std::memcpy(&head, key.sender, sizeof head);
    return std::hash<uint64_t>()(head ^
                                 (static_cast<uint64_t>(key.address) * 0x9e3779b97f4a7c15ull));
}

MailboxMqtt::MailboxMqtt()
    : isInitialized(false),
      protocolVersion(MQTT_PROTOCOL_V5),
      client(nullptr),
      connectResult(-1),
      disconnectReason(0),
      probeReturned(false),
      linked(false),
      connected(false),
      resending(false),
      lastError(MAILBOX_MQTT_OK),
      unacknowledged(0),
      droppedCount(0),
      malformedCount(0),
      duplicateCount(0),
      connectCount(0) {
    std::memset(senderId, 0, sizeof senderId);
}

MailboxMqtt::~MailboxMqtt() {
    Shutdown();
}

bool MailboxMqtt::Fail(int32_t code) {
    lastError = code;
    return false;
}

void MailboxMqtt::Initialize(uint16_t protocol) {
    if (isInitialized)
        return;
    if (protocol != 0 && protocol != MQTT_PROTOCOL_V311 && protocol != MQTT_PROTOCOL_V5) {
        Timer::printfTime("[MailboxMqtt] Unknown MQTT protocol level %u (0, 4 or 5)\n", protocol);
        Fail(MAILBOX_MQTT_BAD_PROTOCOL);
        return;
    }
    InitialiseClientLibrary();
    protocolVersion = protocol == 0 ? MQTT_PROTOCOL_V5 : protocol;
    isInitialized = true;
}

void MailboxMqtt::Shutdown() {
    Disconnect();
    isInitialized = false;
}

void MailboxMqtt::SetTlsCaFile(const char* path) {
    std::lock_guard<std::mutex> guard(stateLock);
    tlsCaFile = path != nullptr ? path : "";
}

std::string MailboxMqtt::AddressTopic(uint32_t address) const {
    return mailbox_mqtt::AddressTopic(mailboxPrefix, address);
}

mosquitto* MailboxMqtt::MakeClient(const mailbox_mqtt::BrokerUrl& broker, const char* clientId,
                                   bool cleanSession, const std::string& caFile, void* context,
                                   int32_t& failure) const {
    mosquitto* handle = mosquitto_new(clientId, cleanSession, context);
    if (handle == nullptr) {
        failure = MAILBOX_MQTT_CONNECT_FAILED;
        return nullptr;
    }
    mosquitto_int_option(handle, MOSQ_OPT_PROTOCOL_VERSION, protocolVersion);
    mosquitto_int_option(handle, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(handle, kInflightWindow);
    if (broker.hasUser && mosquitto_username_pw_set(handle, broker.user.c_str(),
                                                    broker.password.c_str()) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(handle);
        failure = MAILBOX_MQTT_BAD_URL;
        return nullptr;
    }
    if (broker.tls) {
        int rc =
            caFile.empty()
                ? mosquitto_tls_set(handle, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                : mosquitto_tls_set(handle, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            Timer::printfTime("[MailboxMqtt] TLS set-up failed: %s\n", mosquitto_strerror(rc));
            mosquitto_destroy(handle);
            failure = MAILBOX_MQTT_TLS_FAILED;
            return nullptr;
        }
    }
    return handle;
}

void MailboxMqtt::EndSession(const std::string& url, const std::string& clientId,
                             const std::string& caFile) const {
    mailbox_mqtt::BrokerUrl broker;
    int32_t failure;
    if (!mailbox_mqtt::ParseBrokerUrl(url.c_str(), broker))
        return;
    bool answered = false;
    mosquitto* handle = MakeClient(broker, clientId.c_str(), true, caFile, &answered, failure);
    if (handle == nullptr)
        return;
    mosquitto_connect_callback_set(
        handle, [](mosquitto*, void* flag, int) { *static_cast<bool*>(flag) = true; });
    if (mosquitto_connect(handle, broker.host.c_str(), broker.port, kKeepAliveSeconds) ==
        MOSQ_ERR_SUCCESS) {
        const auto until = std::chrono::steady_clock::now() + kSessionEndTime;
        while (!answered && std::chrono::steady_clock::now() < until &&
               mosquitto_loop(handle, 50, 1) == MOSQ_ERR_SUCCESS) {
        }
        mosquitto_disconnect(handle);
        mosquitto_loop(handle, 50, 1);
    }
    mosquitto_destroy(handle);
}

bool MailboxMqtt::SubscribeToRemote(const char* url, uint16_t port) {
    if (!isInitialized)
        return Fail(MAILBOX_MQTT_NOT_INITIALISED);
    if (linked)
        return Fail(MAILBOX_MQTT_ALREADY_SUBSCRIBED);
    mailbox_mqtt::BrokerUrl broker;
    if (port != 0 || !mailbox_mqtt::ParseBrokerUrl(url, broker)) {
        Timer::printfTime(
            "[MailboxMqtt] Not a broker address: mqtt://[USER:PASSWORD@]HOST:PORT/SITE\n");
        return Fail(MAILBOX_MQTT_BAD_URL);
    }

    // A fresh identity per link: sequence numbers start again at 1, which receivers would take
    // for redeliveries under the old one. No thread of the client library runs now.
    std::random_device random;
    for (size_t i = 0; i < sizeof senderId; i += 4) {
        uint32_t value = random();
        std::memcpy(senderId + i, &value, 4);
    }
    char clientId[9 + 2 * sizeof senderId + 1] = "drovo-mb-";
    for (size_t i = 0; i < sizeof senderId; ++i)
        snprintf(clientId + 9 + 2 * i, 3, "%02x", senderId[i]);
    std::string caFile;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        caFile = tlsCaFile;
    }
    // Persistent sessions: what is published to this process while it reconnects waits for it.
    int32_t failure = MAILBOX_MQTT_OK;
    mosquitto* handle = MakeClient(broker, clientId, false, caFile, this, failure);
    if (handle == nullptr)
        return Fail(failure);
    mosquitto_reconnect_delay_set(handle, kReconnectDelaySeconds, kReconnectDelayMaxSeconds, true);
    mosquitto_connect_v5_callback_set(handle, MailboxMqttCallbacks::OnConnect);
    mosquitto_disconnect_v5_callback_set(handle, MailboxMqttCallbacks::OnDisconnect);
    mosquitto_message_callback_set(handle, MailboxMqttCallbacks::OnMessage);
    mosquitto_publish_v5_callback_set(handle, MailboxMqttCallbacks::OnPublish);
    mosquitto_subscribe_v5_callback_set(handle, MailboxMqttCallbacks::OnSubscribe);
    // A handshake that fails on the library's thread shows only in its log. The log is
    // listened to until the link stands: the library formats a line for every packet while
    // anyone listens.
    mosquitto_log_callback_set(handle, MailboxMqttCallbacks::OnLog);

    {
        std::lock_guard<std::mutex> guard(stateLock);
        client = handle;
        brokerUrl = url;
        clientName = clientId;
        mailboxPrefix = broker.site + "/mailbox/";
        probeTopic = broker.site + "/mailbox/probe/" + clientId;
        connectResult = -1;
        disconnectReason = MOSQ_ERR_SUCCESS;
        probeReturned = false;
    }
    mosquitto_property* properties = nullptr;
    if (protocolVersion == MQTT_PROTOCOL_V5) {
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                     kSessionExpirySeconds);
        mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMaxPacketSize);
    }
    // The TCP connection is made here (a name lookup and connect may block); the MQTT
    // handshake follows on the library's thread.
    int rc = mosquitto_connect_bind_v5(handle, broker.host.c_str(), broker.port, kKeepAliveSeconds,
                                       nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_TLS) {
        Disconnect();
        return Fail(MAILBOX_MQTT_TLS_FAILED);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        Timer::printfTime("[MailboxMqtt] Cannot reach the broker %s:%d: %s\n", broker.host.c_str(),
                          broker.port, mosquitto_strerror(rc));
        Disconnect();
        return Fail(MAILBOX_MQTT_CONNECT_FAILED);
    }
    if (mosquitto_loop_start(handle) != MOSQ_ERR_SUCCESS) {
        Disconnect();
        return Fail(MAILBOX_MQTT_CONNECT_FAILED);
    }

    {
        std::unique_lock<std::mutex> guard(stateLock);
        const auto until = std::chrono::steady_clock::now() + kConnectTime;
        if (!stateChanged.wait_until(guard, until, [this] { return connectResult >= 0; })) {
            // A certificate the client does not trust ends the handshake on the library's
            // thread, which then only tries again.
            failure = disconnectReason == MOSQ_ERR_TLS ? MAILBOX_MQTT_TLS_FAILED
                                                       : MAILBOX_MQTT_CONNECT_FAILED;
        } else if (connectResult != 0) {
            failure = IsAuthRefusal(connectResult) ? MAILBOX_MQTT_AUTH_REFUSED
                                                   : MAILBOX_MQTT_PROTOCOL_REFUSED;
        } else {
            // A broker grants subscriptions and accepts publishes that its access rules then
            // drop without a word, so only a message that comes back proves access.
            mosquitto_subscribe(client, nullptr, probeTopic.c_str(), kQos);
            ++unacknowledged;
            mosquitto_publish(client, nullptr, probeTopic.c_str(), sizeof kProbePayload,
                              kProbePayload, kQos, false);
            if (!stateChanged.wait_until(guard, until, [this] { return probeReturned; }))
                failure = MAILBOX_MQTT_ACCESS_DENIED;
            else
                mosquitto_unsubscribe(client, nullptr, probeTopic.c_str());
        }
    }
    if (failure != MAILBOX_MQTT_OK) {
        Timer::printfTime("[MailboxMqtt] Broker %s:%d: %s\n", broker.host.c_str(), broker.port,
                          GetMailboxMqttErrorText(failure));
        Disconnect();
        return Fail(failure);
    }
    mosquitto_log_callback_set(handle, nullptr);
    linked = true;
    // A mailbox that already holds this transport sends its address list again, as it does to
    // a new peer of the other transports; without one, the list comes with the assignment.
    if (MailboxTransportCallback* callback = GetMessageReceivedCallback())
        callback->OnRemoteConnected();
    return true;
}

bool MailboxMqtt::UnsubscribeFromRemote() {
    if (!linked)
        return false;
    Disconnect();
    return true;
}

void MailboxMqtt::Disconnect() {
    mosquitto* handle;
    bool wasConnected;
    std::string url, clientId, caFile;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        handle = client;
        client = nullptr;
        wasConnected = connected || resending;
        linked = false;
        connected = false;
        resending = false;
        localAddresses.clear();
        pendingSubscriptions.clear();
        activeSubscriptions.clear();
        nextSequence.clear();
        url.swap(brokerUrl);
        clientId.swap(clientName);
        caFile = tlsCaFile;
    }
    if (handle == nullptr)
        return;
    if (protocolVersion == MQTT_PROTOCOL_V5) {
        // A clean stop ends the session at the broker at once instead of after its expiry.
        mosquitto_property* properties = nullptr;
        mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
        mosquitto_disconnect_v5(handle, MQTT_RC_NORMAL_DISCONNECTION, properties);
        mosquitto_property_free_all(&properties);
    } else {
        mosquitto_disconnect(handle);
    }
    // Waits for the library's thread; its callbacks take stateLock, which is free here.
    mosquitto_loop_stop(handle, false);
    mosquitto_destroy(handle);
    unacknowledged = 0;
    // MQTT 3.1.1 has no session expiry: the broker would keep this session, its subscriptions
    // and a queue for each, until its own expiry, and a new link never uses this client id
    // again. Connecting once with a clean session is how 3.1.1 ends one. Only while the broker
    // was reachable: a broker that is down would make the connect wait for nothing.
    if (protocolVersion == MQTT_PROTOCOL_V311 && wasConnected && !url.empty())
        EndSession(url, clientId, caFile);
}

uint64_t MailboxMqtt::Send(const uint8_t* bytes, uint64_t length) {
    if (bytes == nullptr || length < mailbox_mqtt::kMessageHeaderSize ||
        length > mailbox_mqtt::kMessageHeaderSize + MailboxMessage::kMaxDataLength) {
        Timer::printfTime("[MailboxMqtt] Send given no mailbox message (%llu bytes)\n",
                          static_cast<unsigned long long>(length));
        Fail(MAILBOX_MQTT_PUBLISH_FAILED);
        return 0;
    }
    uint32_t address = MailboxAddress::FromBytes(reinterpret_cast<const char*>(bytes));
    char name[5];
    MailboxAddress::ToText(address, name);
    std::lock_guard<std::mutex> guard(stateLock);
    int32_t refusal = MAILBOX_MQTT_OK;
    if (client == nullptr)
        refusal = MAILBOX_MQTT_NOT_INITIALISED;
    else if (!connected)
        refusal = MAILBOX_MQTT_NOT_CONNECTED;
    else if (unacknowledged >= kMaxUnacknowledged)
        refusal = MAILBOX_MQTT_BACKLOG_FULL;
    if (refusal != MAILBOX_MQTT_OK) {
        Timer::printfTime("[MailboxMqtt] Message for '%s' not sent: %s\n", name,
                          GetMailboxMqttErrorText(refusal));
        Fail(refusal);
        return 0;
    }
    uint64_t& sequence = nextSequence[address];
    mailbox_mqtt::EncodeEnvelope(senderId, sequence + 1, bytes, static_cast<uint16_t>(length),
                                 envelope);
    std::string topic = AddressTopic(address);
    ++unacknowledged;
    int rc = mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(envelope.size()),
                               envelope.data(), kQos, false);
    // The library keeps a QoS 1 message it took and sends it after a reconnect, so only an
    // outright refusal means the message will not go.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
        --unacknowledged;
        Timer::printfTime("[MailboxMqtt] Message for '%s' not sent: %s\n", name,
                          mosquitto_strerror(rc));
        Fail(MAILBOX_MQTT_PUBLISH_FAILED);
        return 0;
    }
    ++sequence;
    return 1;
}

MailboxAddressStatus MailboxMqtt::GetRemoteAddressStatus(const char*) {
    return MAILBOX_ADDRESS_STATUS_UNKNOWN;
}

bool MailboxMqtt::IsSubscribedToRemote() {
    return linked;
}

void MailboxMqtt::OnLocalAddressesChanged(const uint32_t* addresses, uint64_t count) {
    std::set<uint32_t> now;
    for (uint64_t i = 0; addresses != nullptr && i < count; ++i)
        now.insert(addresses[i]);
    std::lock_guard<std::mutex> guard(stateLock);
    if (client != nullptr && connected) {
        for (uint32_t address : now) {
            if (localAddresses.count(address) == 0)
                SubscribeLocked(address);
        }
        for (uint32_t address : localAddresses) {
            if (now.count(address) == 0) {
                activeSubscriptions.erase(address);
                mosquitto_unsubscribe(client, nullptr, AddressTopic(address).c_str());
            }
        }
    }
    // While the connection is down the list only changes; the reconnect subscribes to it.
    localAddresses.swap(now);
}

uint64_t MailboxMqtt::GetDroppedMessageCount() {
    return droppedCount;
}

void MailboxMqtt::SubscribeLocked(uint32_t address) {
    int messageId = 0;
    if (mosquitto_subscribe(client, &messageId, AddressTopic(address).c_str(), kQos) ==
        MOSQ_ERR_SUCCESS)
        pendingSubscriptions[messageId] = address;
}

void MailboxMqtt::SubscribeAllLocked() {
    for (uint32_t address : localAddresses)
        SubscribeLocked(address);
}

bool MailboxMqtt::IsAddressSubscribed(const char* name) const {
    std::lock_guard<std::mutex> guard(stateLock);
    return connected && activeSubscriptions.count(MailboxAddress::FromName(name)) != 0;
}

void MailboxMqtt::HandleConnect(int reasonCode) {
    std::lock_guard<std::mutex> guard(stateLock);
    if (client == nullptr)
        return;
    connectResult = reasonCode;
    if (reasonCode == 0) {
        ++connectCount;
        // The client library resends what was in flight only after this callback returns, so a
        // message sent now would overtake them, and a receiver would take the resent ones, with
        // their lower sequence numbers, for redeliveries. Send waits until they are through.
        resending = unacknowledged > 0;
        connected = !resending;
        pendingSubscriptions.clear();
        activeSubscriptions.clear();
        // After a broker restart the session may be gone with its subscriptions: subscribing
        // again costs nothing when it is not.
        SubscribeAllLocked();
    } else if (linked) {
        Timer::printfTime("[MailboxMqtt] The broker refused to reconnect: %s\n",
                          mosquitto_reason_string(reasonCode));
        lastError =
            IsAuthRefusal(reasonCode) ? MAILBOX_MQTT_AUTH_REFUSED : MAILBOX_MQTT_PROTOCOL_REFUSED;
    }
    stateChanged.notify_all();
}

void MailboxMqtt::HandleTlsFailure() {
    std::lock_guard<std::mutex> guard(stateLock);
    disconnectReason = MOSQ_ERR_TLS;
}

void MailboxMqtt::HandleDisconnect(int reason) {
    std::lock_guard<std::mutex> guard(stateLock);
    connected = false;
    resending = false;
    disconnectReason = reason;
    activeSubscriptions.clear();
    stateChanged.notify_all();
}

void MailboxMqtt::HandlePublished(int reasonCode) {
    // Only this thread lowers the count, and Send raises it only while connected, so the last
    // acknowledgement of a resend is seen here as the count reaching 0.
    uint64_t left = unacknowledged > 0 ? --unacknowledged : 0;
    if (reasonCode >= 0x80) {
        ++droppedCount;
        lastError = MAILBOX_MQTT_ACCESS_DENIED;
    }
    if (left == 0 && resending) {
        std::lock_guard<std::mutex> guard(stateLock);
        if (resending && client != nullptr) {
            resending = false;
            connected = true;
        }
    }
}

void MailboxMqtt::HandleSubscribed(int messageId, int count, const int* granted) {
    std::lock_guard<std::mutex> guard(stateLock);
    auto pending = pendingSubscriptions.find(messageId);
    if (pending == pendingSubscriptions.end())
        return;  // the probe's, or one of a connection that is gone
    uint32_t address = pending->second;
    pendingSubscriptions.erase(pending);
    if (count < 1 || granted == nullptr || granted[0] >= 0x80) {
        char name[5];
        MailboxAddress::ToText(address, name);
        Timer::printfTime("[MailboxMqtt] The broker refused the subscription for '%s'\n", name);
        lastError = MAILBOX_MQTT_SUBSCRIBE_FAILED;
    } else if (localAddresses.count(address) != 0) {
        activeSubscriptions.insert(address);
    }
}

bool MailboxMqtt::AcceptSequence(const uint8_t sender[16], uint32_t address, uint64_t sequence) {
    SequenceKey key;
    std::memcpy(key.sender, sender, sizeof key.sender);
    key.address = address;
    std::lock_guard<std::mutex> guard(dedupeLock);
    auto found = sequences.find(key);
    if (found != sequences.end()) {
        sequenceAge.splice(sequenceAge.begin(), sequenceAge, found->second.age);
        if (sequence <= found->second.lastSequence)
            return false;
        found->second.lastSequence = sequence;
        return true;
    }
    if (sequences.size() >= kMaxSequenceEntries) {
        sequences.erase(sequenceAge.back());
        sequenceAge.pop_back();
    }
    sequenceAge.push_front(key);
    sequences.emplace(key, SequenceEntry{sequence, sequenceAge.begin()});
    return true;
}

void MailboxMqtt::HandleMessage(const mosquitto_message* message) {
    std::string prefix;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (client == nullptr)
            return;
        if (message->topic != nullptr && probeTopic == message->topic) {
            probeReturned = true;
            stateChanged.notify_all();
            return;
        }
        prefix = mailboxPrefix;
    }
    uint32_t topicAddress;
    mailbox_mqtt::Envelope envelope;
    if (!mailbox_mqtt::ParseAddressTopic(message->topic, prefix, topicAddress) ||
        message->payloadlen < 0 ||
        !mailbox_mqtt::DecodeEnvelope(static_cast<const uint8_t*>(message->payload),
                                      static_cast<size_t>(message->payloadlen), envelope) ||
        envelope.address != topicAddress) {
        uint64_t count = ++malformedCount;
        if (IsPowerOfTwo(count))
            Timer::printfTime("[MailboxMqtt] Dropped a malformed payload on '%s' (%llu so far)\n",
                              message->topic != nullptr ? message->topic : "",
                              static_cast<unsigned long long>(count));
        return;
    }
    // Our own message comes back only when this process registered its address after sending.
    if (std::memcmp(envelope.sender, senderId, sizeof senderId) == 0)
        return;
    if (!AcceptSequence(envelope.sender, envelope.address, envelope.sequence)) {
        ++duplicateCount;
        return;
    }
    DeliverReceivedMessage("MailboxMqtt", envelope.message, envelope.messageLength);
}

namespace {

struct ErrorEntry {
    int32_t code;
    const char* name;
    const char* text;
};

#define MAILBOX_MQTT_ERROR_ENTRY(name, number, text) {number, #name, text},
constexpr ErrorEntry kErrors[] = {MAILBOX_MQTT_ERROR_TABLE(MAILBOX_MQTT_ERROR_ENTRY)};
#undef MAILBOX_MQTT_ERROR_ENTRY

const ErrorEntry* FindError(int32_t code) {
    for (const ErrorEntry& entry : kErrors) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

}  // namespace

extern "C" {

const char* GetMailboxMqttErrorName(int32_t code) {
    const ErrorEntry* entry = FindError(code);
    return entry ? entry->name : "MAILBOX_MQTT_UNKNOWN_ERROR";
}

const char* GetMailboxMqttErrorText(int32_t code) {
    const ErrorEntry* entry = FindError(code);
    return entry ? entry->text : "unknown error code";
}

}  // extern "C"
