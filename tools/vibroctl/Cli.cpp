/*
 * Holds the helpers every vibroctl verb uses for output and errors. Kit console lines, progress
 * notes and result lines all take one process-wide lock, so a line printed from a device thread
 * never splices into one printed by the main thread. Failures travel as the Failure exception
 * carrying an exit status. JSON documents are owned by Json handles that free them with
 * cJSON_Delete. Verb help can swap its usage line for fixed text through a custom CLI11 formatter.
 */
#include "Cli.h"

#include <CLI/CLI.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "Vibrolink.h"

namespace vibroctl {
namespace {

// Device threads print replies while the main thread prints its own lines.
std::mutex g_printLock;

// The kit's log callback, which device threads may call while the main thread prints, so it writes
// under g_printLock. A line from no device (deviceId < 0) that already starts with "[<library>]"
// is printed unchanged. A device line gets "[<library> <id>] " in front, and any other line gets
// "[<library>] ". A trailing newline is added only if the line lacks one, so every call ends
// exactly one line.
void KitLineToStandardError(const char* line, const char* library, int32_t deviceId, void*) {
    std::lock_guard<std::mutex> hold(g_printLock);
    // Some libraries name themselves at the start of their lines already.
    const std::string tag = std::string("[") + library + "]";
    if (deviceId < 0 && std::strncmp(line, tag.c_str(), tag.size()) == 0)
        std::fprintf(stderr, "%s", line);
    else if (deviceId >= 0)
        std::fprintf(stderr, "[%s %d] %s", library, deviceId, line);
    else
        std::fprintf(stderr, "[%s] %s", library, line);
    // An empty line also gets a newline, so the call still produces one line instead of nothing.
    size_t length = std::char_traits<char>::length(line);
    if (length == 0 || line[length - 1] != '\n')
        std::fputc('\n', stderr);
}

}  // namespace

// Throws rather than returns, which is why the header marks it noreturn. The exit status comes
// from the Failure, not from the message.
void BadUsage(const std::string& what) {
    throw Failure(what, kExitUsage);
}

std::string KitError(const std::string& what, int32_t code) {
    return what + ": " + GetDrovoErrorText(code) + " (" + GetDrovoErrorName(code) + " " +
           std::to_string(code) + ")";
}

// Reads the kit's last error at the moment of the call, so it must run before any further kit call
// can overwrite that error.
std::string LastKitError(const std::string& what) {
    return KitError(what, GetLastDrovoError());
}

// --trace only counts when --quiet is absent. Any other combination, including neither switch,
// silences the kit entirely.
void RouteKitLines(const Context& context) {
    if (context.trace && !context.quiet)
        SetDrovoLogHandler(KitLineToStandardError, nullptr);
    else
        SetDrovoLogOutput(DROVO_LOG_SILENT);
}

// Writes nothing at all under --quiet, and appends the newline itself, so format strings carry
// none.
void Note(const Context& context, const char* format, ...) {
    if (context.quiet)
        return;
    std::lock_guard<std::mutex> hold(g_printLock);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Flushes after every line so a script reading the pipe sees each result line as soon as it is
// printed.
void Say(const char* format, ...) {
    std::lock_guard<std::mutex> hold(g_printLock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Json NewJsonObject() {
    return Json(cJSON_CreateObject(), cJSON_Delete);
}

Json NewJsonArray() {
    return Json(cJSON_CreateArray(), cJSON_Delete);
}

namespace {

// The cJSON printers return heap text that must go back through cJSON_free. A null return is
// turned into a Failure, and the document itself stays owned by the caller.
void PrintJsonWith(const cJSON* document, char* (*printer)(const cJSON*)) {
    char* text = printer(document);
    if (!text)
        throw Failure("out of memory while printing JSON");
    Say("%s", text);
    cJSON_free(text);
}

}  // namespace

void PrintJson(const cJSON* document) {
    PrintJsonWith(document, cJSON_Print);
}

void PrintJsonLine(const cJSON* document) {
    PrintJsonWith(document, cJSON_PrintUnformatted);
}

// Two digits per byte, high nibble first: the bytes 0x0A 0xFF give "0aff". An empty input gives an
// empty string.
std::string Hex(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

void AddJsonFlag(CLI::App& verb, Context& context) {
    verb.add_flag("--json", context.json, "print the result as JSON (stable keys, for scripts)");
}

namespace {

// Ignores both the app and the name CLI11 passes in and always prints the lines it was built with.
// The first line gets "Usage: " and each later line gets seven spaces, so the forms line up: {"a",
// "b"} becomes "Usage: a\n       b\n".
class FixedUsage : public CLI::Formatter {
  public:
    explicit FixedUsage(std::vector<std::string> lines) : m_lines(std::move(lines)) {}

    std::string make_usage(const CLI::App*, std::string) const override {
        std::string usage;
        for (const std::string& line : m_lines)
            usage += (usage.empty() ? "Usage: " : "       ") + line + "\n";
        return usage;
    }

  private:
    std::vector<std::string> m_lines;
};

}  // namespace

// The verb takes shared ownership of the formatter, so lines live as long as the verb does.
void SetUsage(CLI::App& verb, std::vector<std::string> lines) {
    verb.formatter(std::make_shared<FixedUsage>(std::move(lines)));
}

}  // namespace vibroctl
