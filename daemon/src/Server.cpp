/*
 * Serves the daemon's static page and its WebSocket over HTTP with Boost.Beast. Listen loads the
 * page files, binds and starts an accept loop; each connection becomes an HttpSession that checks
 * Host, token and Origin, then either answers a file or hands its socket to a WsSession when a
 * browser upgrades on /ws. A WsSession reads messages on the io_context, runs each through the
 * Dispatcher on its own strand of the thread pool, and posts the answer back to the io_context to
 * be queued for writing. Publish serializes an event once and posts it to the io_context, where
 * Deliver sends it to every session whose ClientState wants it. Close drops every session, and
 * Finish or the destructor joins the pool so running requests end first.
 */
#include "Server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Client.h"
#include "Clock.h"
#include "Devices.h"
#include "Dispatcher.h"

namespace tactord {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Only a literal address is parsed; of names, only "localhost" counts as loopback, so any other
// host name gives false.
bool IsLoopback(const std::string& host) {
    boost::system::error_code error;
    net::ip::address address = net::ip::make_address(host, error);
    if (error)
        return host == "localhost";
    return address.is_loopback();
}

namespace {

// The largest WebSocket message the connection survives: beyond it the daemon closes the
// connection (1009). Messages between kMaxRequestBytes and this are read in pieces, thrown
// away and answered with TACTORD_MESSAGE_TOO_LARGE, and the connection stays.
constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

struct PageFile {
    std::string body;
    std::string type;
};

// Matches the suffix case-sensitively, so "INDEX.HTML" falls through to application/octet-stream.
std::string ContentType(const std::string& name) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".json"))
        return "application/json";
    if (ends(".png"))
        return "image/png";
    return "application/octet-stream";
}

// Equal texts, in a time that does not tell how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
    // A length mismatch sets differ to 1 before the loop, so "abc" against "ab" is unequal even
    // though their first two bytes agree. The loop always runs over all of a, wrapping b's index
    // with a modulo, so its work depends only on a's length.
    unsigned char differ = a.size() != b.size();
    for (size_t i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i % (b.size() ? b.size() : 1)]);
    return differ == 0;
}

// Returns the raw text after the first "key=" pair, without percent-decoding: "/ws?x=1&token=abc"
// with key "token" gives "abc". A missing query, a missing key and an empty value all give "".
std::string QueryValue(const std::string& target, const std::string& key) {
    size_t query = target.find('?');
    if (query == std::string::npos)
        return "";
    std::istringstream pairs(target.substr(query + 1));
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
        size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == key)
            return pair.substr(equals + 1);
    }
    return "";
}

std::string PathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

class WsSession;

class Server::Impl {
  public:
    Impl(net::io_context& io, ServerOptions options)
        : io(io), options(std::move(options)), acceptor(io), pool(this->options.requestThreads) {}

    // Reads only the directory's top-level entries, with no recursion, and skips hidden names. An
    // entry is kept only if its stream is still good after being read. Files are served from
    // memory under "/NAME", so a change on disk needs a restart.
    void LoadPage() {
        DIR* directory = opendir(options.pageDirectory.c_str());
        if (!directory)
            throw std::runtime_error("the page directory " + options.pageDirectory +
                                     " does not open");
        while (dirent* entry = readdir(directory)) {
            std::string name = entry->d_name;
            if (name.empty() || name[0] == '.')
                continue;
            std::ifstream file(options.pageDirectory + "/" + name, std::ios::binary);
            std::stringstream body;
            body << file.rdbuf();
            if (file)
                page["/" + name] = {body.str(), ContentType(name)};
        }
        closedir(directory);
        // "/" gets its own copy of index.html's entry.
        if (page.count("/index.html"))
            page["/"] = page["/index.html"];
    }

