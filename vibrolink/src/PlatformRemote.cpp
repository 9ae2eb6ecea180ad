#include "PlatformRemote.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ConnectFailure.h"
#include "DrovoErrorCodes.h"
#include "RemoteLink.h"

using json = nlohmann::json;

namespace {

constexpr const char* kRemotePrefix = "tactord://";
// Port names of daemons on an MQTT broker.
constexpr const char* kBrokerPrefixes[] = {"mqtt://", "mqtts://"};
// The opening exchange and each answer are bounded so that a daemon that stops answering
// fails the call instead of holding the device's thread for good.
constexpr int kOpenTimeoutMs = 3000;
constexpr auto kAnswerTimeout = std::chrono::milliseconds(2000);

// The daemon's codes a connect can meet, from its own table.
constexpr int64_t kUnknownDevice = 703006;
constexpr int64_t kClaimedElsewhere = 703008;
// What Ask answers when no answer came (a daemon that is marked online but no longer runs, on
// a broker that has not yet noticed).
constexpr int64_t kNoAnswer = 0;

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One open link to one device of a daemon, kept in DeviceConnection::handle. The link's
// thread fills it; the device's thread reads from it.
class RemoteSession {
  public:
    RemoteSession() : m_readable(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~RemoteSession() {
        if (m_link)
            m_link->Close();
        if (m_readable >= 0)
            close(m_readable);
    }

    // Opens the link and waits for the daemon's greeting. Returns 0 or an errno value.
    int Open(const RemoteAddress& address, std::string& reason) {
        m_link = MakeRemoteLink(address);
        if (!m_link) {
            reason = "no transport for " + address.scheme + "://";
            return EPROTONOSUPPORT;
        }
        int error = m_link->Open(
            address, EnvironmentValue("TACTORD_TOKEN"), kOpenTimeoutMs,
            [this](const std::string& message, bool closed) { Receive(message, closed); },
            reason);
        if (error)
            return error;
        std::unique_lock<std::mutex> guard(m_lock);
        if (!m_changed.wait_for(guard, std::chrono::milliseconds(kOpenTimeoutMs),
                                [this] { return m_hello.is_object() || m_ended; })) {
            reason = DescribeRemoteAddress(address) + " sent no greeting";
            return ETIMEDOUT;
        }
        if (!m_hello.is_object()) {
            reason = DescribeRemoteAddress(address) + " closed the link";
            return ECONNRESET;
        }
        return 0;
    }

    json Hello() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_hello;
    }

    // Sends a request and waits for its answer; an answer the daemon never gave, or a link
    // that ended, comes back as an error object with code 0.
    json Ask(json request, int stopEvent = -1) {
        int64_t id;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            id = ++m_lastId;
        }
        request["v"] = 1;
        request["id"] = id;
        m_link->Send(request.dump());
        std::unique_lock<std::mutex> guard(m_lock);
        const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
        while (!m_answers.count(id) && !m_ended) {
            if (std::chrono::steady_clock::now() >= deadline || Stopping(stopEvent))
                return json{{"error", {{"code", 0}, {"text", "no answer"}}}};
            m_changed.wait_for(guard, std::chrono::milliseconds(50));
        }
        if (!m_answers.count(id))
            return json{{"error", {{"code", 0}, {"text", "the link ended"}}}};
        json answer = std::move(m_answers[id]);
        m_answers.erase(id);
        return answer;
    }

    // Hands out exactly wanted bytes when that many have come; see PlatformInterface::Read.
    int32_t TakeBytes(int32_t wanted, uint8_t* buffer, int32_t* taken) {
        std::lock_guard<std::mutex> guard(m_lock);
        *taken = 0;
        if (m_incoming.empty())
            return m_failed ? DROVO_FAILED_TO_READ : DROVO_READ_PENDING;
        // Replies arrive whole, so a read that finds fewer bytes than it wants will not get
        // the rest: it is a short read, as a serial reply that stops short is.
        const int32_t count = std::min<int32_t>(wanted, static_cast<int32_t>(m_incoming.size()));
        std::copy_n(m_incoming.begin(), count, buffer);
        m_incoming.erase(m_incoming.begin(), m_incoming.begin() + count);
        *taken = count;
        if (m_incoming.empty() && !m_failed) {
            uint64_t drained;
            ssize_t ignored = read(m_readable, &drained, sizeof drained);
            (void)ignored;
        }
        return count == wanted ? 0 : DROVO_PARTIAL_READ;
    }

