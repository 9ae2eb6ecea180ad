// The WebSocket link to tactord (ws://HOST:PORT/ws), on Boost.Beast. Every operation of the
// stream runs on the link's one I/O thread, so reads and writes never race; Send posts there.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "RemoteLink.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Percent-encodes a token for the query string.
std::string QueryEscape(const std::string& text) {
    // Letters, digits and - _ . ~ pass through; every other byte becomes % and two upper-case hex
    // digits, high nibble first: a space (0x20) becomes %20.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class WebSocketLink : public RemoteLink {
  public:
    ~WebSocketLink() override { Close(); }

    // Until the link is open, m_io runs on the caller's thread; only after a successful handshake
    // does it move to m_thread.
    int Open(const RemoteAddress& address, const std::string& token, int timeoutMs,
             Receiver receiver, std::string& reason) override {
        m_receiver = std::move(receiver);
        const std::string where = address.host + ":" + address.port;
        beast::error_code error;
        tcp::resolver resolver(m_io);
        auto endpoints = resolver.resolve(address.host, address.port, error);
        if (error) {
            reason = "cannot find the daemon's host " + address.host + ": " + error.message();
            return ENOENT;
        }
        // Connect and handshake run on this thread under one deadline, so a host that takes
        // the connection but never answers fails the open instead of holding it.
        auto& socket = beast::get_lowest_layer(m_ws);
        socket.expires_after(std::chrono::milliseconds(timeoutMs));
        m_ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
            r.set(beast::http::field::user_agent, "vibrolink");
        }));
        const std::string target = token.empty() ? "/ws" : "/ws?token=" + QueryEscape(token);
        // error starts as would_block, so a run that ends without calling either handler still
        // fails the open.
        error = net::error::would_block;
        // The handshake is chained inside the connect handler, so both steps share the one expiry
        // set above.
        socket.async_connect(endpoints, [&](beast::error_code connected, const tcp::endpoint&) {
            error = connected;
            if (connected)
                return;
            m_ws.async_handshake(where, target, [&](beast::error_code shook) { error = shook; });
        });
        // run returns once no work is left; restart is needed before m_thread can run the same
        // context again.
        m_io.run();
        m_io.restart();
        if (error) {
            const bool refused = error == net::error::connection_refused;
            if (refused)
                reason = "no tactord listens at " + where;
            else if (error == beast::error::timeout)
                reason = "tactord at " + where + " did not answer within " +
                         std::to_string(timeoutMs) + " ms";
            else
                reason = "tactord at " + where + " did not accept the WebSocket: " +
                         error.message();
            if (refused)
                return ECONNREFUSED;
            if (error == beast::error::timeout)
                return ETIMEDOUT;
            // The daemon answers a missing or wrong token with a refused upgrade.
            return error == websocket::error::upgrade_declined ? EACCES : ECONNABORTED;
        }
        // Without this, the connect timer would still cut the open link timeoutMs after Open
        // began.
        socket.expires_never();
        m_open = true;
        // The first read is queued before the thread starts, so no message that arrives early is
        // missed; its handler runs on m_thread.
        StartRead();
        m_thread = std::thread([this] { m_io.run(); });
        return 0;
    }

    void Send(std::string message) override {
        net::post(m_io, [this, message = std::move(message)]() mutable {
            m_outbox.push_back(std::move(message));
            // Only the message that finds the outbox empty starts a write. Beast allows one
            // async_write at a time, so with two quick Sends the second waits in the outbox until
            // WriteNext's handler pops the first.
            if (m_outbox.size() == 1)
                WriteNext();
        });
    }

    void Close() override {
        if (!m_open)
            return;
        m_open = false;
        // The shutdown is posted so that the stream is touched only on the I/O thread. The pending
        // read then fails, and once no work is left run returns and the join ends.
        net::post(m_io, [this] {
            beast::error_code ignored;
            beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(m_ws).close();
        });
        if (m_thread.joinable())
            m_thread.join();
    }

  private:
    void StartRead() {
        m_ws.async_read(m_in, [this](beast::error_code error, std::size_t) {
            if (error) {
                m_outbox.clear();
                // m_ended makes sure the receiver hears closed only once.
                if (!m_ended) {
                    m_ended = true;
                    m_receiver(std::string(), true);
                }
                return;
            }
            m_receiver(beast::buffers_to_string(m_in.data()), false);
            // Consuming the buffer keeps the next message from being appended to this one.
            m_in.consume(m_in.size());
            StartRead();
        });
    }

    void WriteNext() {
        m_ws.text(true);
        m_ws.async_write(net::buffer(m_outbox.front()), [this](beast::error_code error,
                                                               std::size_t) {
            if (error) {
                // A failed write drops every queued message and ends the chain; because the outbox
                // is then empty, the next Send starts writing again.
                m_outbox.clear();
                return;
            }
            m_outbox.pop_front();
            if (!m_outbox.empty())
                WriteNext();
        });
    }

    net::io_context m_io;
    websocket::stream<beast::tcp_stream> m_ws{m_io};
    beast::flat_buffer m_in;
    std::deque<std::string> m_outbox;  // only on the I/O thread
    Receiver m_receiver;
    std::thread m_thread;
    bool m_open = false;   // only on the opening and closing thread
    bool m_ended = false;  // only on the I/O thread
};

}  // namespace

std::unique_ptr<RemoteLink> MakeWebSocketLink() {
    return std::make_unique<WebSocketLink>();
}
