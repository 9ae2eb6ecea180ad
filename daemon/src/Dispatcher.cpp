/*
 * Turns each JSON request of a client into a call of the kit's exports and a JSON answer. Handle
 * parses and checks the envelope and builds a Request. Call routes its op through a handler table,
 * or through the Commands table to OpGroupA for the group A and B commands. Each handler reads its
 * arguments with the checking helpers, which throw Failure, and then gets the kit's device ID from
 * Devices: Use needs the client's claim, Look only reads. Calls that queue actions record their
 * sequence ranges in the Request right after the call, and Handle adds them to the answer. Feed
 * makes waiting blocks take turns per device through FeedTurn entries created on first use.
 */
#include "Dispatcher.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#include "DaemonErrors.h"
#include "Failure.h"
#include "HapsetManager.h"
#include "Json.h"
#include "Timeline.h"
#include "Vibrolink.h"

namespace tactord {

using nlohmann::json;

// Lives only for one Handle call: message and client are references into Handle's locals and its
// caller, so a Request must not be kept past the answer.
struct Dispatcher::Request {
    const json& message;
    ClientState& client;
    std::string op;
    // The sequence numbers of the actions this request handed a device, as ranges: the client
    // matches them to the device's timeline events.
    std::vector<std::pair<uint64_t, int32_t>> sequences = {};
};

namespace {

// Read right after the call that queued, on the same thread: the kit keeps the numbers per thread.
// Not after a failure: the answer reports the call's own error, which a read would overwrite.
int32_t Sequenced(Dispatcher::Request& request, int32_t id, int32_t result) {
    // Both stay at their defaults unless the read succeeds; a count of 0 adds no range, so a call
    // that queued nothing leaves the answer without "sequences".
    uint64_t first = 0;
    int32_t count = 0;
    if (result >= 0 && GetLastSequence(id, &first, &count) == 0 && count > 0)
        request.sequences.emplace_back(first, count);
    return result;
}

// Every argument error a client can cause goes out with the same code; only the text tells which
// field is at fault.
Failure BadArgument(const std::string& text) {
    return Failure(TACTORD_BAD_ARGUMENT, text);
}

// Throws rather than yielding null, so a missing required field never reaches a conversion as some
// default value.
const json& Field(const json& message, const char* key) {
    auto found = message.find(key);
    if (found == message.end())
        throw BadArgument(std::string("\"") + key + "\" is missing");
    return *found;
}

// Floats such as 3.0 fail is_number_integer, so only integral JSON numbers get through.
int32_t IntOf(const json& value, const std::string& key) {
    if (!value.is_number_integer())
        throw BadArgument("\"" + key + "\" must be an integer");
    // Values beyond 32 bits would wrap into some other, accepted, number.
    if (value.is_number_unsigned() ? value.get<uint64_t>() > uint64_t(INT32_MAX)
                                   : (value.get<int64_t>() < INT32_MIN ||
                                      value.get<int64_t>() > INT32_MAX))
        throw BadArgument("\"" + key + "\" is out of range for a 32-bit integer");
    // The range test has passed, so this conversion is exact: for example 2147483648 arrives as an
    // unsigned number above INT32_MAX and was rejected, while -5 passes as int64_t and comes back
    // as -5.
    return value.get<int32_t>();
}

int32_t Int(const json& message, const char* key) {
    return IntOf(Field(message, key), key);
}

// A key present with a bad value still throws through Int; only an absent key yields fallback.
int32_t IntOr(const json& message, const char* key, int32_t fallback) {
    return message.contains(key) ? Int(message, key) : fallback;
}

// An absent scale means 1.0, that is, played as stored.
float Scale(const json& message, const char* key) {
    if (!message.contains(key))
        return 1.0f;
    const json& value = message[key];
    if (!value.is_number())
        throw BadArgument(std::string("\"") + key + "\" must be a number");
    double scale = value.get<double>();
    // Written as a negation so that any value for which both comparisons are false is rejected
    // too; for example 0 and 100.5 fail, 0.25 and 100 pass.
    if (!(scale > 0 && scale <= 100))
        throw BadArgument(std::string("\"") + key + "\" must be above 0 and at most 100");
    return float(scale);
}

std::string Str(const json& message, const char* key, size_t limit = 256) {
    const json& value = Field(message, key);
    if (!value.is_string())
        throw BadArgument(std::string("\"") + key + "\" must be a string");
    std::string text = value.get<std::string>();
    // The NUL test matters because several of these strings go on to the kit as C strings, where
    // an embedded NUL would cut them short.
    if (text.size() > limit || text.find('\0') != std::string::npos)
        throw BadArgument(std::string("\"") + key + "\" is too long or holds a NUL");
    return text;
}

std::set<std::string> StringSet(const json& message, const char* key) {
    // Absent key gives an empty set; callers such as OpSubscribe check contains themselves to tell
    // "absent" from an explicit empty list.
    std::set<std::string> out;
    if (!message.contains(key))
        return out;
    const json& list = message[key];
    // Duplicates collapse in the set, so 256 is a cap on the list sent, not on the names kept.
    if (!list.is_array() || list.size() > 256)
        throw BadArgument(std::string("\"") + key + "\" must be a list of at most 256 names");
    for (const json& item : list) {
        if (!item.is_string())
            throw BadArgument(std::string("\"") + key + "\" must hold strings");
        out.insert(item.get<std::string>());
    }
    return out;
}

// The length is checked before any element is converted, so a huge list is refused without being
// walked; each element then goes through IntOf's 32-bit range check under the list's key.
std::vector<int32_t> IntList(const json& message, const char* key, size_t limit) {
    const json& list = Field(message, key);
    if (!list.is_array() || list.size() > limit)
        throw BadArgument(std::string("\"") + key + "\" must be a list of at most " +
                          std::to_string(limit) + " integers");
    std::vector<int32_t> out;
    for (const json& item : list)
        out.push_back(IntOf(item, key));
    return out;
}

// The kit's exports report failure as a negative result; KitFailure(call) turns that into the
// exception Handle answers with, and a non-negative result passes through as the answer's value.
int32_t Checked(int32_t result, const std::string& call) {
    if (result < 0)
        throw KitFailure(call);
    return result;
}

// A group A or B command: its export's parameters after the device ID, by name.
struct Command {
    // Names in the order the export takes them after the device ID; OpGroupA reads them in this
    // order into the vector the call lambda indexes, so a[0] is the first name.
    std::vector<const char*> params;
    std::function<int32_t(int32_t, const std::vector<int32_t>&)> call;
};

// Parameters named here may be left out and are then 0.
bool Optional(const std::string& param) {
    // Any other parameter is required: OpGroupA reads it with Int, which throws when it is
    // missing.
    return param == "delay" || param == "option";
}

const std::map<std::string, Command>& Commands() {
    using A = const std::vector<int32_t>&;
    // Built once on first use and shared by every request thread afterwards; C++ makes the first
    // initialisation of a function-local static thread-safe. Call also tests membership here to
    // send an op to OpGroupA.
    static const std::map<std::string, Command> commands = {
        {"Pulse", {{"tactor", "durationMs", "delay"},
                   [](int32_t id, A a) { return Pulse(id, a[0], a[1], a[2]); }}},
        {"ChangeGain", {{"tactor", "gain", "delay"},
                        [](int32_t id, A a) { return ChangeGain(id, a[0], a[1], a[2]); }}},
        {"ChangeFreq", {{"tactor", "frequency", "delay"},
                        [](int32_t id, A a) { return ChangeFreq(id, a[0], a[1], a[2]); }}},
        {"ChangeSigSource", {{"tactor", "source", "delay"},
                             [](int32_t id, A a) { return ChangeSigSource(id, a[0], a[1], a[2]); }}},
        {"RampGain", {{"tactor", "gainStart", "gainEnd", "durationMs", "option", "delay"},
                      [](int32_t id, A a) { return RampGain(id, a[0], a[1], a[2], a[3], a[4], a[5]); }}},
        {"RampFreq", {{"tactor", "freqStart", "freqEnd", "durationMs", "option", "delay"},
                      [](int32_t id, A a) { return RampFreq(id, a[0], a[1], a[2], a[3], a[4], a[5]); }}},
        {"SendActionWait", {{"waitMs", "delay"},
                            [](int32_t id, A a) { return SendActionWait(id, a[0], a[1]); }}},
        {"TactorSelfTest", {{"delay"}, [](int32_t id, A a) { return TactorSelfTest(id, a[0]); }}},
        {"ReadSegmentList", {{"delay"}, [](int32_t id, A a) { return ReadSegmentList(id, a[0]); }}},
        {"ReadBatteryLevel", {{"delay"}, [](int32_t id, A a) { return ReadBatteryLevel(id, a[0]); }}},
        {"ReadFW", {{}, [](int32_t id, A) { return ReadFW(id); }}},
        {"Stop", {{}, [](int32_t id, A) { return Stop(id); }}},
        {"SetTactorType", {{"delay", "tactor", "type"},
                           [](int32_t id, A a) { return SetTactorType(id, a[0], a[1], a[2]); }}},
        {"BeginStoreHapset", {{"slot"}, [](int32_t id, A a) { return BeginStoreHapset(id, a[0]); }}},
        {"FinishStoreHapset", {{}, [](int32_t id, A) { return FinishStoreHapset(id); }}},
        {"PlayStoredHapset", {{"delay", "slot"},
                              [](int32_t id, A a) { return PlayStoredHapset(id, a[0], a[1]); }}},
        {"SetFreqTimeDelay", {{"state"}, [](int32_t id, A a) {
             // The export takes a byte; a larger number must not wrap onto 1.
             if (a[0] < 0 || a[0] > 255)
                 throw BadArgument("\"state\" must be 0 to 255");
             // Reached only after the device was resolved by Use, so an out-of-range state is
             // reported after the claim check rather than before it.
             return SetFreqTimeDelay(id, uint8_t(a[0]));
         }}},
    };
    return commands;
}

// The kinds QueueCommands takes, by name as well as by number.
const std::map<std::string, int32_t>& QueuedKinds() {
    // Lets a client write "pulse" instead of the numeric kind; QueuedKind also accepts the number
    // itself, unchecked against this table.
    static const std::map<std::string, int32_t> kinds = {
        {"pulse", DROVO_QUEUED_PULSE},         {"gain", DROVO_QUEUED_GAIN},
        {"freq", DROVO_QUEUED_FREQ},           {"signalSource", DROVO_QUEUED_SIGNAL_SOURCE},
        {"rampGain", DROVO_QUEUED_RAMP_GAIN},  {"rampFreq", DROVO_QUEUED_RAMP_FREQ},
        {"wait", DROVO_QUEUED_WAIT}};
    return kinds;
}

// A Hapset in the flat-array form of the exports, read from and written to JSON. The exports
// take no sizes, so the arrays are checked against the header before any of them is called.
struct HapsetArrays {
    // header holds 3 integers: the time factor, the action count and the segment count. Each
    // action has 4 actionHeaders entries: start, data count, location count, type. Each segment
    // has 2 segments entries.
    std::vector<int32_t> header, segments, actionHeaders, locations;
    std::vector<double> data;

