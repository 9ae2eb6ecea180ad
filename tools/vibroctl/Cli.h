// What every verb of vibroctl shares: the global switches, failures with their exit status,
// printing (plain lines, one JSON document, notes on standard error) and the kit's error texts.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vibroctl {

// Exit statuses: 0 success, 1 a failed operation, 2 bad usage.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The switches every verb takes.
struct Context {
    bool quiet = false;  // the kit's console lines and vibroctl's progress notes are silenced
    bool trace = false;  // the kit's console lines go to standard error, with library and device
    bool json = false;   // the verb prints one JSON document (monitor and sim: one per line)
};

// A failed operation: main prints "vibroctl: <what>" and exits with status.
class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& what, int status = kExitFailed)
        : std::runtime_error(what), m_status(status) {}
    int Status() const { return m_status; }

  private:
    int m_status;
};

// A value outside what a verb takes, found after parsing: exits with status 2.
[[noreturn]] void BadUsage(const std::string& what);

// "<what>: <the kit's text for code> (<code name> <code>)", for a failed kit call.
std::string KitError(const std::string& what, int32_t code);
// The same for the kit's current last error.
std::string LastKitError(const std::string& what);

// The kit's console lines as the switches ask: silenced by default and with --quiet (a verb
// prints what matters in plain words), on standard error with --trace.
void RouteKitLines(const Context& context);

// A progress or information line on standard error, unless --quiet.
void Note(const Context& context, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line of output on standard output, written whole even while device threads print.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
Json NewJsonObject();
Json NewJsonArray();
// Prints document as formatted JSON on standard output.
void PrintJson(const cJSON* document);
// Prints document as one line (for streams of documents).
void PrintJsonLine(const cJSON* document);

// Lower-case hexadecimal without spaces.
std::string Hex(const uint8_t* bytes, size_t count);

// Registers the --json switch on a verb.
void AddJsonFlag(CLI::App& verb, Context& context);

// Replaces the usage line of verb's help, for a verb whose positionals change with its options
// (CLI11 would spell them as one option, such as "PORT_DB_NAME(2x)"). Each element of lines is
// one form, such as "vibroctl play [OPTIONS] PORT DB NAME".
void SetUsage(CLI::App& verb, std::vector<std::string> lines);

}  // namespace vibroctl