    void AllowNames(uint16_t port) {
        std::string p = ":" + std::to_string(port);
        loopback = IsLoopback(options.host);
        if (loopback) {
            for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
                hosts.insert(name + p);
                origins.insert(std::string("http://") + name + p);
            }
        }
        std::string own = options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                                       : options.host;
        hosts.insert(own + p);
        origins.insert("http://" + own + p);
        for (const std::string& origin : options.origins)
            origins.insert(origin);
    }

    // Why a request may not go on ("" when it may): the Host names this daemon (a page of
    // another site that renamed itself to a loopback address must not reach it), the Origin of
    // a browser's upgrade is the daemon's own page or one configured, and the token is sent.
    std::string Refusal(const http::request<http::string_body>& request, bool upgrade) const {
        std::string host(request[http::field::host]);
        // The Host check applies only when listening on loopback; on other addresses any Host
        // passes.
        if (loopback && !hosts.count(host))
            return "the Host \"" + host + "\" is not this daemon";
        // The Bearer header, when present, replaces a token from the query. Only upgrades are
        // refused for a wrong token, so plain GETs of the page need none.
        if (!options.token.empty()) {
            std::string sent = QueryValue(std::string(request.target()), "token");
            std::string authorization(request[http::field::authorization]);
            if (authorization.rfind("Bearer ", 0) == 0)
                sent = authorization.substr(7);
            if (upgrade && !SameSecret(sent, options.token))
                return "the token is missing or wrong";
        }
        if (upgrade && request.count(http::field::origin)) {
            std::string origin(request[http::field::origin]);
            bool sameHost = !options.token.empty() && origin == "http://" + host;
            if (!origins.count(origin) && !sameHost)
                return "the Origin \"" + origin + "\" may not open the daemon's WebSocket";
        }
        return "";
    }

    void Accept();
    void Deliver(const std::string& kind, const std::string& device, const std::string& text);

    net::io_context& io;
    ServerOptions options;
    tcp::acceptor acceptor;
    // Sized by requestThreads; each WsSession makes its own strand on it, so one client's requests
    // run in order while different clients run in parallel.
    net::thread_pool pool;
    Dispatcher* dispatcher = nullptr;
    Devices* devices = nullptr;
    std::map<std::string, PageFile> page;
    std::set<std::string> hosts, origins;
    bool loopback = true;
    // Client ids start at 1 and are handed out once per WebSocket session, even when its handshake
    // then fails.
    std::atomic<uint64_t> nextClient{1};
    // Network thread only.
    std::map<WsSession*, std::weak_ptr<WsSession>> clients;
    // Set by Close so the accept loop stops re-arming.
    bool closing = false;
};

// One WebSocket client.
class WsSession : public std::enable_shared_from_this<WsSession> {
  public:
    WsSession(Server::Impl& server, tcp::socket socket)
        : m_server(server),
          m_ws(std::move(socket)),
          m_strand(net::make_strand(server.pool)),
          m_client(server.nextClient++) {}