    void Check() const {
        // Checked first, since every other test below reads header[1] or header[2].
        if (header.size() != 3)
            throw BadArgument("\"header\" must hold 3 integers");
        if (header[1] < 0 || header[1] > HAPSET_MAX_ACTIONS || header[2] < 0 ||
            header[2] > HAPSET_MAX_CONTROLLERS)
            throw BadArgument("\"header\" gives too many actions or segments");
        // Multiplied in size_t after the bounds test above, so a negative or huge count cannot
        // wrap to a matching size; header {t, 2, 1} needs 2 segment integers and 8 action header
        // integers.
        if (segments.size() != size_t(header[2]) * 2)
            throw BadArgument("\"segments\" must hold 2 integers per segment of the header");
        if (actionHeaders.size() != size_t(header[1]) * 4)
            throw BadArgument("\"actionHeaders\" must hold 4 integers per action of the header");
        // Summed in 64 bits so that many large counts cannot overflow before the totals are
        // compared.
        int64_t dataCount = 0, locationCount = 0;
        for (size_t i = 0; i < actionHeaders.size(); i += 4) {
            if (actionHeaders[i + 1] < 0 || actionHeaders[i + 2] < 0)
                throw BadArgument("\"actionHeaders\" holds a negative count");
            dataCount += actionHeaders[i + 1];
            locationCount += actionHeaders[i + 2];
        }
        // Example: action headers with data counts 3 and 2 and location counts 1 and 1 need
        // exactly 5 data values and 2 locations; anything else would let the exports read past the
        // arrays they are handed.
        if (dataCount != int64_t(data.size()) || locationCount != int64_t(locations.size()))
            throw BadArgument("\"data\" and \"locations\" must hold what the action headers count");
    }
};

// Each IntList cap comes before Check, so an oversized array is refused before any count is
// trusted.
HapsetArrays ArraysFrom(const json& message) {
    HapsetArrays arrays;
    arrays.header = IntList(message, "header", 3);
    arrays.segments = IntList(message, "segments", 2 * HAPSET_MAX_CONTROLLERS);
    arrays.actionHeaders = IntList(message, "actionHeaders", 4 * HAPSET_MAX_ACTIONS);
    arrays.locations = IntList(message, "locations", 65536);
    const json& data = Field(message, "data");
    if (!data.is_array() || data.size() > 65536)
        throw BadArgument("\"data\" must be a list of at most 65536 numbers");
    for (const json& value : data) {
        if (!value.is_number())
            throw BadArgument("\"data\" must hold numbers");
        // Integers and floats alike are taken as double here.
        arrays.data.push_back(value.get<double>());
    }
    // Returned only after every size agrees with the header, so the caller can hand the arrays to
    // an export that takes no lengths.
    arrays.Check();
    return arrays;
}

json ArraysJson(const HapsetArrays& arrays) {
    return {{"header", arrays.header},       {"segments", arrays.segments},
            {"actionHeaders", arrays.actionHeaders}, {"data", arrays.data},
            {"locations", arrays.locations}};
}

// Arrays sized for the loaded Hapset called name.
HapsetArrays SizedFor(const std::string& name) {
    // The kit fills these four counts for the named Hapset; a name that is not loaded makes the
    // call fail and Checked throw.
    int32_t actions = 0, segments = 0, data = 0, locations = 0;
    Checked(GetHapsetSizes(name.c_str(), &actions, &segments, &data, &locations),
            "GetHapsetSizes");
    HapsetArrays arrays;
    arrays.header.resize(3);
    // One spare entry each, so that no array handed over is empty (a NULL data pointer).
    arrays.segments.resize(2 * size_t(segments) + 1);
    // Sized from the kit's counts, so the kit can write the whole Hapset into them; TrimToHeader
    // later drops the spare entries.
    arrays.actionHeaders.resize(4 * size_t(actions) + 1);
    arrays.data.resize(size_t(data) + 1);
    arrays.locations.resize(size_t(locations) + 1);
    return arrays;
}

// Cuts the arrays from SizedFor down to what the header the kit wrote says, so the JSON carries no
// spare trailing zeros. header must have been filled by the export before this runs.
void TrimToHeader(HapsetArrays& arrays) {
    arrays.segments.resize(2 * size_t(arrays.header[2]));
    arrays.actionHeaders.resize(4 * size_t(arrays.header[1]));
    size_t data = 0, locations = 0;
    // The data and location lengths are the sums over all actions, as in Check.
    for (size_t i = 0; i < arrays.actionHeaders.size(); i += 4) {
        data += size_t(arrays.actionHeaders[i + 1]);
        locations += size_t(arrays.actionHeaders[i + 2]);
    }
    arrays.data.resize(data);
    arrays.locations.resize(locations);
}

// Walks the action headers in order, consuming data and locations from two running cursors: with
// data counts 2 then 3, the first action takes data[0..1] and the second data[2..4]. The arrays
// must already agree with their header, as Check or TrimToHeader ensures.
vibroctl::HapsetModel ModelOf(const std::string& name, const std::string& identifier,
                              const HapsetArrays& arrays, int32_t durationMs) {
    vibroctl::HapsetModel model;
    model.name = name;
    model.id = identifier;
    model.timeFactor = arrays.header[0];
    model.durationMs = durationMs;
    size_t data = 0, location = 0;
    for (size_t i = 0; i < arrays.actionHeaders.size(); i += 4) {
        vibroctl::HapsetAction action;
        action.start = arrays.actionHeaders[i];
        action.type = arrays.actionHeaders[i + 3];
        for (int32_t k = 0; k < arrays.actionHeaders[i + 1]; ++k)
            action.data.push_back(arrays.data[data++]);
        for (int32_t k = 0; k < arrays.actionHeaders[i + 2]; ++k)
            action.locations.push_back(arrays.locations[location++]);
        model.actions.push_back(action);
    }
    // Each pair of segment integers becomes one segment of the model.
    for (size_t i = 0; i < arrays.segments.size(); i += 2)
        model.segments.emplace_back(arrays.segments[i], arrays.segments[i + 1]);
    return model;
}

// A linear search over the kit's loaded Hapsets by name; the first match wins, and indexes with no
// name are skipped.
int32_t IndexOfHapset(const std::string& name) {
    int32_t count = GetLoadedHapsetSize();
    for (int32_t i = 0; i < count; ++i) {
        const char* loaded = GetHapsetName(i);
        if (loaded && name == loaded)
            return i;
    }
    // Thrown with its own code rather than BadArgument, so a client can tell an unknown Hapset
    // from a malformed request.
    throw Failure(402013, "no loaded Hapset is called \"" + name + "\"");
}

// Makes an identifier in the random (version 4) UUID layout: each 'x' becomes any hex digit and
// 'y' becomes one of 8, 9, a or b, while the 4 and the dashes stay as written.
std::string FreshIdentifier() {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (char& c : id) {
        if (c == 'x' || c == 'y') {
            int value = c == 'x' ? digit(random) : 8 + digit(random) % 4;
            c = "0123456789abcdef"[value];
        }
    }
    return id;
}

}  // namespace

Dispatcher::Dispatcher(Devices& devices, std::string database)
    : m_devices(devices), m_database(std::move(database)) {}

// The same object is sent as an event on connect and, through OpHello, as the result of a Hello
// request.
json Dispatcher::Hello(const ClientState& client) const {
    return {{"event", "hello"},
            {"protocol", kProtocolVersion},
            {"version", GetVersionNumber()},
            {"maxRequestBytes", kMaxRequestBytes},
            {"devices", m_devices.List(client.Id())}};
}

// Answered with a null id because an oversized message is never parsed, so its id is unknown.
std::string Dispatcher::TooLarge(size_t bytes) {
    return json{{"id", nullptr},
                {"error", ErrorObject(TACTORD_MESSAGE_TOO_LARGE,
                                      "the message of " + std::to_string(bytes) +
                                          " bytes or more is larger than the " +
                                          std::to_string(kMaxRequestBytes) +
                                          " bytes the daemon reads")}}
        .dump();
}

std::string Dispatcher::Handle(ClientState& client, std::string_view text) {
    // Starts with a null id so that a failure before the id is read still produces a well-formed
    // answer.
    json answer = {{"id", nullptr}};
    try {
        // The non-throwing parse returns a discarded value on bad input, which the next test turns
        // into a Failure with its own code.
        json message = json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object())
            throw Failure(TACTORD_MALFORMED_REQUEST, "the message is not a JSON object");
        // Read before the version and op checks, so those failures already echo the client's id.
        auto id = message.find("id");
        if (id != message.end() && (id->is_number() || id->is_string()))
            answer["id"] = *id;
        else
            throw BadArgument("\"id\" is missing: it must be a number or a string");
        // "v" is optional; when given it must match exactly.
        if (message.contains("v") && message["v"] != kProtocolVersion)
            throw Failure(TACTORD_UNSUPPORTED_VERSION,
                          "this daemon speaks protocol version " +
                              std::to_string(kProtocolVersion));
        // The op is read here, so a missing or overlong op fails as a bad argument with the id
        // already set.
        Request request{message, client, Str(message, "op", 64)};
        answer["result"] = Call(request);
        // Only reached when Call returned; a request that throws gets no "sequences", even if it
        // queued some actions before it failed.
        if (!request.sequences.empty()) {
            json ranges = json::array();
            for (auto& [first, count] : request.sequences)
                ranges.push_back({{"first", first}, {"count", count}});
            answer["sequences"] = ranges;
        }
    } catch (const Failure& failure) {
        answer["error"] = ErrorObject(failure.Code(), failure.what());
    } catch (const std::exception& error) {
        // A request that makes the daemon fail unexpectedly (out of memory) still gets an answer.
        answer["error"] = ErrorObject(202003, error.what());
    }
    // The replace handler turns invalid UTF-8 in any string, such as a client's text echoed in an
    // error, into replacement characters instead of throwing while the answer is written.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

json Dispatcher::Call(Request& request) {
    // Built once and shared by all request threads. Two ops map to OpPlayHapset, which tells them
    // apart by request.op.
    static const std::map<std::string, Handler> handlers = {
        {"Hello", &Dispatcher::OpHello},
        {"ListDevices", &Dispatcher::OpListDevices},
        {"Claim", &Dispatcher::OpClaim},
        {"Release", &Dispatcher::OpRelease},
        {"Subscribe", &Dispatcher::OpSubscribe},
        {"Unsubscribe", &Dispatcher::OpUnsubscribe},
        {"SetTactors", &Dispatcher::OpSetTactors},
        {"QueueCommands", &Dispatcher::OpQueueCommands},
        {"QueueCommandColumns", &Dispatcher::OpQueueCommandColumns},
        {"WriteToBoard", &Dispatcher::OpWriteToBoard},
        {"GetDeviceStats", &Dispatcher::OpGetDeviceStats},
        {"ResetDeviceStats", &Dispatcher::OpResetDeviceStats},
        {"GetActionCapacity", &Dispatcher::OpGetActionCapacity},
        {"WaitForActionCapacity", &Dispatcher::OpWaitForActionCapacity},
        {"WaitDeviceIdle", &Dispatcher::OpWaitDeviceIdle},
        {"GetDeviceStopReason", &Dispatcher::OpGetDeviceStopReason},
        {"GetTelemetryHistory", &Dispatcher::OpGetTelemetryHistory},
        {"ListHapsets", &Dispatcher::OpListHapsets},
        {"GetHapset", &Dispatcher::OpGetHapset},
        {"DrawHapset", &Dispatcher::OpDrawHapset},
        {"ImportHapset", &Dispatcher::OpImportHapset},
        {"PlayHapset", &Dispatcher::OpPlayHapset},
        {"PlayHapsetToSegment", &Dispatcher::OpPlayHapset},
        {"CanHapsetMap", &Dispatcher::OpCanHapsetMap},
        {"RemapHapset", &Dispatcher::OpRemapHapset},
        {"PlayNonLoadedHapset", &Dispatcher::OpPlayNonLoadedHapset},
    };
    auto handler = handlers.find(request.op);
    if (handler != handlers.end())
        return (this->*handler->second)(request);
    // Ops not in the handler table but named in Commands are the plain exports; anything else is
    // unknown.
    if (Commands().count(request.op))
        return OpGroupA(request);
    throw Failure(TACTORD_UNKNOWN_OPERATION, "the operation \"" + request.op + "\" is unknown");
}

json Dispatcher::OpHello(Request& request) {
    // Reuses the hello event so the two cannot drift apart; only its "event" key is removed.
    json hello = Hello(request.client);
    hello.erase("event");
    return hello;
}

json Dispatcher::OpListDevices(Request& request) {
    return m_devices.List(request.client.Id());
}

json Dispatcher::OpClaim(Request& request) {
    // "mode" defaults to shared; the answer returns the mode that was granted.
    std::string mode = request.message.contains("mode") ? Str(request.message, "mode") : "shared";
    if (mode != "shared" && mode != "exclusive")
        throw BadArgument("\"mode\" must be \"shared\" or \"exclusive\"");
    m_devices.Claim(Str(request.message, "device"), request.client.Id(),
                    mode == "exclusive" ? ClaimMode::kExclusive : ClaimMode::kShared);
    return mode;
}

json Dispatcher::OpRelease(Request& request) {
    m_devices.Release(Str(request.message, "device"), request.client.Id());
    return 0;
}

json Dispatcher::OpSubscribe(Request& request) {
    // An absent "events" means every known kind; an explicit empty list stays empty.
    std::set<std::string> kinds = StringSet(request.message, "events");
    if (!request.message.contains("events"))
        kinds = std::set<std::string>(std::begin(kEventKinds), std::end(kEventKinds));
    // Every kind is checked before anything changes, so one bad name leaves the subscription
    // untouched.
    for (const std::string& kind : kinds)
        if (std::find(std::begin(kEventKinds), std::end(kEventKinds), kind) == std::end(kEventKinds))
            throw BadArgument("there is no event \"" + kind + "\"");
    std::set<std::string> devices = StringSet(request.message, "devices");
    request.client.Subscribe(kinds, devices);
    // Run after every subscription change, since the timeline wish follows the subscription's
    // kinds and devices.
    WantTimeline(request.client);
    std::set<std::string> now = request.client.Kinds();
    return json(std::vector<std::string>(now.begin(), now.end()));
}

void Dispatcher::WantTimeline(const ClientState& client) {
    // A subscription that names other devices moves the client's wish with it.
    std::set<std::string> devices;
    // WantsKind fills devices with the names the timeline subscription covers; Devices treats an
    // empty set as every device.
    bool wants = client.WantsKind("timeline", &devices);
    m_devices.WantTimeline(client.Id(), wants, devices);
}

json Dispatcher::OpUnsubscribe(Request& request) {
    // Kind names are not checked against kEventKinds here; an absent "events" removes every kind.
    std::set<std::string> kinds = StringSet(request.message, "events");
    if (!request.message.contains("events"))
        kinds = std::set<std::string>(std::begin(kEventKinds), std::end(kEventKinds));
    request.client.Unsubscribe(kinds);
    WantTimeline(request.client);
    std::set<std::string> now = request.client.Kinds();
    return json(std::vector<std::string>(now.begin(), now.end()));
}

// Every argument is read and checked before the device is resolved, so a bad argument is reported
// even when the client holds no claim. Example: Pulse with tactor 3 and durationMs 100 and no
// delay gives args {3, 100, 0}.
json Dispatcher::OpGroupA(Request& request) {
    const Command& command = Commands().at(request.op);
    std::vector<int32_t> args;
    for (const char* param : command.params)
        args.push_back(Optional(param) ? IntOr(request.message, param, 0)
                                       : Int(request.message, param));
    int32_t id = m_devices.Use(Str(request.message, "device"), request.client.Id());
    // Sequenced must come before Checked: it runs on the same thread straight after the queuing
    // call and reads the ranges only on success.
    return Checked(Sequenced(request, id, command.call(id, args)), request.op);
}

json Dispatcher::OpSetTactors(Request& request) {
    // IntList caps the length at 8; the next test also rejects shorter lists.
    std::vector<int32_t> states = IntList(request.message, "states", 8);
    if (states.size() != 8)
        throw BadArgument("\"states\" must hold 8 bytes");
    uint8_t bytes[8];
    for (size_t i = 0; i < 8; ++i) {
        if (states[i] < 0 || states[i] > 255)
            throw BadArgument("\"states\" must hold bytes, 0 to 255");
        bytes[i] = uint8_t(states[i]);
    }
    // Arguments are read before Use, as in OpGroupA.
    int32_t delay = IntOr(request.message, "delay", 0);
    int32_t id = m_devices.Use(Str(request.message, "device"), request.client.Id());
    return Checked(Sequenced(request, id, SetTactors(id, delay, bytes)), "SetTactors");
}

namespace {
// Every wait a client asks for is bounded by kMaxWaitMs, so a request thread cannot be held
// without limit.
int32_t WaitTime(const json& message, const char* key = "timeoutMs") {
    int32_t timeout = Int(message, key);
    if (timeout < 0 || timeout > kMaxWaitMs)
        throw BadArgument(std::string("\"") + key + "\" must be 0 to " +
                          std::to_string(kMaxWaitMs));
    return timeout;
}
}  // namespace

namespace {
// A string is looked up by name, and an unknown name is rejected; a number is taken as the kind as
// given.
int32_t QueuedKind(const json& kind, const std::string& key) {
    if (!kind.is_string())
        return IntOf(kind, key);
    auto known = QueuedKinds().find(kind.get<std::string>());
    if (known == QueuedKinds().end())
        throw BadArgument("there is no command kind \"" + kind.get<std::string>() + "\"");
    return known->second;
}

// The fields of a queued command, in the order both forms of the request name them.
constexpr const char* kCommandFields[] = {"kind",       "tactor", "value", "end",
                                          "durationMs", "option", "delay"};

// Index i here must be the member named by kCommandFields[i]; the two lists have to stay in the
// same order, with "kind" at 0.
int32_t& CommandField(DrovoCommand& command, size_t field) {
    int32_t* fields[] = {&command.kind,       &command.tactor, &command.value, &command.end,
                         &command.durationMs, &command.option, &command.delay};
    return *fields[field];
}
}  // namespace

json Dispatcher::OpQueueCommands(Request& request) {
    const json& list = Field(request.message, "commands");
    // Capped at HAPSET_MAX_ACTIONS commands per block.
    if (!list.is_array() || list.size() > HAPSET_MAX_ACTIONS)
        throw BadArgument("\"commands\" must be a list of at most 1000 commands");
    std::vector<DrovoCommand> commands;
    commands.reserve(list.size());
    for (const json& item : list) {
        if (!item.is_object())
            throw BadArgument("each command must be an object");
        // Zero-initialised, so every field the item leaves out is 0; only "kind" is required.
        DrovoCommand command{};
        command.kind = QueuedKind(Field(item, "kind"), "kind");
        // Starts at 1 because field 0, "kind", was read above with its name lookup.
        for (size_t field = 1; field < std::size(kCommandFields); ++field)
            CommandField(command, field) = IntOr(item, kCommandFields[field], 0);
        commands.push_back(command);
    }
    return Feed(request, commands);
}

// The same block written a field at a time: a list per field, or one value that every command
// shares. Large blocks cost a fraction of the object form to write and to read.
json Dispatcher::OpQueueCommandColumns(Request& request) {
    const json& columns = Field(request.message, "columns");
    if (!columns.is_object())
        throw BadArgument("\"columns\" must be an object");
    // Unknown column names are refused outright, so a misspelt field cannot silently stay 0.
    for (auto item = columns.begin(); item != columns.end(); ++item)
        if (std::find_if(std::begin(kCommandFields), std::end(kCommandFields),
                         [&item](const char* name) { return item.key() == name; }) ==
            std::end(kCommandFields))
            throw BadArgument("\"columns\" has no field \"" + item.key() + "\"");
    // Called only to throw when "kind" is missing; the value is read below.
    Field(columns, "kind");
    // Every list must be as long as the others; with no list, "count" says how many.
    int64_t count = request.message.contains("count") ? Int(request.message, "count") : -1;
    // Non-list columns are skipped here and applied to every command below. Example: {"kind":
    // "pulse", "tactor": [1, 2, 3], "durationMs": 100} gives count 3 and three pulses of 100 ms on
    // tactors 1, 2 and 3.
    for (const auto& item : columns.items()) {
        if (!item.value().is_array())
            continue;
        int64_t size = int64_t(item.value().size());
        if (count >= 0 && size != count)
            throw BadArgument("\"" + item.key() + "\" must hold " + std::to_string(count) +
                              " values, as the block's other lists or \"count\" do (it holds " +
                              std::to_string(size) + ")");
        count = size;
    }
    if (count < 0)
        throw BadArgument("\"count\" is missing and no field is a list");
    if (count > HAPSET_MAX_ACTIONS)
        throw BadArgument("a block holds at most 1000 commands");
    // Commands start all zero, so a field absent from columns stays 0 in every command.
    std::vector<DrovoCommand> commands(size_t(count), DrovoCommand{});
    for (size_t field = 0; field < std::size(kCommandFields); ++field) {
        auto found = columns.find(kCommandFields[field]);
        if (found == columns.end())
            continue;
        const std::string key = kCommandFields[field];
        if (!found->is_array()) {
            // A single value is converted once and copied into every command.
            int32_t value = field == 0 ? QueuedKind(*found, key) : IntOf(*found, key);
            for (DrovoCommand& command : commands)
                CommandField(command, field) = value;
            continue;
        }
        // Safe to index by i: every list was checked above to hold exactly count values.
        for (size_t i = 0; i < commands.size(); ++i)
            CommandField(commands[i], field) =
                field == 0 ? QueuedKind((*found)[i], key) : IntOf((*found)[i], key);
    }
    return Feed(request, commands);
}

json Dispatcher::Feed(Request& request, const std::vector<DrovoCommand>& commands) {
    // With waitMs the daemon waits for room itself and queues the whole block, so a remote
    // client streams with one request per block rather than a round trip per free slot.
    int32_t waitMs = request.message.contains("waitMs") ? WaitTime(request.message, "waitMs") : 0;
    std::string device = Str(request.message, "device");
    int32_t id = m_devices.Use(device, request.client.Id());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // One waiting block fills a device's list at a time; the others wait their turn here. Each
    // freed slot then wakes one thread instead of every client's, and a block goes into the
    // list in as few calls as the room allows.
    FeedTurn* turn = nullptr;
    // Only waiting blocks take a turn; a block with no wait queues straight away beside them.
    if (waitMs > 0) {
        turn = &FeedTurnOf(device);
        std::unique_lock<std::mutex> hold(turn->lock);
        // Gives up with 0 queued when another block still holds the turn at the deadline; nothing
        // of this block reached the device.
        if (!turn->free.wait_until(hold, deadline, [turn] { return !turn->busy; }))
            return 0;
        turn->busy = true;
    }
    // Its destructor hands the turn on at every exit of the loop, exceptions from Checked
    // included, and wakes one waiter. A null turn means no turn was taken.
    struct EndTurn {
        FeedTurn* turn;
        ~EndTurn() {
            if (!turn)
                return;
            {
                std::lock_guard<std::mutex> hold(turn->lock);
                turn->busy = false;
            }
            turn->free.notify_one();
        }
    } endTurn{turn};
    int32_t queued = 0;
    for (;;) {
        // QueueCommands is given only the commands not yet queued and returns how many it took;
        // the sum is the answer. Example: 1000 commands with room for 300 queue 300 first, then
        // the rest as slots free.
        queued += Checked(Sequenced(request, id,
                                    QueueCommands(id, commands.data() + queued,
                                                  int32_t(commands.size()) - queued)),
                          "QueueCommands");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Returns the partial count when the deadline has passed, so a client can resend the
        // commands from that point.
        if (size_t(queued) == commands.size() || left.count() <= 0)
            return queued;
        // Waits for at least one free slot, at most until the deadline; a failed wait ends the
        // block with what was queued so far.
        if (WaitForActionCapacity(id, 1, int32_t(left.count())) < 0)
            return queued;
    }
}

// The map holds unique_ptr so that a FeedTurn's address stays fixed while other devices are added;
// the lock guards only the map, and each turn's own lock guards its state.
Dispatcher::FeedTurn& Dispatcher::FeedTurnOf(const std::string& device) {
    std::lock_guard<std::mutex> hold(m_feedLocksLock);
    std::unique_ptr<FeedTurn>& turn = m_feedLocks[device];
    if (!turn)
        turn = std::make_unique<FeedTurn>();
    return *turn;
}

json Dispatcher::OpWriteToBoard(Request& request) {
    std::vector<uint8_t> bytes;
    // Two hex digits per byte, so the string cap matches DROVO_WIRE_MAX_PACKET_BYTES bytes.
    std::string hex = Str(request.message, "bytes", 2 * DROVO_WIRE_MAX_PACKET_BYTES);
    if (!ParseHex(hex, bytes) || bytes.empty())
        throw BadArgument("\"bytes\" must be 1 to 1024 bytes in hexadecimal");
    int32_t id = m_devices.Use(Str(request.message, "device"), request.client.Id());
    // Raw bytes skip Sequenced: no sequence ranges are recorded for them.
    return Checked(WriteToBoard(id, bytes.data(), int32_t(bytes.size())), "WriteToBoard");
}

json Dispatcher::OpGetDeviceStats(Request& request) {
    // Reading statistics needs no claim, so Look rather than Use.
    int32_t id = m_devices.Look(Str(request.message, "device"));
    DrovoDeviceStats stats{};
    uint64_t resent = 0;
    Checked(GetDeviceStats(id, &stats), "GetDeviceStats");
    Checked(GetDeviceActionsResent(id, &resent), "GetDeviceActionsResent");
    json out = StatsJson(stats);
    out["actionsResent"] = resent;
    return out;
}

json Dispatcher::OpResetDeviceStats(Request& request) {
    // Resetting changes the device's state, so this one needs the client's claim.
    int32_t id = m_devices.Use(Str(request.message, "device"), request.client.Id());
    return Checked(ResetDeviceStats(id), "ResetDeviceStats");
}

json Dispatcher::OpGetActionCapacity(Request& request) {
    return Checked(GetActionCapacity(m_devices.Look(Str(request.message, "device"))),
                   "GetActionCapacity");
}

json Dispatcher::OpWaitForActionCapacity(Request& request) {
    int32_t actions = Int(request.message, "actions");
    // Arguments are read before the device lookup, as in the other handlers.
    int32_t timeout = WaitTime(request.message);
    int32_t id = m_devices.Look(Str(request.message, "device"));
    return Checked(WaitForActionCapacity(id, actions, timeout), "WaitForActionCapacity");
}

json Dispatcher::OpWaitDeviceIdle(Request& request) {
    int32_t timeout = WaitTime(request.message);
    int32_t id = m_devices.Look(Str(request.message, "device"));
    return Checked(WaitDeviceIdle(id, timeout), "WaitDeviceIdle");
}

json Dispatcher::OpGetDeviceStopReason(Request& request) {
    // A device that is gone has no kit ID, so Look throws; in that case the reason Devices kept
    // for it is answered instead.
    try {
        return Checked(GetDeviceStopReason(m_devices.Look(Str(request.message, "device"))),
                       "GetDeviceStopReason");
    } catch (const Failure& failure) {
        if (failure.Code() != TACTORD_DEVICE_GONE)
            throw;
        // List(0) is only used to read the stopReason field, which it includes for gone devices;
        // without one the answer is VIBROLINK_DEVICE_RUNNING.
        for (const json& device : m_devices.List(0))
            if (device["name"] == request.message["device"] && device.contains("stopReason"))
                return device["stopReason"];
        return VIBROLINK_DEVICE_RUNNING;
    }
}

json Dispatcher::OpGetTelemetryHistory(Request& request) {
    return m_devices.History(Str(request.message, "device"));
}

json Dispatcher::OpListHapsets(Request&) {
    json list = json::array();
    int32_t count = GetLoadedHapsetSize();
    // Names that come back null are skipped, so list indexes may have gaps; the sizes call's
    // result is not checked, and its counts stay 0 when it fails.
    for (int32_t index = 0; index < count; ++index) {
        const char* name = GetHapsetName(index);
        if (!name)
            continue;
        int32_t actions = 0, segments = 0, data = 0, locations = 0;
        GetHapsetSizes(name, &actions, &segments, &data, &locations);
        list.push_back({{"index", index},
                        {"name", name},
                        {"durationMs", GetHapsetDuration(index)},
                        {"actions", actions},
                        {"segments", segments}});
    }
    return list;
}

json Dispatcher::OpGetHapset(Request& request) {
    std::string name = Str(request.message, "name");
    // Sized from the kit's counts for this name before GetHapset fills them; the identifier buffer
    // starts zeroed.
    HapsetArrays arrays = SizedFor(name);
    char identifier[VIBROLINK_HAPSET_ID_LENGTH] = {};
    Checked(GetHapset(name.c_str(), identifier, arrays.header.data(), arrays.segments.data(),
                      arrays.actionHeaders.data(), arrays.data.data(), arrays.locations.data()),
            "GetHapset");
    TrimToHeader(arrays);
    json out = ArraysJson(arrays);
    out["name"] = name;
    // Takes the whole buffer, trailing NULs included, not a C string.
    out["identifier"] = std::string(identifier, sizeof identifier);
    return out;
}

json Dispatcher::OpDrawHapset(Request& request) {
    std::string name = Str(request.message, "name");
    // Resolved first so an unknown name fails before any buffer is sized; the index gives the
    // duration below.
    int32_t index = IndexOfHapset(name);
    HapsetArrays arrays = SizedFor(name);
    char identifier[VIBROLINK_HAPSET_ID_LENGTH] = {};
    Checked(GetHapset(name.c_str(), identifier, arrays.header.data(), arrays.segments.data(),
                      arrays.actionHeaders.data(), arrays.data.data(), arrays.locations.data()),
            "GetHapset");
    TrimToHeader(arrays);
    vibroctl::TimelineLayout layout;
    // Defaults to 8 tactors when the request names none.
    layout.tactors = IntOr(request.message, "tactors", 8);
    if (layout.tactors < 1 || layout.tactors > 64)
        throw BadArgument("\"tactors\" must be 1 to 64");
    if (request.message.contains("device")) {
        int first = 1;
        // Each reported segment ends at a tactor; the next starts one past it. Example: {4, 8}
        // gives segments 1 to 4 and 5 to 8. With no device the drawing has no segments.
        for (int last : m_devices.Segments(Str(request.message, "device"))) {
            layout.segments.emplace_back(first, last);
            first = last + 1;
        }
    }
    std::string svg = vibroctl::DrawTimeline(
        ModelOf(name, std::string(identifier, sizeof identifier), arrays,
                GetHapsetDuration(index)),
        layout);
    return {{"name", name}, {"svg", svg}};
}

json Dispatcher::OpImportHapset(Request& request) {
    // Copied, since a string document is parsed and an id may be added below.
    json document = Field(request.message, "document");
    if (document.is_string()) {
        // A string holding JSON is parsed without exceptions; bad text becomes a discarded value,
        // which the object test then refuses.
        document = json::parse(document.get<std::string>(), nullptr, false);
    }
    if (!document.is_object())
        throw BadArgument("\"document\" must be a Hapset document (an object)");
    // A document without an id gets a fresh random one, which the answer returns.
    if (!document.contains("id"))
        document["id"] = FreshIdentifier();
    std::string text = document.dump();
    if (TM_AddHapsetDocumentToDatabase(m_database.c_str(), text.c_str()) < 0)
        throw BadArgument("the document is not a Hapset the kit can read, or the database "
                          "did not take it");
    // The database is reloaded after every add so the new Hapset can be played at once.
    int32_t added = LoadHapsetDatabase(m_database.c_str());
    // A negative result with thread error 402015 is not treated as a failure; the answer then
    // reports 0 added.
    if (added < 0 && GetThreadLastDrovoError() != 402015)
        throw KitFailure("LoadHapsetDatabase");
    return {{"added", std::max(added, 0)}, {"id", document["id"]}};
}

json Dispatcher::OpPlayHapset(Request& request) {
    const json& message = request.message;
    // "name" wins over "index" when both are given.
    int32_t index = message.contains("name") ? IndexOfHapset(Str(message, "name"))
                                             : Int(message, "index");
    // Tactor defaults to 1 and each scale to 1.0, so a bare request plays the Hapset as stored.
    int32_t tactor = IntOr(message, "tactor", 1);
    float gain = Scale(message, "gainScale"), freq = Scale(message, "freqScale"),
          time = Scale(message, "timeScale");
    int32_t id = m_devices.Use(Str(message, "device"), request.client.Id());
    // The same handler serves both ops; only PlayHapsetToSegment reads "segment".
    if (request.op == "PlayHapsetToSegment")
        return Checked(Sequenced(request, id,
                                 PlayHapsetToSegment(id, index, tactor, Int(message, "segment"),
                                                     gain, freq, 1.0f, time)),
                       request.op);
    return Checked(Sequenced(request, id, PlayHapset(id, index, tactor, gain, freq, 1.0f, time)),
                   request.op);
}

json Dispatcher::OpCanHapsetMap(Request& request) {
    int32_t index = Int(request.message, "index");
    int32_t tactor = IntOr(request.message, "tactor", 1);
    int32_t id = m_devices.Look(Str(request.message, "device"));
    // Answers true or false instead of a number: true only when the kit returns 0. No claim is
    // needed.
    return CanHapsetMap(id, index, tactor) == 0;
}

json Dispatcher::OpRemapHapset(Request& request) {
    std::string name = Str(request.message, "name");
    int32_t tactor = IntOr(request.message, "tactor", 1);
    // Look, not Use: remapping only computes new arrays and needs no claim.
    int32_t id = m_devices.Look(Str(request.message, "device"));
    HapsetArrays arrays = SizedFor(name);
    char identifier[VIBROLINK_HAPSET_ID_LENGTH] = {};
    Checked(RemapHapset(id, name.c_str(), identifier, arrays.header.data(),
                        arrays.segments.data(), arrays.actionHeaders.data(), arrays.data.data(),
                        arrays.locations.data(), tactor),
            "RemapHapset");
    TrimToHeader(arrays);
    json out = ArraysJson(arrays);
    out["name"] = name;
    out["identifier"] = std::string(identifier, sizeof identifier);
    return out;
}

json Dispatcher::OpPlayNonLoadedHapset(Request& request) {
    // Fully checked against its header before the device is resolved.
    HapsetArrays arrays = ArraysFrom(request.message);
    int32_t id = m_devices.Use(Str(request.message, "device"), request.client.Id());
    // One spare entry each, so that no array handed over is empty.
    arrays.segments.push_back(0);
    // Added after Check, so the checks saw the exact sizes; header always holds 3 entries and
    // needs no spare.
    arrays.actionHeaders.push_back(0);
    arrays.data.push_back(0);
    arrays.locations.push_back(0);
    return Checked(Sequenced(request, id,
                             PlayNonLoadedHapset(id, arrays.header.data(), arrays.segments.data(),
                                                 arrays.actionHeaders.data(), arrays.data.data(),
                                                 arrays.locations.data())),
                   "PlayNonLoadedHapset");
}

}  // namespace tactord
