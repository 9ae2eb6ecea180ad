// The link to a daemon on an MQTT broker (mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT]/SITE/DAEMON/NAME),
// over libmosquitto. Requests go with QoS 1 to the device's command topic, each carrying this
// link's client id and the next sequence number, so that a command the broker hands over twice
// acts once; the daemon answers on SITE/clients/ID, where it also sends the events the link
// subscribed to. The daemon's retained status and the device's retained state stand in for the
// greeting a WebSocket daemon sends.
//
// Threads: the client library runs one network thread, which calls the handlers below and,
// through them, the receiver. m_lock guards the fields marked so; it is never held across a
// call into the client library or the receiver.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "RemoteLink.h"

using json = nlohmann::json;

namespace {

constexpr int kQos = 1;
constexpr int kKeepAliveSeconds = 10;
// The daemon forgets a client that sent nothing for 10 minutes, with its claim and its event
// subscription: a device that is quiet that long would then hear no more replies.
constexpr auto kHelloInterval = std::chrono::minutes(1);

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The password when the URL gives none: the first line of the file TACTORD_MQTT_PASSWORD_FILE
// names, else TACTORD_MQTT_PASSWORD, as tactord takes its own.
std::string PasswordFromEnvironment() {
    const std::string file = EnvironmentValue("TACTORD_MQTT_PASSWORD_FILE");
    if (!file.empty()) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }
    return EnvironmentValue("TACTORD_MQTT_PASSWORD");
}

// Unique among the clients of a broker: the process and 64 random bits.
std::string NewClientId() {
    std::random_device seed;
    const uint64_t random = (uint64_t(seed()) << 32) ^ seed();
    char text[64];
    std::snprintf(text, sizeof text, "vibrolink-%d-%016llx", int(getpid()),
                  static_cast<unsigned long long>(random));
    return text;
}

bool IsRefusedCredentials(int code) {
    return code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD ||
           code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED ||
           code == MQTT_RC_NOT_AUTHORIZED;
}

class MqttLink : public RemoteLink {
  public:
    ~MqttLink() override {
        Close();
        if (m_client)
            mosquitto_destroy(m_client);
    }

