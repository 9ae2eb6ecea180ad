// The broker address of the MQTT transport: mqtt://[USER[:PASSWORD]@]HOST[:PORT]/SITE, or
// mqtts:// for TLS. HOST is a name, a dotted IPv4 address or a bracketed IPv6 address; USER and
// PASSWORD may carry %XX escapes (for '@', ':' or '/'); SITE is one or more topic levels, none
// empty, without the wildcards '+' and '#'.
#pragma once

#include <string>

namespace mailbox_mqtt {

struct BrokerUrl {
    bool tls = false;
    bool hasUser = false;
    std::string user;
    std::string password;
    std::string host;
    int port = 0;  // 1883, or 8883 with TLS, when the URL names none
    std::string site;
};

// True, with out filled, when url is a valid broker address.
bool ParseBrokerUrl(const char* url, BrokerUrl& out);

}  // namespace mailbox_mqtt
