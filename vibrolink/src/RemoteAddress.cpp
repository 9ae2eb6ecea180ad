// Port names of the remote platform and the choice of transport they make. A broker's address
// is read by the same parser as the daemon's --mqtt and the mailbox's broker URL, so the three
// accept exactly the same forms.
#include <string>

#include "MailboxMqttUrl.h"
#include "RemoteLink.h"

namespace {

bool ParseTactordAddress(const std::string& rest, bool wantDevice, RemoteAddress& address) {
    const size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    if (slash != std::string::npos)
        address.device = rest.substr(slash + 1);
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size())
        return false;
    address.host = hostPort.substr(0, colon);
    address.port = hostPort.substr(colon + 1);
    if (address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    if (address.port.find_first_not_of("0123456789") != std::string::npos ||
        address.port.size() > 5 || std::stoi(address.port) == 0 || std::stoi(address.port) > 65535)
        return false;
    return wantDevice ? !address.device.empty() : true;
}

// SITE/DAEMON/NAME after the broker: the last two topic levels name the daemon and its device,
// the ones before them the site, as the daemon's own topics are laid out.
bool ParseBrokerAddress(const std::string& text, RemoteAddress& address) {
    mailbox_mqtt::BrokerUrl url;
    if (!mailbox_mqtt::ParseBrokerUrl(text.c_str(), url))
        return false;
    const size_t deviceSlash = url.site.rfind('/');
    if (deviceSlash == std::string::npos || deviceSlash == 0)
        return false;
    const size_t daemonSlash = url.site.rfind('/', deviceSlash - 1);
    if (daemonSlash == std::string::npos)
        return false;
    address.host = url.host;
    address.port = std::to_string(url.port);
    address.site = url.site.substr(0, daemonSlash);
    address.daemon = url.site.substr(daemonSlash + 1, deviceSlash - daemonSlash - 1);
    address.device = url.site.substr(deviceSlash + 1);
    address.hasUser = url.hasUser;
    address.user = url.user;
    address.password = url.password;
    return true;
}

}  // namespace

bool ParseRemoteAddress(const std::string& text, bool wantDevice, RemoteAddress& address) {
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        return false;
    address = RemoteAddress{};
    address.scheme = text.substr(0, schemeEnd);
    if (address.scheme == "mqtt" || address.scheme == "mqtts")
        return ParseBrokerAddress(text, address);
    return ParseTactordAddress(text.substr(schemeEnd + 3), wantDevice, address);
}

std::string DescribeRemoteAddress(const RemoteAddress& address) {
    if (address.daemon.empty())
        return "tactord at " + address.host + ":" + address.port;
    const bool v6 = address.host.find(':') != std::string::npos;
    return "daemon \"" + address.daemon + "\" at " + address.scheme + "://" + (v6 ? "[" : "") +
           address.host + (v6 ? "]" : "") + ":" + address.port + "/" + address.site;
}

std::unique_ptr<RemoteLink> MakeRemoteLink(const RemoteAddress& address) {
    if (address.scheme == "tactord")
        return MakeWebSocketLink();
    if (address.scheme == "mqtt" || address.scheme == "mqtts")
        return MakeMqttLink();
    return nullptr;
}