    int Open(const RemoteAddress& address, const std::string& /*token*/, int timeoutMs,
             Receiver receiver, std::string& reason) override {
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        m_receiver = std::move(receiver);
        m_clientId = NewClientId();
        const std::string daemonRoot = address.site + "/" + address.daemon;
        m_replyTopic = address.site + "/clients/" + m_clientId;
        m_statusTopic = daemonRoot + "/status";
        m_stateTopic = daemonRoot + "/" + address.device + "/state";
        m_deviceCommands = daemonRoot + "/" + address.device + "/cmd";
        m_daemonCommands = daemonRoot + "/cmd";
        m_probe = json{{"probe", m_clientId}}.dump();
        m_device = address.device;
        const std::string broker = address.scheme + "://" + address.host + ":" + address.port;

        m_client = mosquitto_new(m_clientId.c_str(), true, this);
        if (!m_client) {
            reason = "cannot make an MQTT client";
            return ENOMEM;
        }
        mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
        mosquitto_int_option(m_client, MOSQ_OPT_TCP_NODELAY, 1);
        if (address.hasUser) {
            const std::string password =
                address.password.empty() ? PasswordFromEnvironment() : address.password;
            mosquitto_username_pw_set(m_client, address.user.c_str(), password.c_str());
        }
        if (address.scheme == "mqtts") {
            const std::string caFile = EnvironmentValue("TACTORD_MQTT_CA_FILE");
            const int rc = mosquitto_tls_set(m_client, caFile.empty() ? nullptr : caFile.c_str(),
                                             caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                             nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                reason = std::string("TLS set-up failed: ") + mosquitto_strerror(rc);
                return EINVAL;
            }
        }
        mosquitto_connect_v5_callback_set(m_client, &MqttLink::OnConnect);
        mosquitto_subscribe_v5_callback_set(m_client, &MqttLink::OnSubscribe);
        mosquitto_message_callback_set(m_client, &MqttLink::OnMessage);
        mosquitto_log_callback_set(m_client, &MqttLink::OnLog);
        mosquitto_reconnect_delay_set(m_client, 1, 4, true);

        // The connection is made here, on the caller's thread; a host that drops the packets
        // is bounded by the system's TCP connect timeout, not by timeoutMs.
        const int rc = mosquitto_connect_bind_v5(m_client, address.host.c_str(),
                                                 std::stoi(address.port), kKeepAliveSeconds,
                                                 nullptr, nullptr);
        if (rc == MOSQ_ERR_EAI) {
            reason = "cannot find the broker's host " + address.host;
            return ENOENT;
        }
        if (rc == MOSQ_ERR_ERRNO) {
            const int error = errno ? errno : ECONNREFUSED;
            reason = error == ECONNREFUSED ? "no MQTT broker listens at " + broker
                                           : "cannot reach the MQTT broker at " + broker + ": " +
                                                 std::strerror(error);
            return error;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            reason = "cannot reach the MQTT broker at " + broker + ": " + mosquitto_strerror(rc);
            return ECONNABORTED;
        }
        mosquitto_loop_start(m_client);
        m_running = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait_until(hold, deadline, [this] { return m_connack >= 0 || m_tlsFailed; });
        if (m_connack != 0) {
            const int code = m_connack;
            const bool tlsFailed = m_tlsFailed;
            hold.unlock();
            Close();
            if (tlsFailed) {
                reason = "the TLS handshake with the broker at " + broker + " failed";
                return ECONNABORTED;
            }
            if (code < 0) {
                reason = "the MQTT broker at " + broker + " did not answer within " +
                         std::to_string(timeoutMs) + " ms";
                return ETIMEDOUT;
            }
            if (IsRefusedCredentials(code)) {
                reason = "the MQTT broker at " + broker +
                         " refused the user name or password";
                return EACCES;
            }
            reason = "the MQTT broker at " + broker + " refused the connection: " +
                     mosquitto_reason_string(code);
            return ECONNABORTED;
        }
        // A broker may grant a subscription and then drop what its access rules forbid without
        // a word; only the probe coming back on the reply topic proves the answers will come.
        // Retained messages are queued before it, so the status and state are in by then.
        m_changed.wait_until(hold, deadline, [this] { return m_subscribed; });
        const bool refused = m_subscriptionRefused;
        hold.unlock();
        if (m_subscribed && !refused)
            mosquitto_publish(m_client, nullptr, m_replyTopic.c_str(), int(m_probe.size()),
                              m_probe.data(), kQos, false);
        hold.lock();
        m_changed.wait_until(hold, deadline, [this] { return m_probed; });
        if (!m_probed) {
            const bool answered = m_subscribed;
            hold.unlock();
            Close();
            reason = answered || refused
                         ? "the MQTT broker at " + broker + " does not let this user use " +
                               address.site + "/clients/ and the daemon's topics"
                         : "the MQTT broker at " + broker + " did not answer within " +
                               std::to_string(timeoutMs) + " ms";
            return answered || refused ? EACCES : ETIMEDOUT;
        }
        const std::string status = m_status;
        json state = m_state;
        m_open = true;
        hold.unlock();
        if (status != "online") {
            Close();
            reason = DescribeRemoteAddress(address) +
                     (status.empty() ? " has never been on the broker" : " is " + status);
            return ENODEV;
        }
        // The daemon's greeting, as a WebSocket daemon would send it: the device, when the
        // daemon announced it, in the words of the WebSocket's device list.
        json devices = json::array();
        if (state.is_object() && state.value("name", std::string()) == m_device) {
            if (state.value("state", std::string()) == "back")
                state["state"] = "connected";
            devices.push_back(std::move(state));
        }
        m_receiver(json{{"event", "hello"}, {"devices", devices}}.dump(), false);
        m_keeper = std::thread([this] { KeepKnown(); });
        return 0;
    }

