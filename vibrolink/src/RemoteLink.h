// The message link under the remote platform: one connection to a daemon that carries the
// kit's JSON documents (requests, answers, events) both ways. The remote platform speaks the
// same documents over every link, so a second transport (a broker, for example) only adds a
// RemoteLink and a scheme in MakeRemoteLink; the mapping of Connect, Write and replies stays.
#pragma once

#include <functional>
#include <memory>
#include <string>

// Where a remote port name points: tactord://HOST:PORT/NAME, or
// mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT]/SITE/DAEMON/NAME for a daemon on a broker.
struct RemoteAddress {
    std::string scheme;  // "tactord", "mqtt" or "mqtts"
    std::string host;
    std::string port;
    std::string device;  // the daemon's name for the device; empty for discovery
    // A broker's address only:
    std::string site;    // one or more topic levels
    std::string daemon;  // the daemon's name on the site
    bool hasUser = false;
    std::string user;
    std::string password;  // empty when the URL gives none
};

// Parses a remote port name (the device's name may be left out of a tactord:// name when
// wantDevice is false). The host may be an IPv6 address in brackets. False when the text is no
// such address.
bool ParseRemoteAddress(const std::string& text, bool wantDevice, RemoteAddress& address);

// "tactord at HOST:PORT" or "daemon DAEMON at mqtt://HOST:PORT/SITE", for the user's reasons.
std::string DescribeRemoteAddress(const RemoteAddress& address);

class RemoteLink {
  public:
    // Called on the link's own thread for every message that arrives, and once with closed
    // set when the link ends for any reason (the peer went, Close was called).
    using Receiver = std::function<void(const std::string& message, bool closed)>;

    virtual ~RemoteLink() = default;

    // Opens the link to address, sending token when it is not empty. Blocks for at most
    // timeoutMs. Returns 0, or an errno value with reason set to a sentence for the user.
    virtual int Open(const RemoteAddress& address, const std::string& token, int timeoutMs,
                     Receiver receiver, std::string& reason) = 0;

    // Queues one message; never blocks on the peer. Messages leave in the order queued.
    virtual void Send(std::string message) = 0;

    // Ends the link and waits for its thread; the receiver is not called after it returns.
    virtual void Close() = 0;
};

// The link for address.scheme, or nullptr when the kit has none for that scheme.
std::unique_ptr<RemoteLink> MakeRemoteLink(const RemoteAddress& address);

// The transports MakeRemoteLink chooses from.
std::unique_ptr<RemoteLink> MakeWebSocketLink();  // tactord://
std::unique_ptr<RemoteLink> MakeMqttLink();       // mqtt://, mqtts://