    void Start(http::request<http::string_body> request) {
        // Handshake timeout 30 s, idle timeout 60 s, with pings sent while idle so a quiet but
        // live client is kept.
        m_ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                        std::chrono::seconds(60), true});
        m_ws.read_message_max(kMaxMessageBytes);
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error)
                return;
            // Registered only after a successful handshake, so Deliver and ClientCount see only
            // open sessions; Hello is queued before the first read so it is the client's first
            // message.
            self->m_server.clients[self.get()] = self;
            self->Send(self->m_server.dispatcher->Hello(self->m_client).dump());
            self->Read();
        });
    }

    const ClientState& Client() const { return m_client; }

    // Runs on the io_context. A write may still be in flight when more text arrives, so texts
    // queue and m_writing lets only one async_write run at a time.
    void Send(std::string text) {
        if (m_closed)
            return;
        m_queuedBytes += text.size();
        m_queue.push_back(std::move(text));
        // The limits count everything not yet written, including the text just added, so a single
        // text above maxQueuedBytes drops the session at once.
        if (m_queue.size() > m_server.options.maxQueuedMessages ||
            m_queuedBytes > m_server.options.maxQueuedBytes) {
            // It stopped reading: the others must not wait for it, nor memory grow for it.
            Drop();
            return;
        }
        if (!m_writing)
            Write();
    }

    // Idempotent through m_closed. Shutting down and closing the socket makes the pending read and
    // write complete with errors, which then find m_closed set.
    void Drop() {
        if (m_closed)
            return;
        m_closed = true;
        m_queue.clear();
        m_queuedBytes = 0;
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).close();
        Gone();
    }

  private:
    void Read() {
        if (m_closed)
            return;
        // Each read appends at most kMaxRequestBytes to m_buffer, so one message may take several
        // reads before is_message_done.
        m_ws.async_read_some(m_buffer, kMaxRequestBytes,
                             [self = shared_from_this()](beast::error_code error, size_t) {
                                 self->OnRead(error);
                             });
    }

    void OnRead(beast::error_code error) {
        if (error) {
            m_closed = true;
            Gone();
            return;
        }
        // An oversized message is counted and discarded piece by piece rather than kept; its total
        // size, including the last piece still in the buffer, goes into the TooLarge answer once
        // the message ends.
        if (m_buffer.size() > kMaxRequestBytes) {
            m_oversized += m_buffer.size();
            m_buffer.clear();
        }
        if (!m_ws.is_message_done()) {
            Read();
            return;
        }
        if (m_oversized) {
            Send(Dispatcher::TooLarge(m_oversized + m_buffer.size()));
            m_oversized = 0;
            m_buffer.clear();
            Read();
            return;
        }
        std::string text = beast::buffers_to_string(m_buffer.data());
        m_buffer.clear();
        // m_pending counts requests handed to the strand whose answers have not yet been queued.
        // The answer is posted back to the io_context because Send, the queue and the counters
        // belong to it.
        ++m_pending;
        net::post(m_strand, [self = shared_from_this(), text = std::move(text)] {
            std::string answer = self->m_server.dispatcher->Handle(self->m_client, text);
            net::post(self->m_server.io, [self, answer = std::move(answer)]() mutable {
                --self->m_pending;
                self->Send(std::move(answer));
                // Resumes reading once an answer brings the count under the limit. With
                // maxPendingRequests 4, the fourth request in flight pauses reading; its first
                // answer brings the count to 3 and reading starts again.
                if (self->m_paused && self->m_pending < self->m_server.options.maxPendingRequests) {
                    self->m_paused = false;
                    self->Read();
                }
            });
        });
        // Stopping reads at the limit lets TCP push back on a client that sends faster than its
        // requests run, instead of the strand's queue growing.
        if (m_pending < m_server.options.maxPendingRequests)
            Read();
        else
            m_paused = true;
    }

    void Write() {
        m_writing = true;
        m_ws.text(true);
        // The text stays at the front of the queue until the write completes, so the buffer passed
        // here remains valid; its bytes are subtracted only afterwards.
        m_ws.async_write(net::buffer(m_queue.front()),
                         [self = shared_from_this()](beast::error_code error, size_t) {
                             self->m_writing = false;
                             if (error || self->m_closed) {
                                 self->Drop();
                                 return;
                             }
                             self->m_queuedBytes -= self->m_queue.front().size();
                             self->m_queue.pop_front();
                             if (!self->m_queue.empty())
                                 self->Write();
                         });
    }

    // Once only: forget the client and release its claims after its last request ran.
    void Gone() {
        if (m_gone)
            return;
        m_gone = true;
        m_server.clients.erase(this);
        // Posting to the client's own strand puts ReleaseAll behind every request already queued
        // for it.
        net::post(m_strand, [self = shared_from_this()] {
            self->m_server.devices->ReleaseAll(self->m_client.Id());
        });
    }

    Server::Impl& m_server;
    websocket::stream<beast::tcp_stream> m_ws;
    net::strand<net::thread_pool::executor_type> m_strand;
    ClientState m_client;
    beast::flat_buffer m_buffer;
    size_t m_oversized = 0;
    std::deque<std::string> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_pending = 0;
    bool m_paused = false;
    bool m_writing = false;
    bool m_closed = false;
    bool m_gone = false;
};

// One HTTP connection: static files, or the upgrade to a WebSocket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(Server::Impl& server, tcp::socket socket)
        : m_server(server), m_stream(std::move(socket)) {}

    void Read() {
        // Beast's request parser handles one message, so each request gets a fresh one with its
        // own 16 KiB header and body limits and a 30 s deadline.
        m_parser.emplace();
        m_parser->header_limit(16 * 1024);
        m_parser->body_limit(16 * 1024);
        m_stream.expires_after(std::chrono::seconds(30));
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code error, size_t) {
                             if (error)
                                 return self->Shut();
                             self->OnRequest(self->m_parser->release());
                         });
    }

  private:
    void OnRequest(http::request<http::string_body> request) {
        bool upgrade = websocket::is_upgrade(request);
        // Refusal is checked before routing, so even a refused upgrade or a missing page is
        // answered 403 first.
        std::string refusal = m_server.Refusal(request, upgrade);
        if (!refusal.empty())
            return Answer(request, http::status::forbidden, refusal + "\n", "text/plain");
        std::string path = PathOf(std::string(request.target()));
        if (upgrade) {
            if (path != "/ws")
                return Answer(request, http::status::not_found, "the WebSocket is at /ws\n",
                              "text/plain");
            // The WebSocket stream sets its own timeouts in WsSession::Start, so the HTTP deadline
            // is cleared before the socket is handed over. The HttpSession then ends when this
            // handler's reference to it is gone.
            m_stream.expires_never();
            std::make_shared<WsSession>(m_server, m_stream.release_socket())
                ->Start(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return Answer(request, http::status::method_not_allowed, "only GET\n", "text/plain");
        // Looked up by path without its query, so "/?token=x" finds index.html through the "/"
        // entry.
        auto file = m_server.page.find(path);
        if (file == m_server.page.end())
            return Answer(request, http::status::not_found, "no such page\n", "text/plain");
        Answer(request, http::status::ok, file->second.body, file->second.type);
    }

    void Answer(const http::request<http::string_body>& request, http::status status,
                const std::string& body, const std::string& type) {
        // Held in a shared_ptr captured by the completion handler, so the response outlives the
        // asynchronous write.
        auto response = std::make_shared<http::response<http::string_body>>(status,
                                                                             request.version());
        response->set(http::field::server, "tactord");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->set("X-Content-Type-Options", "nosniff");
        response->set("Content-Security-Policy",
                      "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; "
                      "style-src 'self' 'unsafe-inline'");
        // Only successful answers keep the connection; after any error answer the session shuts
        // down instead of reading again.
        response->keep_alive(request.keep_alive() && status == http::status::ok);
        if (request.method() != http::verb::head)
            response->body() = body;
        response->prepare_payload();
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response](beast::error_code error, size_t) {
                              if (error || !response->keep_alive())
                                  return self->Shut();
                              self->Read();
                          });
    }

    // Only the sending side is shut down, and no further read is started, so the session ends once
    // the peer closes.
    void Shut() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    Server::Impl& m_server;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
};

