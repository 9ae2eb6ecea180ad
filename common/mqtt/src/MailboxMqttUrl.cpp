#include "MailboxMqttUrl.h"

#include <cstring>

namespace mailbox_mqtt {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Replaces %XX escapes; false on a broken escape or an escaped NUL.
bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        int high = HexDigit(in[i + 1]);
        int low = HexDigit(in[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return true;
}

bool ValidSite(const std::string& site) {
    if (site.empty() || site.front() == '/' || site.back() == '/')
        return false;
    if (site.find("//") != std::string::npos)
        return false;
    return site.find_first_of("+#") == std::string::npos;
}

bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

}  // namespace

bool ParseBrokerUrl(const char* url, BrokerUrl& out) {
    if (url == nullptr)
        return false;
    std::string text(url);
    BrokerUrl result;
    size_t rest;
    if (text.compare(0, 7, "mqtt://") == 0) {
        rest = 7;
    } else if (text.compare(0, 8, "mqtts://") == 0) {
        rest = 8;
        result.tls = true;
    } else {
        return false;
    }
    size_t slash = text.find('/', rest);
    if (slash == std::string::npos)
        return false;
    std::string authority = text.substr(rest, slash - rest);
    if (!ValidSite(text.substr(slash + 1)))
        return false;
    result.site = text.substr(slash + 1);

    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = credentials.find(':');
        std::string user = credentials.substr(0, colon);
        std::string password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
        if (user.empty() || !PercentDecode(user, result.user) ||
            !PercentDecode(password, result.password))
            return false;
        result.hasUser = true;
    }

    std::string portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        result.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            portText = after.substr(1);
            if (portText.empty())
                return false;
        }
    } else {
        size_t colon = authority.find(':');
        result.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty())
                return false;
        }
        if (result.host.find_first_of("[]@") != std::string::npos)
            return false;
    }
    if (result.host.empty())
        return false;
    result.port = result.tls ? 8883 : 1883;
    if (!portText.empty() && !ParsePort(portText, result.port))
        return false;
    out = result;
    return true;
}

}  // namespace mailbox_mqtt
