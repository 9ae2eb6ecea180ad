// The simulated controller as a program: prints the port to connect to on its first line, then
// one line per packet the host sends, until it receives SIGINT or SIGTERM. `vibroctl sim` is the
// same program under the kit's command-line tool.
#include <CLI/CLI.hpp>

#include "SimProgram.h"

int main(int argc, char** argv) {
    drovo_sim::SimOptions options;
    CLI::App app{
        "A simulated tactor controller on a pseudo-terminal. The first line of standard output is "
        "the port to connect to; each further line is one packet the host sent, in plain words."};
    app.name("simcontroller");
    app.footer(drovo_sim::kSimJsonHelp);
    drovo_sim::AddSimOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return drovo_sim::ExitForParseError(app, error, "simcontroller");
    }
    return drovo_sim::RunSimProgram(options, "simcontroller");
}
