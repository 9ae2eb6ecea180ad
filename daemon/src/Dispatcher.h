// The protocol: reads one request, checks it, calls the kit export it stands for and writes the
// answer. Every request gets exactly one answer, {"id", "result"} or {"id", "error"}; nothing a
// client sends makes it throw or end the connection.
//
// Threads: Handle may run on several threads at once (one client's requests in order on one of
// them); it keeps no state of its own between calls but a lock per device for the requests
// that wait for room in its list. Some requests block while the kit waits
// (WaitForActionCapacity, WaitDeviceIdle, a play that waits for the segment list), never for
// longer than the time-out the request gives or kMaxWaitMs.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Client.h"
#include "Devices.h"
#include "Vibrolink.h"

namespace tactord {

// The protocol version this daemon speaks.
inline constexpr int kProtocolVersion = 1;
// The largest request read (bytes of one message); larger ones are answered with
// TACTORD_MESSAGE_TOO_LARGE and thrown away.
inline constexpr size_t kMaxRequestBytes = 64 * 1024;
// The longest a wait request may ask for.
inline constexpr int kMaxWaitMs = 30000;

class Dispatcher {
  public:
    // database: the Hapset database file the daemon keeps (it must exist).
    Dispatcher(Devices& devices, std::string database);

    // The answer to one request text, as a JSON text.
    std::string Handle(ClientState& client, std::string_view text);
    // The answer to a request that was too large to read.
    static std::string TooLarge(size_t bytes);
    // The first message every client receives.
    nlohmann::json Hello(const ClientState& client) const;

    struct Request;
    using Handler = nlohmann::json (Dispatcher::*)(Request&);

  private:
    nlohmann::json Call(Request& request);

    nlohmann::json OpHello(Request&);
    nlohmann::json OpListDevices(Request&);
    nlohmann::json OpClaim(Request&);
    nlohmann::json OpRelease(Request&);
    nlohmann::json OpSubscribe(Request&);
    nlohmann::json OpUnsubscribe(Request&);
    nlohmann::json OpGroupA(Request&);
    nlohmann::json OpSetTactors(Request&);
    nlohmann::json OpQueueCommands(Request&);
    nlohmann::json OpQueueCommandColumns(Request&);
    // Queues a checked block for the request's device; with "waitMs", waits for room until all
    // of it is in the list or the time is up. Answers how many were queued.
    nlohmann::json Feed(Request& request, const std::vector<DrovoCommand>& commands);
    nlohmann::json OpWriteToBoard(Request&);
    nlohmann::json OpGetDeviceStats(Request&);
    nlohmann::json OpResetDeviceStats(Request&);
    nlohmann::json OpGetActionCapacity(Request&);
    nlohmann::json OpWaitForActionCapacity(Request&);
    nlohmann::json OpWaitDeviceIdle(Request&);
    nlohmann::json OpGetDeviceStopReason(Request&);
    nlohmann::json OpGetTelemetryHistory(Request&);
    nlohmann::json OpListHapsets(Request&);
    nlohmann::json OpGetHapset(Request&);
    nlohmann::json OpDrawHapset(Request&);
    nlohmann::json OpImportHapset(Request&);
    nlohmann::json OpPlayHapset(Request&);
    nlohmann::json OpCanHapsetMap(Request&);
    nlohmann::json OpRemapHapset(Request&);
    nlohmann::json OpPlayNonLoadedHapset(Request&);

    // Tells the devices whether client wants timelines after its subscription changed.
    void WantTimeline(const ClientState& client);
    // The turn a QueueCommands that waits for room holds while it fills a device's list. A flag
    // under a plain mutex rather than a timed mutex: the thread sanitizer cannot follow a timed
    // mutex's clock-based lock, and would stop the daemon on its unlock.
    struct FeedTurn {
        std::mutex lock;
        std::condition_variable free;  // busy went false
        bool busy = false;             // lock
    };
    FeedTurn& FeedTurnOf(const std::string& device);

    Devices& m_devices;
    const std::string m_database;
    std::mutex m_feedLocksLock;
    // m_feedLocksLock; one per device name that passed Use, so bounded by the devices
    std::map<std::string, std::unique_ptr<FeedTurn>> m_feedLocks;
};

}  // namespace tactord
