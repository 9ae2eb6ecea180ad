// The verbs that talk to a controller: ports, info, the single commands, raw and monitor.
#include <CLI/CLI.hpp>
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>
#include <ctime>

#include "DrovoWire.h"
#include "Kit.h"
#include "PacketWords.h"
#include "RecordingFile.h"
#include "SimPacket.h"
#include "SimRegistry.h"
#include "Verbs.h"
#include "Vibrolink.h"

namespace vibroctl {
namespace {

// How long, in milliseconds, the command verbs, raw and replay wait for an answer, and info's
// default timeout. Error messages print it in whole seconds: 3 s.
constexpr int kAnswerMs = 3000;

// ---- Shared by the command verbs ---------------------------------------------------------

std::vector<int> ParseTactors(const std::string& text) {
    // Expands "1,3,5-8" into 1,3,5,6,7,8 in the order given. Duplicates are kept, so "2,1-3" gives
    // 2,1,2,3.
    std::vector<int> tactors;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        int first = 0;
        int last = 0;
        char dash = 0;
        std::stringstream range(item);
        // A non-number leaves first at 0, which the range check below refuses.
        range >> first;
        // Anything after the first number must be a dash and a second number. For a plain "3" the
        // read fails at end of text, and the else branch makes a range of one.
        if (range >> dash) {
            if (dash != '-' || !(range >> last))
                BadUsage("tactors: expected a list such as 1,3,5-8, not \"" + text + "\"");
        } else {
            last = first;
        }
        // eof must be reached, so trailing text such as "5-8x" is refused. Tactors run 1 to 64 and
        // a range may not run backwards, so "8-5" is refused.
        if (!range.eof() || first < 1 || last < first || last > 64)
            BadUsage("tactors: expected numbers 1-64 such as 1,3,5-8, not \"" + text + "\"");
        for (int t = first; t <= last; ++t)
            tactors.push_back(t);
    }
    // Text with no items, such as an empty string, yields no tactors and is refused.
    if (tactors.empty())
        BadUsage("tactors: none given");
    return tactors;
}

// Each value is a segment's last tactor, and each segment starts one past the previous end. So [4,
// 8] becomes [[1,4],[5,8]].
void PrintSegmentsJson(cJSON* parent, const char* key, const std::vector<int>& lastTactors) {
    cJSON* list = cJSON_AddArrayToObject(parent, key);
    int first = 1;
    for (int last : lastTactors) {
        int pair[2] = {first, last};
        cJSON_AddItemToArray(list, cJSON_CreateIntArray(pair, 2));
        first = last + 1;
    }
}

void AddDeviceJson(cJSON* root, const Connection& connection) {
    cJSON_AddStringToObject(root, "port", connection.Port().c_str());
    cJSON_AddNumberToObject(root, "deviceId", connection.Id());
    // Firmware is written as null rather than left out when the controller did not report one, so
    // readers always find the key.
    if (connection.HasFirmware())
        cJSON_AddStringToObject(
            root, "firmware",
            FirmwareText(connection.FirmwareMajor(), connection.FirmwareMinor()).c_str());
    else
        cJSON_AddNullToObject(root, "firmware");
    PrintSegmentsJson(root, "segments", connection.Segments());
}

std::string DeviceSummary(const Connection& connection) {
    std::string text = "connected to " + connection.Port() + " as device " +
                       std::to_string(connection.Id()) + ": firmware ";
    text += connection.HasFirmware()
                ? FirmwareText(connection.FirmwareMajor(), connection.FirmwareMinor())
                : std::string("not reported");
    // Each part the controller did not report reads "not reported" instead of being left out.
    std::vector<int> segments = connection.Segments();
    text += ", segments " + (segments.empty() ? std::string("not reported") : SegmentsText(segments));
    return text;
}

// The first reply that reports a failure: a refusal or the controller's error report.
const Traffic* FirstFailure(const std::vector<Traffic>& traffic) {
    // Sent packets and replies shorter than 2 bytes are skipped. Byte 1 of a reply holds its kind,
    // and the first refusal or error report in recorded order wins.
    for (const Traffic& t : traffic) {
        if (t.sent || t.bytes.size() < 2)
            continue;
        if (t.bytes[1] == DROVO_REPLY_REFUSAL || t.bytes[1] == DROVO_REPLY_CONTROLLER_ERROR)
            return &t;
    }
    return nullptr;
}

// Runs queue() on a connected controller, prints every packet each way, and waits until the
// controller has answered the last of `actions` commands.
void RunCommands(const Context& context, const std::string& port, size_t actions,
                 const std::function<void(int32_t)>& queue) {
    // The Kit is set up before the connection opens and, as locals are destroyed in reverse order,
    // outlives it.
    Kit kit(context);
    Connection connection(port);
    Note(context, "%s", DeviceSummary(connection).c_str());
    const bool json = context.json;
    // Set before queue() runs, so every packet of the commands is printed as it passes. With
    // --json nothing prints here; the recorded traffic is written at the end instead.
    connection.Watch([json](const Traffic& traffic) {
        if (!json)
            Say("%s", TrafficLine(traffic).c_str());
    });
    queue(connection.Id());
    // Waits up to kAnswerMs for answers to all `actions` commands. A timeout does not throw yet,
    // so the JSON below still shows what came back.
    bool answered = connection.WaitIdle(actions, kAnswerMs);
    std::vector<Traffic> recorded = connection.Recorded();
    const Traffic* failure = FirstFailure(recorded);
    if (json) {
        Json root = NewJsonObject();
        AddDeviceJson(root.get(), connection);
        cJSON* list = cJSON_AddArrayToObject(root.get(), "traffic");
        for (const Traffic& t : recorded)
            cJSON_AddItemToArray(list, TrafficJson(t).release());
        cJSON_AddBoolToObject(root.get(), "answered", answered);
        cJSON_AddBoolToObject(root.get(), "refused", failure != nullptr);
        PrintJson(root.get());
    }
    // A refusal or error report outranks a timeout. A refusal is named by its first line of words;
    // the error report by fixed text.
    if (failure)
        throw Failure("the controller on " + port + " " +
                      (failure->bytes[1] == DROVO_REPLY_CONTROLLER_ERROR
                           ? std::string("reported an error (0xEE)")
                           : failure->words.front()));
    if (!answered)
        throw Failure("the controller on " + port + " did not answer within " +
                      std::to_string(kAnswerMs / 1000) + " s");
}

// Options every single-command verb shares.
struct CommandOptions {
    std::string port;
    std::string tactors;
    // Both are in milliseconds, limited to 0-2550 by CLI11. RunPerTactor turns them into delays in
    // units of 10 ms.
    int atMs = 0;
    int stepMs = 0;
};

// With withTactors false the verb takes only PORT, as stop does.
CLI::App* AddCommandVerb(CLI::App& app, Context& context, CommandOptions& options,
                         const char* name, const char* description, bool withTactors = true) {
    CLI::App* verb = app.add_subcommand(name, description);
    verb->add_option("PORT", options.port, "the controller's port, such as /dev/ttyUSB0")->required();
    if (withTactors) {
        verb->add_option("TACTORS", options.tactors, "tactors: a list such as 1,3,5-8")->required();
        verb->add_option("--at", options.atMs, "start the first command after MS milliseconds")
            ->check(CLI::Range(0, 2550))
            ->type_name("MS");
        verb->add_option("--step", options.stepMs,
                         "start each further tactor's command MS milliseconds after the one "
                         "before (a sweep)")
            ->check(CLI::Range(0, 2550))
            ->type_name("MS");
    }
    AddJsonFlag(*verb, context);
    return verb;
}

// Queues command(tactor, delay units) for each tactor, with the delays --at and --step ask for.
void RunPerTactor(const Context& context, const CommandOptions& options, const std::string& what,
                  const std::function<int32_t(int32_t id, int tactor, int delay)>& command) {
    std::vector<int> tactors = ParseTactors(options.tactors);
    std::vector<int> delays;
    // For --at 100 --step 50 on tactors 1,2,3 the starts are 100, 150 and 200 ms. Each option
    // alone passes CLI11's range check, so their sum is checked here.
    for (size_t i = 0; i < tactors.size(); ++i) {
        int delayMs = options.atMs + static_cast<int>(i) * options.stepMs;
        if (delayMs > 2550)
            BadUsage("--at and --step: a command starts at most 2550 ms after its packet, and "
                     "tactor " + std::to_string(tactors[i]) + " would start after " +
                     std::to_string(delayMs) + " ms");
        // Milliseconds become units of 10 ms, truncating: 155 ms becomes 15 units, a start at 150
        // ms. The 2550 ms limit is 255 units.
        delays.push_back(delayMs / 10);
    }
    // Tactors and delays are all checked before the connection opens, so a bad list fails without
    // touching the controller.
    RunCommands(context, options.port, tactors.size(), [&](int32_t id) {
        for (size_t i = 0; i < tactors.size(); ++i) {
            // The first command the kit does not accept ends the loop with its error. Commands for
            // earlier tactors are already queued by then.
            if (command(id, tactors[i], delays[i]) != 0)
                throw Failure(LastKitError(what + " on tactor " + std::to_string(tactors[i])));
        }
    });
}

// ---- ports ---------------------------------------------------------------------------------

struct PortsOptions {
    bool usb = false;
    // -1 means no limit; CLI11 accepts 1-64 when --limit is given.
    int limit = -1;
    int timeoutMs = 1500;
};

struct ProbedPort {
    std::string name;
    std::string kind;    // "serial", "usb" or "sim"
    std::string stable;  // a name that survives replugging, or empty
    // The kit's platform value, handed to the connection when probing.
    int type = 0;
    bool answered = false;
    std::string firmware;
    std::vector<int> segments;
    // The text of the Failure the probe caught. The text table shows it in place of the segments.
    std::string problem;
};

// The kernel numbers serial ports in the order they appear, so /dev/ttyUSB0 may be another
// controller after a replug; the names udev keeps under /dev/serial/by-id stay with the
// controller. Answers kernel name -> stable name.
std::map<std::string, std::string> StableSerialNames() {
    std::map<std::string, std::string> names;
    const std::string folder = "/dev/serial/by-id";
    // Without a by-id folder, such as when no serial device is plugged in, the map stays empty and
    // ports show no stable name.
    DIR* directory = opendir(folder.c_str());
    if (!directory) {
        return names;
    }
    while (dirent* item = readdir(directory)) {
        // Skips "." and ".." and any hidden entry.
        if (item->d_name[0] == '.') {
            continue;
        }
        std::string link = folder + "/" + item->d_name;
        char target[PATH_MAX];
        // realpath follows the link to the kernel device, such as /dev/ttyUSB0. A link that does
        // not resolve is left out.
        if (realpath(link.c_str(), target)) {
            // emplace keeps the first link found when two links name the same device.
            names.emplace(target, link);
        }
    }
    closedir(directory);
    return names;
}

void Probe(ProbedPort& port, int timeoutMs) {
    try {
        // A connection per port that lives only for this try block. answered is true only when
        // firmware came back, so a port that opens but stays silent is listed without firmware.
        Connection connection(port.name, timeoutMs, port.type);
        port.answered = connection.HasFirmware();
        if (port.answered)
            port.firmware = FirmwareText(connection.FirmwareMajor(), connection.FirmwareMinor());
        port.segments = connection.Segments();
    } catch (const Failure& failure) {
        // Caught here so one unreachable port becomes a row with a problem instead of ending the
        // whole listing.
        port.problem = failure.what();
    }
}

void RunPorts(const Context& context, const PortsOptions& options) {
    Kit kit(context);
    // Serial ports are always searched; --usb adds USB controllers.
    int32_t mask = VIBROLINK_PLATFORM_SERIAL | (options.usb ? VIBROLINK_PLATFORM_USB : 0);
    // A negative count means discovery failed; zero just means no ports.
    int32_t count = options.limit > 0 ? DiscoverLimited(mask, options.limit) : Discover(mask);
    if (count < 0)
        throw Failure(LastKitError("discovery failed"));
    const std::map<std::string, std::string> stable = StableSerialNames();
    std::vector<ProbedPort> ports;
    for (int32_t i = 0; i < count; ++i) {
        ProbedPort port;
        const char* name = GetDiscoveredDeviceName(i);
        // A null name becomes an empty string, since a std::string must not be built from a null
        // pointer.
        port.name = name ? name : "";
        port.type = GetDiscoveredDeviceType(i);
        port.kind = port.type == VIBROLINK_PLATFORM_USB ? "usb" : "serial";
        auto known = stable.find(port.name);
        if (known != stable.end())
            port.stable = known->second;
        ports.push_back(port);
    }
    // Simulators are reached through their link, which is their stable name; the terminal
    // behind it changes with every start.
    for (const drovo_sim::RegisteredSim& sim : drovo_sim::ListRegisteredSims()) {
        // --limit counts simulators together with discovered ports. With --limit 2 and two serial
        // ports found, no simulator is listed.
        if (options.limit > 0 && static_cast<int>(ports.size()) >= options.limit)
            break;
        ProbedPort port;
        port.name = sim.link;
        port.kind = "sim";
        // For a simulator, stable holds its terminal. JSON prints it as "terminal"; the text table
        // prints it under ALSO.
        port.stable = sim.port;
        port.type = VIBROLINK_PLATFORM_SERIAL;
        ports.push_back(port);
    }
    // Progress goes to stderr only when stderr is a terminal and --quiet is off, so nothing is
    // written when it is redirected.
    const bool progress = !context.quiet && isatty(STDERR_FILENO);
    for (size_t i = 0; i < ports.size(); ++i) {
        // "\r" returns to the start of the line and ESC [K clears the rest, so each "probing
        // /dev/ttyUSB0 (1 of 3)..." overwrites the one before.
        if (progress)
            std::fprintf(stderr, "\rprobing %s (%zu of %zu)...\033[K", ports[i].name.c_str(), i + 1,
                         ports.size());
        Probe(ports[i], options.timeoutMs);
    }
    // Clears the last progress line before the results print.
    if (progress && !ports.empty())
        std::fprintf(stderr, "\r\033[K");
    if (context.json) {
        Json root = NewJsonObject();
        cJSON* list = cJSON_AddArrayToObject(root.get(), "ports");
        for (const ProbedPort& port : ports) {
            cJSON* entry = cJSON_CreateObject();
            cJSON_AddStringToObject(entry, "port", port.name.c_str());
            cJSON_AddStringToObject(entry, "type", port.kind.c_str());
            // The key depends on the kind: simulators give "terminal"; other ports give "stable",
            // or null when no stable name was found.
            if (port.kind == "sim")
                cJSON_AddStringToObject(entry, "terminal", port.stable.c_str());
            else if (!port.stable.empty())
                cJSON_AddStringToObject(entry, "stable", port.stable.c_str());
            else
                cJSON_AddNullToObject(entry, "stable");
            cJSON_AddBoolToObject(entry, "answered", port.answered);
            if (port.answered)
                cJSON_AddStringToObject(entry, "firmware", port.firmware.c_str());
            else
                cJSON_AddNullToObject(entry, "firmware");
            PrintSegmentsJson(entry, "segments", port.segments);
            if (!port.problem.empty())
                cJSON_AddStringToObject(entry, "problem", port.problem.c_str());
            cJSON_AddItemToArray(list, entry);
        }
        PrintJson(root.get());
        return;
    }
    if (ports.empty()) {
        Note(context, "no ports found (serial: /dev/ttyUSB*, ttyACM*, rfcomm*, ttyS*, ttyAMA*%s; "
                      "simulators started with --link)",
             options.usb ? "; and USB controllers" : "");
        return;
    }
    Say("%-24s %-7s %-9s %-24s %s", "PORT", "TYPE", "FIRMWARE", "SEGMENTS", "ALSO");
    for (const ProbedPort& port : ports) {
        std::string segments = port.segments.empty() ? "-" : SegmentsText(port.segments);
        std::string also = port.stable.empty() ? "-" : port.stable;
        // A failed probe's problem takes the SEGMENTS column, and a port that did not answer shows
        // "-" for firmware.
        Say("%-24s %-7s %-9s %-24s %s", port.name.c_str(), port.kind.c_str(),
            port.answered ? port.firmware.c_str() : "-",
            port.problem.empty() ? segments.c_str() : port.problem.c_str(), also.c_str());
    }
}

// ---- info ----------------------------------------------------------------------------------

struct InfoOptions {
    std::string port;
    // Serves both as the connect's timeout and as the wait for the two answers.
    int timeoutMs = kAnswerMs;
};

// What a controller answered to one request: its reply, or nothing yet.
const Traffic* AnswerTo(const std::vector<Traffic>& replies, uint8_t command) {
    // Scans in arrival order and returns the first reply to `command` whose kind is anything but
    // kOther.
    for (const Traffic& reply : replies) {
        ReplyFacts facts = ReadReply(reply.bytes.data(), static_cast<int32_t>(reply.bytes.size()));
        if (facts.command == command && facts.kind != ReplyFacts::kOther)
            return &reply;
    }
    return nullptr;
}

void RunInfo(const Context& context, const InfoOptions& options) {
    Kit kit(context);
    Connection connection(options.port, options.timeoutMs);
    connection.Watch(nullptr);
    // Both requests are queued before any wait, so their answers are awaited together. Any nonzero
    // return throws with the kit's last error.
    if (ReadBatteryLevel(connection.Id(), 0) != 0 || TactorSelfTest(connection.Id(), 0) != 0)
        throw Failure(LastKitError("asking " + options.port + " for its battery and self test"));
    // Returns once both answers are in or after timeoutMs. A timeout is no error here; the missing
    // parts print as not reported.
    connection.Poll([&] {
        std::vector<Traffic> replies = connection.Recorded();
        return AnswerTo(replies, DROVO_COMMAND_BATTERY_LEVEL) &&
               AnswerTo(replies, DROVO_COMMAND_SELF_TEST);
    }, options.timeoutMs);
    // Read again after polling, as the lambda's copies are gone.
    std::vector<Traffic> replies = connection.Recorded();
    const Traffic* battery = AnswerTo(replies, DROVO_COMMAND_BATTERY_LEVEL);
    const Traffic* selfTest = AnswerTo(replies, DROVO_COMMAND_SELF_TEST);
    ReplyFacts batteryFacts, testFacts;
    if (battery)
        batteryFacts = ReadReply(battery->bytes.data(), static_cast<int32_t>(battery->bytes.size()));
    if (selfTest)
        testFacts = ReadReply(selfTest->bytes.data(), static_cast<int32_t>(selfTest->bytes.size()));
    // A battery reply of any other kind, such as a plain acknowledgement, leaves hasBattery false.
    const bool hasBattery = batteryFacts.kind == ReplyFacts::kBattery;
    // A refusal counts as a reported test result, but only a self-test reply with value 0 passes.
    const bool testReported =
        testFacts.kind == ReplyFacts::kSelfTest || testFacts.kind == ReplyFacts::kRefusal;
    const bool testPassed = testFacts.kind == ReplyFacts::kSelfTest && testFacts.value == 0;

    if (context.json) {
        Json root = NewJsonObject();
        AddDeviceJson(root.get(), connection);
        if (hasBattery)
            cJSON_AddNumberToObject(root.get(), "battery", batteryFacts.value);
        else
            cJSON_AddNullToObject(root.get(), "battery");
        // testReported implies selfTest is non-null, since testFacts is only filled from it. That
        // is what makes reading its words here valid.
        if (testReported) {
            cJSON* test = cJSON_AddObjectToObject(root.get(), "selfTest");
            cJSON_AddBoolToObject(test, "passed", testPassed);
            cJSON_AddStringToObject(test, "words", selfTest->words.front().c_str());
            cJSON* faults = cJSON_AddArrayToObject(test, "faults");
            for (const std::string& fault : testFacts.faults)
                cJSON_AddItemToArray(faults, cJSON_CreateString(fault.c_str()));
        } else {
            cJSON_AddNullToObject(root.get(), "selfTest");
        }
        PrintJson(root.get());
        return;
    }
    const char* notReported = "not reported";
    std::vector<int> segments = connection.Segments();
    Say("port       %s (device %d)", options.port.c_str(), connection.Id());
    Say("firmware   %s", connection.HasFirmware()
                             ? FirmwareText(connection.FirmwareMajor(), connection.FirmwareMinor()).c_str()
                             : notReported);
    // The last entry is the last tactor and is printed as the count: segments [4, 8] say 8
    // tactors.
    Say("segments   %s", segments.empty()
                             ? notReported
                             : (SegmentsText(segments) + " (" + std::to_string(segments.back()) +
                                " tactors)").c_str());
    // A reply that is not a battery report means the request was only acknowledged; no reply at
    // all is "not reported".
    Say("battery    %s", hasBattery ? std::to_string(batteryFacts.value).c_str()
                         : battery    ? "not reported (the request was only acknowledged)"
                                      : notReported);
    std::string faults;
    // Faults join as "failed: A; B".
    for (const std::string& fault : testFacts.faults)
        faults += (faults.empty() ? "failed: " : "; ") + fault;
    // Order of preference: passed, then the named faults, then the reply's own words, then an
    // acknowledgement only, then no reply.
    std::string test = testPassed        ? "passed"
                       : !faults.empty() ? faults
                       : testReported    ? selfTest->words.front()
                       : selfTest      ? "not reported (the request was only acknowledged)"
                                       : notReported;
    Say("self test  %s", test.c_str());
}

// ---- raw -----------------------------------------------------------------------------------

struct RawOptions {
    std::string port;
    std::vector<std::string> bytes;
    // Appends DrovoWireChecksum of the given bytes as the last byte.
    bool checksum = false;
};

// Spaces and colons are stripped from each word before parsing, so "02 0a", "02:0a" and "020a" all
// give 0x02 0x0a. Each word must hold an even count of hex digits.
std::vector<uint8_t> ParseBytes(const std::vector<std::string>& words) {
    std::vector<uint8_t> bytes;
    for (const std::string& word : words) {
        std::string digits;
        for (char c : word) {
            if (!isspace(static_cast<unsigned char>(c)) && c != ':')
                digits += c;
        }
        // An odd count such as "2", or any non-hex character, is a usage error, checked before
        // stoi so that stoi only ever sees two hex digits.
        if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            BadUsage("BYTES: expected hexadecimal bytes such as 02 0a 01, not \"" + word + "\"");
        for (size_t i = 0; i < digits.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    // The 1-1024 limit counts the bytes given, before --checksum adds its byte.
    if (bytes.empty() || bytes.size() > 1024)
        BadUsage("BYTES: expected 1 to 1024 bytes");
    return bytes;
}

void RunRaw(const Context& context, const RawOptions& options) {
    std::vector<uint8_t> bytes = ParseBytes(options.bytes);
    if (options.checksum)
        bytes.push_back(DrovoWireChecksum(bytes.data(), static_cast<int32_t>(bytes.size())));
    Kit kit(context);
    Connection connection(options.port);
    Note(context, "%s", DeviceSummary(connection).c_str());
    // The packet is shown as given, before it goes out; the kit's own record of the write may
    // come after the reply, so only replies are taken from the connection.
    const bool json = context.json;
    // Only received packets print as they arrive. The sent packet is printed from the local copy
    // built below.
    connection.Watch([json](const Traffic& traffic) {
        if (!json && !traffic.sent)
            Say("%s", TrafficLine(traffic).c_str());
    });
    // Built locally so the packet shows with its decoded words before it is written.
    Traffic sent;
    sent.sent = true;
    sent.bytes = bytes;
    sent.words = {"raw bytes " + Hex(bytes.data(), bytes.size()) + ": " +
                  [&] {
                      std::string words;
                      // The bytes are decoded as the simulator would read a packet, and the lines
                      // are joined with "; ".
                      for (const std::string& line : DescribeInWords(drovo_sim::SimPacket::FromBytes(bytes)))
                          words += (words.empty() ? "" : "; ") + line;
                      return words;
                  }()};
    if (!json)
        Say("%s", TrafficLine(sent).c_str());
    // Counts the replies already recorded, so only replies arriving after this write count as the
    // answer. The JSON lists replies from this index on.
    const size_t before = connection.Replies().size();
    if (WriteToBoard(connection.Id(), bytes.data(), static_cast<int32_t>(bytes.size())) < 0)
        throw Failure(LastKitError("writing to " + options.port));
    // Any new reply ends the wait, whatever its kind.
    bool answered = connection.Poll([&] { return connection.Replies().size() > before; }, kAnswerMs);
    if (json) {
        std::vector<Traffic> replies = connection.Replies();
        Json root = NewJsonObject();
        AddDeviceJson(root.get(), connection);
        cJSON* list = cJSON_AddArrayToObject(root.get(), "traffic");
        cJSON_AddItemToArray(list, TrafficJson(sent).release());
        for (size_t i = before; i < replies.size(); ++i)
            cJSON_AddItemToArray(list, TrafficJson(replies[i]).release());
        cJSON_AddBoolToObject(root.get(), "answered", answered);
        PrintJson(root.get());
    }
    if (!answered)
        throw Failure("the controller on " + options.port + " did not answer within " +
                      std::to_string(kAnswerMs / 1000) + " s");
}

// ---- monitor -------------------------------------------------------------------------------

struct MonitorOptions {
    std::string port;
    int pingMs = 0;
    // pingMs 0 sends no pings; seconds 0 runs until a signal.
    double seconds = 0;
};

// Set by the signal handler and read by the loops of monitor and record. Being atomic, the
// handler's write is seen by the loop.
std::atomic<bool> g_stop{false};

// Only sets the flag. The loop notices it within one 50 ms poll.
void OnStopSignal(int) {
    g_stop = true;
}

std::string Milliseconds(uint32_t microseconds) {
    char text[32];
    // For example, 1234 µs prints "1.23 ms".
    std::snprintf(text, sizeof text, "%.2f ms", microseconds / 1000.0);
    return text;
}

// The device's latency telemetry since it connected, as the kit keeps it.
void PrintStats(int32_t id, bool json) {
    // Starts zeroed; a nonzero return from GetDeviceStats throws with the kit's error.
    DrovoDeviceStats stats{};
    if (GetDeviceStats(id, &stats) != 0)
        throw Failure(LastKitError("reading the latency figures"));
    if (json) {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "event", "stats");
        // Counters are cast to double, the only number type cJSON writes. The latency figures pass
        // through in microseconds.
        const std::pair<const char*, double> fields[] = {
            {"commandsQueued", static_cast<double>(stats.commandsQueued)},
            {"packetsWritten", static_cast<double>(stats.packetsWritten)},
            {"acknowledgements", static_cast<double>(stats.acknowledgements)},
            {"refusals", static_cast<double>(stats.refusals)},
            {"resends", static_cast<double>(stats.resends)},
            {"queuedToWrittenP50Us", stats.queuedToWrittenP50Us},
            {"queuedToWrittenP99Us", stats.queuedToWrittenP99Us},
            {"queuedToWrittenMaxUs", stats.queuedToWrittenMaxUs},
            {"writtenToAckP50Us", stats.writtenToAckP50Us},
            {"writtenToAckP99Us", stats.writtenToAckP99Us},
            {"writtenToAckMaxUs", stats.writtenToAckMaxUs},
            {"actionsDroppedListFull", static_cast<double>(stats.actionsDroppedListFull)},
            {"actionsDroppedUnsent", static_cast<double>(stats.actionsDroppedUnsent)},
        };
        for (const auto& field : fields)
            cJSON_AddNumberToObject(root.get(), field.first, field.second);
        PrintJsonLine(root.get());
        return;
    }
    // The dropped count is the sum of both dropped counters. The maximum latencies appear only in
    // the JSON.
    Say("== %llu queued, %llu written, %llu acknowledged, %llu refused, %llu resent, "
        "%llu dropped; queued->written p50 %s p99 %s; written->acknowledged p50 %s p99 %s",
        static_cast<unsigned long long>(stats.commandsQueued),
        static_cast<unsigned long long>(stats.packetsWritten),
        static_cast<unsigned long long>(stats.acknowledgements),
        static_cast<unsigned long long>(stats.refusals),
        static_cast<unsigned long long>(stats.resends),
        static_cast<unsigned long long>(stats.actionsDroppedListFull +
                                        stats.actionsDroppedUnsent),
        Milliseconds(stats.queuedToWrittenP50Us).c_str(),
        Milliseconds(stats.queuedToWrittenP99Us).c_str(),
        Milliseconds(stats.writtenToAckP50Us).c_str(),
        Milliseconds(stats.writtenToAckP99Us).c_str());
}

void RunMonitor(const Context& context, const MonitorOptions& options) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // Installed before connecting, so Ctrl-C or SIGTERM during the connect also only sets the
    // flag.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With SIGPIPE ignored, a reader of stdout that closes early, as a pipe into head does, causes
    // write errors instead of ending the process before the closing figures.
    signal(SIGPIPE, SIG_IGN);

    Kit kit(context);
    Connection connection(options.port);
    const bool json = context.json;
    connection.FollowPresence([json, &options](int32_t state, int32_t reason) {
        // Any state other than gone, back or stopped reads "connected".
        const char* word = state == VIBROLINK_STATE_GONE   ? "gone"
                           : state == VIBROLINK_STATE_BACK ? "back"
                           : state == VIBROLINK_STATE_STOPPED ? "stopped"
                                                              : "connected";
        if (json) {
            Json root = NewJsonObject();
            cJSON_AddStringToObject(root.get(), "event", "state");
            cJSON_AddStringToObject(root.get(), "state", word);
            cJSON_AddNumberToObject(root.get(), "reason", reason);
            timespec monotonic{}, realtime{};
            clock_gettime(CLOCK_MONOTONIC, &monotonic);
            clock_gettime(CLOCK_REALTIME, &realtime);
            // Written as integers: a double cannot hold a nanosecond count of today's date.
            auto nanos = [](const timespec& t) {
                return std::to_string(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
            };
            // Raw items go in unquoted, so readers get a JSON number with every digit.
            cJSON_AddRawToObject(root.get(), "monotonicNs", nanos(monotonic).c_str());
            cJSON_AddRawToObject(root.get(), "realtimeNs", nanos(realtime).c_str());
            PrintJsonLine(root.get());
        } else if (state == VIBROLINK_STATE_GONE) {
            Say("-- %s: the port went away; waiting for it to return", options.port.c_str());
        } else if (state == VIBROLINK_STATE_BACK) {
            Say("-- %s: back, same device", options.port.c_str());
        } else {
            Say("-- %s: %s (reason %d)", options.port.c_str(), word, static_cast<int>(reason));
        }
    });
    // Announced once the kit follows the port, so a controller lost from here on is awaited.
    if (json) {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "event", "connected");
        AddDeviceJson(root.get(), connection);
        PrintJsonLine(root.get());
    } else {
        Note(context, "%s", DeviceSummary(connection).c_str());
    }
    // Installed after the device line is printed, so the packets shown follow it.
    connection.Watch([json](const Traffic& traffic) {
        if (json) {
            Json entry = TrafficJson(traffic);
            cJSON_AddStringToObject(entry.get(), "event", "packet");
            PrintJsonLine(entry.get());
        } else {
            Say("%s", TrafficLine(traffic).c_str());
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto nextPing = start;
    // The first figures come one second in, then once a second.
    auto nextStats = start + std::chrono::seconds(1);
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // Checked every turn: a signal, or the --seconds limit measured on the steady clock, ends
        // the loop.
        if (g_stop || (options.seconds > 0 &&
                       now - start >= std::chrono::duration<double>(options.seconds)))
            break;
        // While the port is gone the device takes no commands and has no figures.
        const bool gone = connection.PortGone();
        // Pings are skipped while the port is gone. The next one is planned from now, so missed
        // pings are not made up.
        if (options.pingMs > 0 && now >= nextPing && !gone) {
            ReadBatteryLevel(connection.Id(), 0);
            nextPing = now + std::chrono::milliseconds(options.pingMs);
        }
        if (now >= nextStats) {
            if (!gone)
                PrintStats(connection.Id(), json);
            // Advanced from its own time, not from now, so the figures keep a once-a-second beat.
            // While the port is gone they are skipped but the time still moves on.
            nextStats += std::chrono::seconds(1);
        }
        // Waits up to 50 ms for kit events and returns early once the flag is set, so stop and
        // time are checked about 20 times a second.
        connection.Poll([] { return g_stop.load(); }, 50);
    }
    // The figures of the whole session, however it ended (Ctrl-C, SIGTERM or --seconds).
    if (!connection.PortGone())
        PrintStats(connection.Id(), json);
    Note(context, "closing %s", options.port.c_str());
}

// ---- record --------------------------------------------------------------------------------

struct RecordOptions {
    std::string port;
    std::string file;
    int pingMs = 0;
    // pingMs 0 sends no pings; seconds 0 records until a signal.
    double seconds = 0;
};

// Keeps the controller open and records its traffic into the file until --seconds pass or a
// signal comes; the port may go away and return meanwhile, which the recording shows.
void RunRecord(const Context& context, const RecordOptions& options) {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Kit kit(context);
    // Set up before the connection opens, so the connect's own packets land at the start of the
    // recording. replay skips them.
    RecordConnectionsInto(options.file);
    Connection connection(options.port);
    // An empty callback: the kit follows the port's presence so recording carries on across a
    // loss, with nothing printed.
    connection.FollowPresence([](int32_t, int32_t) {});
    Note(context, "recording %s into %s", options.port.c_str(), options.file.c_str());
    const auto start = std::chrono::steady_clock::now();
    auto nextPing = start;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (g_stop || (options.seconds > 0 &&
                       now - start >= std::chrono::duration<double>(options.seconds)))
            break;
        // As in monitor, pings stop while the port is gone and are not made up.
        if (options.pingMs > 0 && now >= nextPing && !connection.PortGone()) {
            ReadBatteryLevel(connection.Id(), 0);
            nextPing = now + std::chrono::milliseconds(options.pingMs);
        }
        connection.Poll([] { return g_stop.load(); }, 50);
    }
    uint64_t dropped = 0;
    // dropped starts at 0 and is reported as GetRecordingDropped leaves it.
    GetRecordingDropped(connection.Id(), &dropped);
    Note(context, "recorded %s into %s (%llu events dropped so far)", options.port.c_str(),
         options.file.c_str(), static_cast<unsigned long long>(dropped));
}

// ---- replay --------------------------------------------------------------------------------

struct ReplayOptions {
    std::string file;
    std::string port;
    double speed = 1;
};

// Nanoseconds on the monotonic clock, the clock that clock_nanosleep below waits on.
int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Puts the recorded packets on the controller with their recorded spacing divided by the speed.
// The connect's own questions at the start of the recording are left to this connect, so the
// controller sees the same packets in the same order as in the recorded session.
void RunReplay(const Context& context, const ReplayOptions& options) {
    std::vector<RecordedPacket> packets = ReadRecordedPackets(options.file);
    size_t first = 0;
    // Only the leading run is dropped; a connect question later in the recording is replayed like
    // any other packet.
    while (first < packets.size() && IsConnectQuestion(packets[first]))
        ++first;
    Kit kit(context);
    Connection connection(options.port);
    Note(context, "%s", DeviceSummary(connection).c_str());
    // Checked after connecting, so even an empty recording opens the port and prints the device
    // line.
    if (first == packets.size()) {
        Note(context, "nothing to replay");
        return;
    }
    // Times are measured from the first replayed packet, so that packet goes out at once.
    const int64_t recordedStart = packets[first].monotonicNs;
    const int64_t start = MonotonicNs();
    for (size_t i = first; i < packets.size(); ++i) {
        const double offset = static_cast<double>(packets[i].monotonicNs - recordedStart);
        // Packets recorded 0 and 200 ms after the first go out 0 and 100 ms after start at --speed
        // 2.
        const int64_t due = start + static_cast<int64_t>(offset / options.speed);
        const timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
        // Sleeping to an absolute time keeps the time spent writing from adding up as drift, and a
        // due time already past returns at once. clock_nanosleep returns the error number itself,
        // so an EINTR from a signal just sleeps again.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        const std::vector<uint8_t>& bytes = packets[i].bytes;
        if (WriteToBoard(connection.Id(), bytes.data(), static_cast<int32_t>(bytes.size())) < 0)
            throw Failure(LastKitError("writing to " + options.port));
    }
    // The last packet's answer, so that a recording of the replay holds it too.
    const size_t before = connection.Replies().size();
    // A missing answer is no error here; the wait ends after kAnswerMs.
    connection.Poll([&] { return connection.Replies().size() > before; }, kAnswerMs);
    // The count leaves out the skipped connect questions.
    Note(context, "replayed %zu packets from %s", packets.size() - first, options.file.c_str());
}

}  // namespace

void AddDeviceVerbs(CLI::App& app, Context& context) {
    // Every verb's options are static because CLI11 runs the callbacks after this function
    // returns. The lambdas reach statics without capturing them and capture only context, by
    // reference.
    static PortsOptions ports;
    CLI::App* verb = app.add_subcommand(
        "ports", "find controllers: list the serial (and USB) ports and running simulators, with "
                 "the stable names that survive a replug, and ask each for its firmware version "
                 "and segments");
    verb->add_flag("--usb", ports.usb, "also look for USB controllers");
    verb->add_option("--limit", ports.limit, "look at no more than N ports")
        ->check(CLI::Range(1, 64))
        ->type_name("N");
    verb->add_option("--timeout", ports.timeoutMs, "wait up to MS milliseconds for each port's answer")
        ->check(CLI::Range(100, 60000))
        ->type_name("MS");
    AddJsonFlag(*verb, context);
    verb->callback([&context] { RunPorts(context, ports); });

    static InfoOptions info;
    verb = app.add_subcommand(
        "info", "connect to a controller and show its firmware, segments, battery level and "
                "self-test result");
    verb->add_option("PORT", info.port, "the controller's port, such as /dev/ttyUSB0")->required();
    verb->add_option("--timeout", info.timeoutMs, "wait up to MS milliseconds for the answers")
        ->check(CLI::Range(100, 60000))
        ->type_name("MS");
    AddJsonFlag(*verb, context);
    verb->callback([&context] { RunInfo(context, info); });

    static CommandOptions pulse;
    // A separate static holds the pulse length. The captureless lambda reads it when the command
    // runs, after parsing.
    static int pulseMs = 0;
    verb = AddCommandVerb(app, context, pulse, "pulse", "vibrate tactors for a time");
    verb->add_option("MS", pulseMs, "pulse length in milliseconds, 10-2500")
        ->required()
        ->check(CLI::Range(10, 2500));
    verb->callback([&context] {
        RunPerTactor(context, pulse, "pulse", [](int32_t id, int tactor, int delay) {
            return Pulse(id, tactor, pulseMs, delay);
        });
    });

    static CommandOptions gain;
    static int gainValue = 0;
    verb = AddCommandVerb(app, context, gain, "gain", "set the gain (strength) of tactors");
    verb->add_option("GAIN", gainValue, "gain, 1-255")->required()->check(CLI::Range(1, 255));
    verb->callback([&context] {
        RunPerTactor(context, gain, "gain", [](int32_t id, int tactor, int delay) {
            return ChangeGain(id, tactor, gainValue, delay);
        });
    });

    static CommandOptions freq;
    static int hertz = 0;
    verb = AddCommandVerb(app, context, freq, "freq", "set the frequency of tactors");
    verb->add_option("HZ", hertz, "frequency in hertz, 300-3500")
        ->required()
        ->check(CLI::Range(300, 3500));
    verb->callback([&context] {
        RunPerTactor(context, freq, "freq", [](int32_t id, int tactor, int delay) {
            return ChangeFreq(id, tactor, hertz, delay);
        });
    });

    static CommandOptions ramp;
    static std::string kind;
    static int from = 0, to = 0, rampMs = 0;
    verb = AddCommandVerb(app, context, ramp, "ramp",
                          "ramp the gain or the frequency of tactors from one value to another");
    verb->add_option("KIND", kind, "gain or freq")
        ->required()
        ->check(CLI::IsMember({"gain", "freq"}));
    verb->add_option("FROM", from, "start value (gain 1-255, frequency 300-3500 Hz)")->required();
    verb->add_option("TO", to, "end value")->required();
    verb->add_option("MS", rampMs, "ramp length in milliseconds, 10-2500 (sent in 100 ms steps)")
        ->required()
        ->check(CLI::Range(10, 2500));
    verb->callback([&context] {
        bool isGain = kind == "gain";
        // The FROM and TO range depends on KIND, so it is checked in the callback rather than by
        // CLI11. "ramp freq 200 4000" is refused here.
        int low = isGain ? 1 : 300, high = isGain ? 255 : 3500;
        if (from < low || from > high || to < low || to > high)
            BadUsage("ramp " + kind + ": FROM and TO must lie in " + std::to_string(low) + "-" +
                     std::to_string(high));
        // Every tactor gets the same ramp; only its start delay differs.
        RunPerTactor(context, ramp, "ramp", [isGain](int32_t id, int tactor, int delay) {
            return isGain ? RampGain(id, tactor, from, to, rampMs, 0, delay)
                          : RampFreq(id, tactor, from, to, rampMs, 0, delay);
        });
    });

    static CommandOptions stop;
    // Without tactors, stop takes only PORT, and one answer is awaited.
    verb = AddCommandVerb(app, context, stop, "stop", "stop everything the controller is playing",
                          false);
    verb->callback([&context] {
        RunCommands(context, stop.port, 1, [](int32_t id) {
            if (Stop(id) != 0)
                throw Failure(LastKitError("stop"));
        });
    });

    static RawOptions raw;
    verb = app.add_subcommand("raw", "send bytes to a controller exactly as given (a whole packet)");
    verb->add_option("PORT", raw.port, "the controller's port")->required();
    verb->add_option("BYTES", raw.bytes, "hexadecimal bytes, such as 02 0a 01 04 00 11 00 01 0a")
        ->required();
    // The checksum byte goes after all the given bytes.
    verb->add_flag("--checksum", raw.checksum, "append the packet's checksum byte");
    AddJsonFlag(*verb, context);
    verb->callback([&context] { RunRaw(context, raw); });

    static MonitorOptions monitor;
    verb = app.add_subcommand(
        "monitor", "keep a controller open and show its traffic in plain words, its state changes "
                   "(the port gone, back) as they happen and, once a second, the latency "
                   "figures; it keeps running while the port is away and carries on when it "
                   "returns; Ctrl-C closes it");
    verb->add_option("PORT", monitor.port, "the controller's port")->required();
    verb->add_option("--ping", monitor.pingMs,
                     "ask for the battery level every MS milliseconds, so the figures move")
        ->check(CLI::Range(10, 60000))
        ->type_name("MS");
    verb->add_option("--seconds", monitor.seconds, "stop after S seconds (default: until Ctrl-C)")
        ->check(CLI::PositiveNumber)
        ->type_name("S");
    // Sets context.json for monitor, switching it to one JSON object per line for each event.
    verb->add_flag("--json", context.json,
                   "one JSON object per line: {\"event\": \"connected\"|\"packet\"|\"stats\", ...}");
    verb->callback([&context] { RunMonitor(context, monitor); });

    static RecordOptions record;
    verb = app.add_subcommand(
        "record", "keep a controller open and record every packet out and in, with both clocks, "
                  "decoded, and its state changes, into FILE as JSON lines; Ctrl-C ends it");
    verb->add_option("PORT", record.port, "the controller's port")->required();
    verb->add_option("FILE", record.file, "the recording to write (replaced if it exists)")
        ->required();
    verb->add_option("--ping", record.pingMs,
                     "ask for the battery level every MS milliseconds, so there is traffic")
        ->check(CLI::Range(10, 60000))
        ->type_name("MS");
    verb->add_option("--seconds", record.seconds, "stop after S seconds (default: until Ctrl-C)")
        ->check(CLI::PositiveNumber)
        ->type_name("S");
    verb->callback([&context] { RunRecord(context, record); });

    static ReplayOptions replay;
    verb = app.add_subcommand(
        "replay", "put the packets of a recording (vibroctl record, --record) on a controller "
                  "with their recorded spacing");
    verb->add_option("FILE", replay.file, "the recording (JSON lines)")->required();
    verb->add_option("PORT", replay.port, "the controller's port")->required();
    // Recorded gaps are divided by this value, so 0.5 plays at half speed and 2 at double.
    verb->add_option("--speed", replay.speed, "play X times as fast (default 1)")
        ->check(CLI::Range(0.01, 100.0))
        ->type_name("X");
    verb->callback([&context] { RunReplay(context, replay); });
}

}  // namespace vibroctl
