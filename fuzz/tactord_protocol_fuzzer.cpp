// Messages a WebSocket client sends to tactord, as its dispatcher reads them.
//
// Input: one message's text. Whatever it holds, the dispatcher must answer exactly one JSON
// object with an "id" and either a "result" or an "error" carrying a code, a name and a text,
// and must read no array the kit would be handed beyond what the request's header announces.
// The registry has no devices, so commands end at the device lookup; the argument checks and
// the Hapset operations before it run in full, on an initialised kit.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "Client.h"
#include "Devices.h"
#include "Dispatcher.h"
#include "FuzzSupport.h"
#include "Vibrolink.h"

namespace {

class NoEvents : public tactord::EventSink {
  public:
    void Publish(const std::string&, const std::string&, nlohmann::json) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        SilenceStandardOutput();
        InitializeTI();
        return true;
    }();
    (void)ready;
    static NoEvents events;
    static tactord::Devices devices(events);
    static tactord::Dispatcher dispatcher(devices, "/nonexistent/tactord-fuzz.db");
    tactord::ClientState client(1);
    std::string answer =
        dispatcher.Handle(client, std::string_view(reinterpret_cast<const char*>(data), size));
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    FUZZ_CHECK(parsed.is_object() && parsed.contains("id"), "the answer is not an object with an id");
    FUZZ_CHECK(parsed.contains("result") != parsed.contains("error"),
               "the answer has not exactly one of result and error");
    if (parsed.contains("error")) {
        const nlohmann::json& error = parsed["error"];
        FUZZ_CHECK(error["code"].is_number_integer() && error["name"].is_string() &&
                       error["text"].is_string(),
                   "the error lacks its code, name or text");
    }
    return 0;
}
