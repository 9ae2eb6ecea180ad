// Where the daemon's events go. The device registry publishes from the kit's device threads and
// from its housekeeping thread; the server hands each event to the clients that subscribed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tactord {

// The kinds of event a client may subscribe to.
inline constexpr const char* kEventKinds[] = {"reply", "state", "telemetry", "dropped", "kit",
                                              "claim", "log", "timeline",
                                              "timelineLost"};

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Sends event (an object) to every client subscribed to kind for device ("" for events of
    // no device). Adds "event", "device" and both clocks. Any thread; never blocks on a client.
    virtual void Publish(const std::string& kind, const std::string& device,
                         nlohmann::json event) = 0;
};

}  // namespace tactord