void Server::Impl::Accept() {
    // Each socket gets its own strand on the io_context. An accept error other than closing just
    // starts the next accept.
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code error,
                                                       tcp::socket socket) {
        if (closing)
            return;
        if (!error) {
            // Answers and events are small messages a client waits for: Nagle's wait for an
            // acknowledgement would hold each behind the one before.
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(*this, std::move(socket))->Read();
        }
        Accept();
    });
}

void Server::Impl::Deliver(const std::string& kind, const std::string& device,
                           const std::string& text) {
    // Targets are gathered before sending because Send may Drop a session, and Drop erases it from
    // clients, which would break the iteration.
    std::vector<std::shared_ptr<WsSession>> targets;
    for (auto& [raw, weak] : clients)
        if (auto client = weak.lock())
            if (client->Client().Wants(kind, device))
                targets.push_back(client);
    for (auto& client : targets)
        client->Send(text);
}

Server::Server(net::io_context& io, ServerOptions options)
    : m_impl(std::make_unique<Impl>(io, std::move(options))) {}

Server::~Server() {
    // Waits for requests still running on the pool, whose answers refer back to the sessions and
    // the Impl.
    m_impl->pool.join();
}

void Server::Attach(Dispatcher& dispatcher, Devices& devices) {
    m_impl->dispatcher = &dispatcher;
    m_impl->devices = &devices;
}

uint16_t Server::Listen() {
    m_impl->LoadPage();
    boost::system::error_code error;
    net::ip::address address = net::ip::make_address(
        m_impl->options.host == "localhost" ? "127.0.0.1" : m_impl->options.host, error);
    if (error)
        throw std::runtime_error("cannot read the address " + m_impl->options.host);
    tcp::endpoint endpoint(address, m_impl->options.port);
    tcp::acceptor& acceptor = m_impl->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint, error);
    if (error)
        throw std::runtime_error("cannot listen on " + m_impl->options.host + ":" +
                                 std::to_string(m_impl->options.port) + ": " + error.message());
    acceptor.listen(net::socket_base::max_listen_connections);
    // Port 0 asks the system to choose one; the chosen port is returned and used for the allowed
    // names.
    uint16_t port = acceptor.local_endpoint().port();
    m_impl->AllowNames(port);
    m_impl->Accept();
    return port;
}

void Server::Close() {
    // Runs on the io_context, where clients and closing are used. The sessions are gathered first
    // because Drop erases each from clients.
    net::post(m_impl->io, [impl = m_impl.get()] {
        impl->closing = true;
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        std::vector<std::shared_ptr<WsSession>> all;
        for (auto& [raw, weak] : impl->clients)
            if (auto client = weak.lock())
                all.push_back(client);
        for (auto& client : all)
            client->Drop();
    });
}

void Server::Publish(const std::string& kind, const std::string& device, nlohmann::json event) {
    Stamp now = Now();
    event["event"] = kind;
    if (!device.empty())
        event["device"] = device;
    // An event that happened earlier (a timeline step) keeps its own clocks.
    if (!event.contains("mono")) {
        event["mono"] = now.monotonicNs;
        event["real"] = now.realtimeNs;
    }
    // The replace handler puts U+FFFD in place of invalid UTF-8 in device text instead of
    // throwing. The text is built once on the caller's thread and shared by every client.
    std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    net::post(m_impl->io, [impl = m_impl.get(), kind, device, text = std::move(text)] {
        impl->Deliver(kind, device, text);
    });
}

void Server::Finish() {
    m_impl->pool.join();
}

// Counts sessions whose handshake finished and that have not yet gone.
size_t Server::ClientCount() const {
    return m_impl->clients.size();
}

}  // namespace tactord