    void Send(std::string message) override {
        json request = json::parse(message, nullptr, false);
        if (!request.is_object())
            return;
        const bool forDevice = request.value("device", std::string()) == m_device;
        int64_t seq;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            seq = ++m_seq;
        }
        request["client"] = m_clientId;
        request["seq"] = seq;
        request["reply"] = m_replyTopic;
        const std::string payload = request.dump();
        const std::string& topic = forDevice ? m_deviceCommands : m_daemonCommands;
        // While the broker is away the client library keeps a QoS 1 message for the next
        // connection or refuses it; either way the request's answer does not come in time and
        // the caller's wait ends on its own deadline.
        mosquitto_publish(m_client, nullptr, topic.c_str(), int(payload.size()), payload.data(),
                          kQos, false);
    }

    void Close() override {
        if (!m_running)
            return;
        m_running = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_open = false;
        }
        m_changed.notify_all();
        if (m_keeper.joinable())
            m_keeper.join();
        // The disconnect ends the library's loop; cancelling its thread instead could leave
        // one of the library's own mutexes locked for mosquitto_destroy to find.
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
    }

  private:
    // On its own thread while the link is open: a Hello now and then. Its answer carries no
    // number for an id, so the session passes it over.
    void KeepKnown() {
        std::unique_lock<std::mutex> hold(m_lock);
        while (m_open) {
            if (m_changed.wait_for(hold, kHelloInterval, [this] { return !m_open; }))
                break;
            hold.unlock();
            Send(json{{"v", 1}, {"id", "keep"}, {"op", "Hello"}}.dump());
            hold.lock();
        }
    }

    static MqttLink& Self(void* context) { return *static_cast<MqttLink*>(context); }

    // Every connection, the first and each after the broker was away, subscribes afresh: the
    // session is clean, so the broker kept nothing.
    static void OnConnect(mosquitto* client, void* context, int code, int,
                          const mosquitto_property*) {
        MqttLink& self = Self(context);
        {
            std::lock_guard<std::mutex> hold(self.m_lock);
            self.m_connack = code;
        }
        self.m_changed.notify_all();
        if (code != 0)
            return;
        char* topics[] = {self.m_replyTopic.data(), self.m_statusTopic.data(),
                          self.m_stateTopic.data()};
        mosquitto_subscribe_multiple(client, nullptr, 3, topics, kQos, 0, nullptr);
    }

    static void OnSubscribe(mosquitto*, void* context, int, int count, const int* granted,
                            const mosquitto_property*) {
        MqttLink& self = Self(context);
        {
            std::lock_guard<std::mutex> hold(self.m_lock);
            self.m_subscribed = true;
            for (int i = 0; i < count; ++i)
                if (granted[i] >= 0x80)
                    self.m_subscriptionRefused = true;
        }
        self.m_changed.notify_all();
    }

    static void OnMessage(mosquitto*, void* context, const mosquitto_message* message) {
        MqttLink& self = Self(context);
        const std::string topic = message->topic;
        const std::string payload(static_cast<const char*>(message->payload),
                                  size_t(message->payloadlen));
        bool deliver = false, ended = false;
        {
            std::lock_guard<std::mutex> hold(self.m_lock);
            if (topic == self.m_replyTopic) {
                if (payload == self.m_probe)
                    self.m_probed = true;
                else
                    deliver = self.m_open;
            } else if (topic == self.m_statusTopic) {
                self.m_status = payload;
                // The daemon's last will or clean stop: this device's daemon is gone, as a
                // closed WebSocket says.
                ended = self.m_open && payload != "online" && !self.m_ended;
                if (ended)
                    self.m_ended = true;
            } else if (topic == self.m_stateTopic) {
                json state = json::parse(payload, nullptr, false);
                if (state.is_object())
                    self.m_state = std::move(state);
            }
        }
        self.m_changed.notify_all();
        if (deliver)
            self.m_receiver(payload, false);
        if (ended)
            self.m_receiver(std::string(), true);
    }

    static void OnLog(mosquitto*, void* context, int level, const char* text) {
        if (level != MOSQ_LOG_ERR || std::strncmp(text, "OpenSSL Error", 13) != 0)
            return;
        MqttLink& self = Self(context);
        {
            std::lock_guard<std::mutex> hold(self.m_lock);
            self.m_tlsFailed = true;
        }
        self.m_changed.notify_all();
    }

    // Set in Open before the library's thread starts, constant afterwards:
    mosquitto* m_client = nullptr;
    Receiver m_receiver;
    std::string m_clientId, m_device, m_probe;
    std::string m_replyTopic, m_statusTopic, m_stateTopic, m_deviceCommands, m_daemonCommands;
    bool m_running = false;  // only on the opening and closing thread
    std::thread m_keeper;

    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    int m_connack = -1;
    bool m_tlsFailed = false;
    bool m_subscribed = false;
    bool m_subscriptionRefused = false;
    bool m_probed = false;
    bool m_open = false;   // the receiver takes messages
    bool m_ended = false;  // the receiver was told the link ended
    std::string m_status;  // the daemon's latest status, empty until one came
    json m_state;          // the device's latest retained state
    int64_t m_seq = 0;
};

}  // namespace

std::unique_ptr<RemoteLink> MakeMqttLink() {
    return std::make_unique<MqttLink>();
}
