// The daemon's front: one HTTP listener that serves the page's static files at "/" and upgrades
// "/ws" to the WebSocket that carries the protocol. It also delivers the events.
//
// Threads: the sockets, the per-client send queues and the list of clients live on the one
// thread that runs the io_context. Requests run on a pool, one client's in order (a strand per
// client), so a request that waits in the kit holds up neither the network nor other clients.
// Publish may be called from any thread: it posts to the network thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Events.h"

namespace tactord {

class Devices;
class Dispatcher;

struct ServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;              // 0: any free port
    std::string pageDirectory;      // the page's static files
    std::vector<std::string> origins;  // further origins allowed to open the WebSocket
    std::string token;              // every client must send it (needed beyond loopback)
    // A client whose unsent messages exceed either bound is disconnected: it stopped reading.
    size_t maxQueuedMessages = 4096;
    size_t maxQueuedBytes = 16 * 1024 * 1024;
    // Requests a client may have waiting for their answers before the daemon stops reading
    // from it until some are answered.
    size_t maxPendingRequests = 64;
    // Waits block a thread: enough for the 16 clients of the load to wait at once.
    int requestThreads = 20;
};

class Server : public EventSink {
  public:
    Server(boost::asio::io_context& io, ServerOptions options);
    ~Server() override;

    // Set before Listen.
    void Attach(Dispatcher& dispatcher, Devices& devices);
    // Loads the page, binds and starts accepting. Returns the port. Throws std::runtime_error
    // naming the reason (address in use, no page directory).
    uint16_t Listen();
    // Stops accepting and closes every client; the io_context then runs out of work.
    void Close();
    // Waits for the requests still running on the pool (after the devices were closed, so that
    // no wait in the kit holds it up). Call once the io_context has stopped.
    void Finish();

    void Publish(const std::string& kind, const std::string& device,
                 nlohmann::json event) override;

    // Clients connected now (network thread only).
    size_t ClientCount() const;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

// Whether host (a name or address) is the local machine's loopback.
bool IsLoopback(const std::string& host);

}  // namespace tactord
