// Messages a WebSocket client sends to tactord, as its dispatcher reads them, and the same text
// as a payload of a device's command topic on a broker, read first for its envelope (reply
// topic, client, sequence number) and then, when sound, handed to the dispatcher.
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
#include "MqttBridge.h"
#include "Vibrolink.h"

namespace {

class NoEvents : public tactord::EventSink {
  public:
    void Publish(const std::string&, const std::string&, nlohmann::json) override {}
};

void CheckAnswer(const std::string& answer) {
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
}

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
    std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckAnswer(dispatcher.Handle(client, text));

    tactord::MqttCommand command = tactord::ReadMqttCommand("lab", "belt", text);
    FUZZ_CHECK(command.request.empty() != command.refusal.empty(),
               "a command is neither refused nor passed on, or both");
    if (!command.refusal.empty()) {
        CheckAnswer(command.refusal);
        return 0;
    }
    FUZZ_CHECK(command.replyTopic.rfind("lab/clients/", 0) == 0 && !command.client.empty() &&
                   command.seq >= 0,
               "a command passed on without its reply topic, client or sequence number");
    nlohmann::json request = nlohmann::json::parse(command.request, nullptr, false);
    FUZZ_CHECK(request.is_object() && request["device"] == "belt" && !request.contains("reply"),
               "the request passed on is not the command for the topic's device");
    CheckAnswer(dispatcher.Handle(client, command.request));
    return 0;
}
