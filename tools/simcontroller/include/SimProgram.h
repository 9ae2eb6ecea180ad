// The simulated controller as a foreground program, shared by `simcontroller` and `vibroctl sim`.
//
// The program opens a simulated controller, prints its port name as the first line of standard
// output (flushed at once, so `port=$(simcontroller | head -1)` works), optionally points a
// symbolic link at it, then reports every packet the host sends until SIGINT or SIGTERM. A
// closed standard output (the reader went away) does not end it, and a full one (a pipe nobody
// reads) never holds it up: packet lines that find no room are dropped (see LineOutput.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace drovo_sim {

struct SimOptions {
    std::vector<std::string> firmware;  // "X.Y", or the two bytes "X" "Y"; hexadecimal
    std::string segments;               // last tactor of each segment: "4,8"
    std::vector<unsigned> chunk;        // bytes per piece and milliseconds between pieces
    std::string link;                   // symbolic link to make to the port
    int refuse = 0;                     // command packets to refuse
    int refuseReason = 14;
    long silentAfter = -1;  // packets answered before falling silent; -1: never silent
    long hangUpAfter = -1;  // packets received before hanging up; -1: never
    bool junk = false;
    bool errorEE = false;
    int battery = -1;
    int selfTest = -1;
    bool json = false;
    bool quiet = false;  // the port line only
};

// The keys of one --json line, as documented in the help text.
extern const char* const kSimJsonHelp;

// Adds the simulator's options to app (the `simcontroller` program or the `sim` verb).
void AddSimOptions(CLI::App& app, SimOptions& options);

// Runs the simulated controller until SIGINT or SIGTERM. Answers the exit status: 0 after a
// stop signal, 1 when the controller or the link cannot be set up, 2 for option values that
// are out of range. programName prefixes the error lines on standard error.
int RunSimProgram(const SimOptions& options, const char* programName);

// What a command-line program does with a parse error: --help and --version print to standard
// output and answer 0; anything else prints one line naming the problem to standard error and
// answers 2 (bad usage).
int ExitForParseError(const CLI::App& app, const CLI::ParseError& error, const char* programName);

}  // namespace drovo_sim