    // The daemon's controller went, or the link to the daemon ended: this device's port is
    // gone, as a local one whose port failed.
    bool Failed() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_failed;
    }

    int Readable() const { return m_readable; }
    RemoteLink& Link() { return *m_link; }
    std::string device;

  private:
    static bool Stopping(int stopEvent) {
        if (stopEvent < 0)
            return false;
        pollfd wait{stopEvent, POLLIN, 0};
        return poll(&wait, 1, 0) > 0;
    }

    void Signal() {
        const uint64_t one = 1;
        ssize_t ignored = write(m_readable, &one, sizeof one);
        (void)ignored;
    }

    // On the link's thread.
    void Receive(const std::string& message, bool closed) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (closed) {
            m_ended = true;
            m_failed = true;
            Signal();
            m_changed.notify_all();
            return;
        }
        json document = json::parse(message, nullptr, false);
        if (!document.is_object())
            return;
        // A message of the wrong shape from the peer is dropped, never let loose on the link's
        // thread.
        try {
            Take(std::move(document));
        } catch (const json::exception&) {
        }
    }

    // On the link's thread, with m_lock held.
    void Take(json document) {
        if (document.contains("id") && document["id"].is_number_integer()) {
            const int64_t id = document["id"].get<int64_t>();
            m_answers[id] = std::move(document);
            m_changed.notify_all();
            return;
        }
        const std::string event = document.value("event", "");
        if (event == "hello") {
            m_hello = std::move(document);
            m_changed.notify_all();
        } else if (event == "reply" && document.value("device", "") == device) {
            AppendHex(document.value("bytes", ""));
        } else if (event == "state" && document.value("device", "") == device &&
                   document.value("state", "") == "gone") {
            // The daemon's controller went: the kit's device here stops as a local one whose
            // port went away, and with SetAutoReconnect it claims the controller again once the
            // daemon has it back.
            m_failed = true;
            Signal();
        }
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // A reply whose text is not whole bytes in hexadecimal is dropped whole.
    void AppendHex(const std::string& hex) {
        if (hex.size() % 2 != 0)
            return;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
            if (high < 0 || low < 0)
                return;
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        const bool wasEmpty = m_incoming.empty();
        m_incoming.insert(m_incoming.end(), bytes.begin(), bytes.end());
        if (wasEmpty && !m_incoming.empty())
            Signal();
    }

    std::unique_ptr<RemoteLink> m_link;
    int m_readable;  // an eventfd, readable while bytes wait or the link failed
    std::mutex m_lock;
    std::condition_variable m_changed;
    // Guarded by m_lock:
    json m_hello;
    std::map<int64_t, json> m_answers;
    std::deque<uint8_t> m_incoming;
    int64_t m_lastId = 0;
    bool m_ended = false;
    bool m_failed = false;
};

RemoteSession* SessionOf(DeviceConnection& connection) {
    return static_cast<RemoteSession*>(connection.handle);
}

int64_t ErrorCode(const json& answer) {
    return answer.contains("error") ? answer["error"].value("code", int64_t(0)) : -1;
}

std::string ErrorText(const json& answer) {
    return answer.contains("error") ? answer["error"].value("text", std::string()) : "";
}

std::string Hexadecimal(const uint8_t* bytes, int32_t count) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<size_t>(count) * 2);
    for (int32_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Claims the device shared and subscribes to what the kit's reader needs. Returns 0 or an
// errno value with the reason kept for GetLastConnectFailure.
int ClaimAndSubscribe(RemoteSession& session, const RemoteAddress& address, std::string& reason) {
    const std::string where = DescribeRemoteAddress(address);
    // A controller the daemon has not (or no longer) connected would fail the opening exchange
    // with a read error; the daemon's own word for it says more.
    for (const json& device : session.Hello().value("devices", json::array())) {
        const std::string state = device.value("state", std::string());
        if (device.value("name", std::string()) == address.device && state != "connected") {
            reason = "device \"" + address.device + "\" of " + where + " is " + state +
                     " at the moment";
            return EAGAIN;
        }
    }
    json answer = session.Ask({{"op", "Claim"}, {"device", address.device}, {"mode", "shared"}});
    switch (ErrorCode(answer)) {
        case -1:
            break;
        case kUnknownDevice:
            reason = where + " has no device \"" + address.device + "\"";
            return ENODEV;
        case kClaimedElsewhere:
            reason = "device \"" + address.device + "\" of " + where +
                     " is claimed exclusively by another client";
            return EBUSY;
        case kNoAnswer:
            reason = where + " did not answer the claim on \"" + address.device + "\"";
            return ETIMEDOUT;
        default:
            reason = where + " refused the claim on \"" + address.device +
                     "\": " + ErrorText(answer);
            return EACCES;
    }
    answer = session.Ask({{"op", "Subscribe"},
                          {"events", json::array({"reply", "state"})},
                          {"devices", json::array({address.device})}});
    if (ErrorCode(answer) != -1) {
        reason = where + " refused the subscription: " + ErrorText(answer);
        return EACCES;
    }
    return 0;
}

}  // namespace

