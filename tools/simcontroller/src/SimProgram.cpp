/*
 * Command-line front end for the simulated controller. AddSimOptions declares the options, and
 * RunSimProgram checks them through Configure. It then opens a SimController, optionally publishes
 * a symbolic link and a registry entry, and prints the port path as the first line of standard
 * output. Until SIGINT or SIGTERM arrives, the worker thread's observer writes a text or JSON line
 * per packet through LineOutput while the main thread sleeps in sigwait. On stop the link and
 * entry are removed, and the controller's destructor joins its worker as RunSimProgram returns.
 */
#include "SimProgram.h"

#include <CLI/CLI.hpp>
#include <cjson/cJSON.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "LineOutput.h"
#include "PacketWords.h"
#include "SimController.h"
#include "SimRegistry.h"

namespace drovo_sim {

// Describes the line format that JsonLine produces; the keys listed here must match it.
const char* const kSimJsonHelp =
    "With --json, every line after the first is one JSON object per packet received:\n"
    "  {\"packet\": 1, \"bytes\": \"020a0104...\", \"words\": \"pulse tactor 3 for 100 ms after 50 ms\",\n"
    "   \"checksumOk\": true, \"timeFactor\": 10,\n"
    "   \"receivedNs\": 81234567890123, \"receivedRealtimeNs\": 1797120000123456789,\n"
    "   \"commands\": [{\"name\": \"Pulse\", \"code\": 17, \"delay\": 5, \"data\": \"030a\",\n"
    "                 \"words\": \"pulse tactor 3 for 100 ms after 50 ms\"}]}\n"
    "bytes and data are lower-case hexadecimal without spaces; words joins the commands' words\n"
    "with \"; \"; commands is empty for a packet the controller cannot read. receivedNs and\n"
    "receivedRealtimeNs tell when the read that completed the packet returned, on\n"
    "CLOCK_MONOTONIC and CLOCK_REALTIME in nanoseconds.\n"
    "Packet lines are queued for standard output and never waited for, so the controller always\n"
    "answers; only past 64 MiB unread (a pipe nobody reads) are lines dropped, and the packet\n"
    "numbers show the gap.\n";

namespace {

// Accepts 0 to 255 in hexadecimal: "ff" gives 255, and "100" is rejected. Empty text is rejected
// explicitly because strtol then leaves end on the terminating zero.
bool ParseHexByte(const std::string& text, uint8_t* value) {
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 16);
    if (text.empty() || *end || number < 0 || number > 255) {
        return false;
    }
    *value = static_cast<uint8_t>(number);
    return true;
}

// Two words are read as two hexadecimal bytes, and a single word is split at its first dot:
// "22.05" gives 0x22 and 0x05. "3" without a dot, or three words, fail.
bool ParseFirmware(const std::vector<std::string>& words, uint8_t* major, uint8_t* minor) {
    if (words.size() == 2) {
        return ParseHexByte(words[0], major) && ParseHexByte(words[1], minor);
    }
    size_t dot = words.size() == 1 ? words[0].find('.') : std::string::npos;
    return dot != std::string::npos && ParseHexByte(words[0].substr(0, dot), major) &&
           ParseHexByte(words[0].substr(dot + 1), minor);
}

// Takes decimal values that must rise strictly: "4,8" gives {4, 8}, while "8,4" and "4,,8" fail.
// Empty text fails because no segment results.
bool ParseSegments(const std::string& text, std::vector<uint8_t>* segments) {
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        char* end = nullptr;
        long last = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end || last < 1 || last > 255 ||
            (!segments->empty() && last <= segments->back())) {
            return false;
        }
        segments->push_back(static_cast<uint8_t>(last));
    }
    return !segments->empty();
}

// {0x02, 0xA1} gives "02a1".
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += (text.empty() ? "" : "; ") + line;
    }
    return text;
}

// The unique_ptr frees the whole tree on return, and child objects belong to root once added.
std::string JsonLine(const SimPacket& packet, size_t number) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(root.get(), "packet", static_cast<double>(number));
    cJSON_AddStringToObject(root.get(), "bytes", Hex(packet.raw).c_str());
    cJSON_AddStringToObject(root.get(), "words", Joined(DescribeInWords(packet)).c_str());
    cJSON_AddBoolToObject(root.get(), "checksumOk", packet.checksumOk);
    cJSON_AddNumberToObject(root.get(), "timeFactor", packet.timeFactor);
    // Nanosecond clocks pass 2^53, so they are written as integers; a double would round them.
    cJSON_AddRawToObject(root.get(), "receivedNs", std::to_string(packet.receivedMonotonicNs).c_str());
    cJSON_AddRawToObject(root.get(), "receivedRealtimeNs",
                         std::to_string(packet.receivedRealtimeNs).c_str());
    cJSON* commands = cJSON_AddArrayToObject(root.get(), "commands");
    for (const SimAction& action : packet.actions) {
        cJSON* command = cJSON_CreateObject();
        cJSON_AddStringToObject(command, "name", CommandName(action.command).c_str());
        cJSON_AddNumberToObject(command, "code", action.command);
        cJSON_AddNumberToObject(command, "delay", action.delay);
        cJSON_AddStringToObject(command, "data", Hex(action.data).c_str());
        cJSON_AddStringToObject(command, "words",
                                DescribeActionInWords(action, packet.timeFactor).c_str());
        cJSON_AddItemToArray(commands, command);
    }
    // cJSON_PrintUnformatted gives null when it cannot allocate, and then "{}" is used.
    char* text = cJSON_PrintUnformatted(root.get());
    std::string line = text ? text : "{}";
    cJSON_free(text);
    return line;
}

