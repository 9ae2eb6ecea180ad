// The daemon on an MQTT broker: announces itself and its devices with retained messages, sends
// each device's telemetry, and takes commands from a topic per device in the same JSON as the
// WebSocket, answering on the reply topic each command names. docs/protocol.md describes the
// topic tree and the payloads.
//
// Delivery: commands arrive with QoS 1, so the broker may hand the same one over twice (after a
// reconnect, or when an acknowledgement was lost). Each carries its client's id and a sequence
// number; the bridge remembers the last kDedupeWindow numbers of every client and answers a
// repeat with the first answer again instead of acting twice.
//
// Threads: the client library runs one network thread of its own, which calls the bridge's
// handlers; they never block. Commands run on a pool, one client's in order (a strand per
// client), as the WebSocket's do. Publish may be called from any thread. m_lock guards the
// clients, the device states and the connection flag; it is never held across a request, nor
// across a call into Devices or the next sink (the client library's calls only queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Events.h"

namespace tactord {

class Devices;
class Dispatcher;

struct MqttOptions {
    // mqtt://[USER[:PASSWORD]@]HOST[:PORT]/SITE, or mqtts:// for TLS.
    std::string url;
    // The daemon's name under the site: one topic level, unique on the site.
    std::string name;
    // The password (or a broker's token) when the URL gives none.
    std::string password;
    // The certificate authority a TLS broker is checked against (else the system's).
    std::string caFile;
    // Seconds between keep-alive pings; the broker gives up on the daemon, and sends its last
    // will, after one and a half of them without a word.
    int keepAliveSeconds = 10;
};

// Sequence numbers remembered per client; older ones are refused, since they may have acted.
inline constexpr size_t kDedupeWindow = 1024;
// A client that sent nothing for this long is forgotten, with its claims.
inline constexpr std::chrono::minutes kClientIdleTime{10};

class MqttBridge : public EventSink {
  public:
    // Every event also goes on to next (the WebSocket server). Throws std::runtime_error when
    // the URL or the name cannot be used.
    MqttBridge(EventSink& next, MqttOptions options);
    ~MqttBridge() override;
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Set before Start.
    void Attach(Dispatcher& dispatcher, Devices& devices);
    // Connects and subscribes to the command topics, then announces the daemon and its devices.
    // Blocks until the broker has answered (a few seconds at most). Throws std::runtime_error
    // naming the reason: unreachable broker, refused credentials, no access to the topics.
    // Afterwards the bridge reconnects by itself whenever the connection is lost.
    void Start();
    // Marks every device stopped and the daemon offline, disconnects, and waits for the
    // commands still running. Call after the devices were closed. Blocks.
    void Stop();

    void Publish(const std::string& kind, const std::string& device,
                 nlohmann::json event) override;

    // "mqtt://HOST:PORT/SITE" as the daemon reached it, without credentials.
    std::string Where() const;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

// One payload from a command topic, read and checked before it reaches the dispatcher.
struct MqttCommand {
    nlohmann::json id;       // the command's "id" when it could be read, else null
    std::string replyTopic;  // empty: none could be read, so refusal goes to SITE/DAEMON/errors
    std::string client;
    int64_t seq = -1;
    std::string request;  // the request for the dispatcher, without the envelope's fields
    std::string refusal;  // the error answer (a JSON text) when the command is refused
};

// Reads payload sent on site to the command topic of device ("" for the daemon's own). Exactly
// one of request and refusal is set. A command on a device's topic is for that device: its
// "device" is filled in, and one that names another device is refused.
MqttCommand ReadMqttCommand(const std::string& site, const std::string& device,
                            std::string_view payload);

// Whether text is a usable topic level for a daemon, device or client name: not empty, at most
// 64 bytes, without '/', '+', '#' or a NUL.
bool IsTopicLevel(const std::string& text);

}  // namespace tactord