bool IsRemotePortName(const char* portName) {
    if (!portName)
        return false;
    if (std::strncmp(portName, kRemotePrefix, std::strlen(kRemotePrefix)) == 0)
        return true;
    for (const char* prefix : kBrokerPrefixes)
        if (std::strncmp(portName, prefix, std::strlen(prefix)) == 0)
            return true;
    return false;
}

int32_t PlatformRemote::Discover(std::vector<std::string>& names, const CancelFlag* cancel,
                                 int32_t limit) {
    names.clear();
    const std::string where = EnvironmentValue("TACTORD_ADDRESS");
    RemoteAddress address;
    if (where.empty() || !ParseRemoteAddress(kRemotePrefix + where, false, address))
        return 0;
    RemoteSession session;
    std::string reason;
    if (session.Open(address, reason) != 0)
        return 0;
    for (const json& device : session.Hello().value("devices", json::array())) {
        if ((cancel && *cancel) || (limit > 0 && static_cast<int32_t>(names.size()) >= limit))
            break;
        names.push_back(kRemotePrefix + where + "/" + device.value("name", std::string()));
    }
    return static_cast<int32_t>(names.size());
}

int32_t PlatformRemote::Connect(DeviceConnection& connection) {
    RemoteAddress address;
    if (!ParseRemoteAddress(connection.portName ? connection.portName : "", true, address)) {
        KeepConnectFailure(EINVAL, "not a daemon's device: expected tactord://HOST:PORT/NAME or "
                                   "mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT]/SITE/DAEMON/NAME");
        return DROVO_CONNECT_FAILED;
    }
    auto session = std::make_unique<RemoteSession>();
    session->device = address.device;
    std::string reason;
    int error = session->Open(address, reason);
    if (!error)
        error = ClaimAndSubscribe(*session, address, reason);
    if (error) {
        KeepConnectFailure(error, reason.c_str());
        return DROVO_CONNECT_FAILED;
    }
    connection.handle = session.release();
    return 0;
}

int32_t PlatformRemote::Close(DeviceConnection& connection) {
    RemoteSession* session = SessionOf(connection);
    if (!session)
        return 0;
    // Released at once rather than when the daemon notices the link is gone, so that another
    // client's exclusive claim can follow straight away.
    session->Ask({{"op", "Release"}, {"device", session->device}});
    delete session;
    connection.handle = nullptr;
    return 0;
}

int32_t PlatformRemote::Read(DeviceConnection& connection, int32_t bytesWanted, uint8_t* buffer,
                             int32_t* bytesRead, int32_t /*mode*/) {
    *bytesRead = 0;
    if (bytesWanted < 0)
        return DROVO_BAD_PARAMETER;
    RemoteSession* session = SessionOf(connection);
    if (!session)
        return DROVO_FAILED_TO_READ;
    const int32_t result = session->TakeBytes(bytesWanted, buffer, bytesRead);
    if (result == DROVO_FAILED_TO_READ && session->Failed())
        connection.portGone = true;
    return result;
}

int32_t PlatformRemote::Write(DeviceConnection& connection, const uint8_t* bytes,
                              int32_t count) {
    RemoteSession* session = SessionOf(connection);
    if (!session || count < 1)
        return -1;
    json answer = session->Ask(
        {{"op", "WriteToBoard"}, {"device", session->device}, {"bytes", Hexadecimal(bytes, count)}},
        connection.stopEvent);
    if (ErrorCode(answer) == -1)
        return count;
    if (session->Failed())
        connection.portGone = true;
    return -1;
}

int32_t PlatformRemote::GetReadableDescriptor(DeviceConnection& connection) {
    RemoteSession* session = SessionOf(connection);
    return session ? session->Readable() : -1;
}