// Writes one whole line to standard output, waiting for room: only for the port line, which is
// the first line and always finds room. A reader that went away makes the write fail with EPIPE
// (SIGPIPE is ignored); the controller keeps serving its host all the same.
void PrintLine(const std::string& line) {
    std::string whole = line + "\n";
    const char* at = whole.data();
    size_t left = whole.size();
    while (left > 0) {
        ssize_t put = write(STDOUT_FILENO, at, left);
        // An interrupted write is retried; any other failure, or a zero-byte write, ends the line.
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        at += put;
        left -= static_cast<size_t>(put);
    }
}

// Points link at port. An existing symbolic link is replaced (atomically, through a temporary
// name beside it); any other file at that path is left alone and the link refused.
bool MakeLink(const std::string& link, const std::string& port, const char* programName) {
    struct stat existing {};
    // lstat looks at the path itself, so an existing link is seen as a link and never followed. A
    // missing path goes on to create the link.
    if (lstat(link.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        std::fprintf(stderr, "%s: cannot link %s: a file that is not a symbolic link is there\n",
                     programName, link.c_str());
        return false;
    }
    // The process id in the temporary name keeps two simulators linking the same path from
    // colliding, and rename then replaces the old link in one step.
    std::string temporary = link + ".tmp" + std::to_string(getpid());
    if (symlink(port.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot link %s: %s\n", programName, link.c_str(),
                     std::strerror(errno));
        // Removes the temporary link if symlink made it before rename failed.
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Removes the link only while it still points at this controller's port.
void RemoveLink(const std::string& link, const std::string& port) {
    char target[4096];
    // readlink does not terminate the text, so the comparison uses the returned length.
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == port) {
        unlink(link.c_str());
    }
}

// All three parsed options are checked before any setter runs, so a bad value leaves the
// controller untouched, and only the first problem is reported. Returns false after printing it.
bool Configure(const SimOptions& options, SimController& controller, const char* programName) {
    uint8_t major = 0;
    uint8_t minor = 0;
    std::vector<uint8_t> segments;
    const char* problem = nullptr;
    if (!options.firmware.empty() && !ParseFirmware(options.firmware, &major, &minor)) {
        problem = "--firmware: expected X.Y or two bytes, in hexadecimal (for example 22.05)";
    } else if (!options.segments.empty() && !ParseSegments(options.segments, &segments)) {
        problem = "--segments: expected rising last tactors 1-255, for example 4,8";
    } else if (!options.chunk.empty() &&
               (options.chunk.size() != 2 || options.chunk[0] < 1 || options.chunk[1] > 10000)) {
        problem = "--chunk: expected BYTES (1 or more) and MS (0-10000)";
    }
    if (problem) {
        std::fprintf(stderr, "%s: %s\n", programName, problem);
        return false;
    }
    if (!options.firmware.empty()) {
        controller.SetFirmware(major, minor);
    }
    if (!segments.empty()) {
        controller.SetSegments(segments);
    }
    if (!options.chunk.empty()) {
        controller.SetChunking(options.chunk[0], std::chrono::milliseconds(options.chunk[1]));
    }
    if (options.junk) {
        controller.SetJunkPrefix({0xFF, 0x00, 0x13});
    }
    // The refusals are queued before the error report, so with both options the error answers the
    // first command packet after the refused ones.
    controller.RefuseCommands(static_cast<size_t>(options.refuse),
                              static_cast<uint8_t>(options.refuseReason));
    if (options.errorEE) {
        controller.ControllerErrorForNextCommand();
    }
    // A negative value means the option was not given.
    if (options.silentAfter >= 0) {
        controller.SetSilentAfter(static_cast<size_t>(options.silentAfter));
    }
    if (options.hangUpAfter >= 0) {
        controller.HangUpAfter(static_cast<size_t>(options.hangUpAfter));
    }
    // Passed on every time; a negative value keeps plain acknowledgements.
    controller.SetBatteryLevel(options.battery);
    controller.SetSelfTestResult(options.selfTest);
    return true;
}

}  // namespace

// CLI::Range checks the numeric bounds here, while the formats of firmware, segments and chunk are
// checked later in Configure.
void AddSimOptions(CLI::App& app, SimOptions& options) {
    app.add_option("--firmware", options.firmware,
                   "firmware version to report, X.Y in hexadecimal as the kit prints it (22.05, "
                   "3.0), or the two bytes X Y (default 22.05)")
        ->expected(1, 2)
        ->type_name("X.Y");
    app.add_option("--segments", options.segments,
                   "last tactor of each segment, comma-separated (default 8: one segment 1-8)")
        ->type_name("LAST,...");
    app.add_option("--link", options.link,
                   "make PATH a symbolic link to the port (replacing an older link; removed on "
                   "exit), and list it in `vibroctl ports`")
        ->type_name("PATH");
    app.add_option("--refuse", options.refuse,
                   "refuse the first N command packets (packets that carry more than the firmware "
                   "and segment requests of a connect)")
        ->check(CLI::Range(0, 1000000))
        ->type_name("N");
    app.add_option("--refuse-reason", options.refuseReason,
                   "reason code of those refusals, 1-20 (default 14, action list full)")
        ->check(CLI::Range(0, 255))
        ->type_name("R");
    app.add_option("--silent-after", options.silentAfter,
                   "answer only the first N packets, then stay silent")
        ->check(CLI::Range(0L, 1000000000L))
        ->type_name("N");
    app.add_option("--hangup-after", options.hangUpAfter,
                   "hang up once N packets have been received (the port then fails)")
        ->check(CLI::Range(0L, 1000000000L))
        ->type_name("N");
    app.add_flag("--junk", options.junk, "send junk bytes (FF 00 13) before every reply");
    app.add_flag("--error-ee", options.errorEE,
                 "answer the first command packet with the controller's error report (0xEE)");
    app.add_option("--battery", options.battery,
                   "answer battery requests with this level, 0-255 (default: acknowledge only)")
        ->check(CLI::Range(0, 255))
        ->type_name("LEVEL");
    app.add_option("--self-test", options.selfTest,
                   "answer self tests: 0 passed, otherwise a fault list with this fault code "
                   "(default: acknowledge only)")
        ->check(CLI::Range(0, 255))
        ->type_name("CODE");
    app.add_option("--chunk", options.chunk,
                   "send replies in pieces of BYTES bytes with MS milliseconds between them")
        ->expected(2)
        ->type_name("BYTES MS");
    app.add_flag("--json", options.json, "one JSON object per packet received (see below)");
    app.add_flag("-q,--quiet", options.quiet,
                 "print only the port line, no line per packet received");
}

int RunSimProgram(const SimOptions& options, const char* programName) {
    // Block the stop signals before the worker starts, so that only sigwait below sees them;
    // a reader of standard output that goes away must not stop the controller.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a closed standard output fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    // Declared before the controller, whose worker calls the observer until it is destroyed.
    size_t received = 0;
    LineOutput output(STDOUT_FILENO);
    SimController controller;
    // errno still holds the pty failure, since the constructor returns right after openpty fails.
    if (!controller.Ok()) {
        std::fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", programName,
                     std::strerror(errno));
        return 1;
    }
    if (!Configure(options, controller, programName)) {
        return 2;
    }
    const std::string port = controller.PortName();
    if (!options.link.empty()) {
        if (!MakeLink(options.link, port, programName)) {
            return 1;
        }
        // A failed registration is not reported; the link still works, but it may not be listed.
        RegisterSim(options.link, port);
    }
    const bool json = options.json;
    if (!options.quiet) {
        // received is touched only on the worker thread, and packet numbers start at 1.
        controller.SetPacketObserver([&received, &output, json](const SimPacket& packet) {
            ++received;
            output.Write(json ? JsonLine(packet, received)
                              : "packet " + std::to_string(received) + ": " +
                                    Joined(DescribeInWords(packet)));
        });
    }
    // The observer is set before the port is printed, so no packet sent after the host reads this
    // line goes unreported.
    PrintLine(port);
    int caught = 0;
    sigwait(&stopSignals, &caught);
    // Later packets produce no lines, while the controller still answers them until it is
    // destroyed.
    controller.SetPacketObserver(nullptr);
    if (!options.link.empty()) {
        UnregisterSim();
        RemoveLink(options.link, port);
    }
    return 0;
}

// An exit code of 0 marks a help request, which CLI11 prints itself; any other parse error is
// printed with the program name and returns 2.
int ExitForParseError(const CLI::App& app, const CLI::ParseError& error, const char* programName) {
    if (error.get_exit_code() == 0) {
        return app.exit(error);
    }
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", programName,
                 error.what());
    return 2;
}

}  // namespace drovo_sim
