// vibroctl: the tactor kit's command-line tool.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "Demo.h"
#include "Kit.h"
#include "SimProgram.h"
#include "Verbs.h"
#include "Vibrolink.h"

#ifndef VIBROCTL_SAMPLES_DIR
// Default folder for the demo verb's sample Hapsets when the build does not define one; it also
// becomes the default of the demo's SAMPLES_DIR argument.
#define VIBROCTL_SAMPLES_DIR "samples"
#endif
#ifndef VIBROCTL_VERSION
#define VIBROCTL_VERSION "unknown"
#endif

namespace {

const char* const kFooter =
    "Exit status: 0 success, 1 a failed operation (the error line names the cause), 2 bad usage.\n"
    "Every verb takes --help. The kit's own console lines are hidden; --trace shows them on\n"
    "standard error, --quiet hides vibroctl's progress notes as well.\n"
    "Start with `vibroctl demo`, or `vibroctl sim --link /tmp/tactor &` and then\n"
    "`vibroctl info /tmp/tactor`.";

// CLI11 reports a word that names no verb as a missing verb. Answers "unknown verb ..." with
// the verbs that exist, when that is what happened, and "" otherwise.
std::string UnknownVerb(const CLI::App& app) {
    // Follows the chain of parsed verbs (get_subcommands() without a filter answers only the ones
    // that were given) down to the deepest verb selected.
    const CLI::App* level = &app;
    while (!level->get_subcommands().empty())
        level = level->get_subcommands().front();
    // Only a level that demands a verb can have failed for lack of one; any other parse error is
    // left to the generic handling.
    if (level->get_require_subcommand_min() == 0)
        return "";
    std::string word;
    // remaining(true) also gathers what the verbs left over, so the first word not starting with
    // '-' is the word that matched no verb.
    for (const std::string& remaining : app.remaining(true)) {
        if (!remaining.empty() && remaining[0] != '-') {
            word = remaining;
            break;
        }
    }
    if (word.empty())
        return "";
    std::string verbs;
    // A filter that accepts every verb lists all registered verbs, not only the parsed ones.
    for (const CLI::App* verb : level->get_subcommands([](const CLI::App*) { return true; }))
        verbs += (verbs.empty() ? "" : ", ") + verb->get_name();
    // At the top level the message reads "unknown verb \"x\" (the verbs: a, b)"; under a verb
    // named v it reads "unknown v verb \"x\" (the v verbs: ...)".
    const std::string prefix = level == &app ? "" : level->get_name() + " ";
    return "unknown " + prefix + "verb \"" + word + "\" (the " + prefix + "verbs: " + verbs + ")";
}

}  // namespace

int main(int argc, char** argv) {
    vibroctl::Context context;
    CLI::App app{"vibroctl: find, test and drive tactor controllers, and keep, play and draw "
                 "Hapsets (tactile patterns)."};
    app.name("vibroctl");
    app.footer(kFooter);
    app.require_subcommand(1);
    // Lets the top-level switches (--quiet, --trace, --record) be written after the verb as well
    // as before it.
    app.fallthrough();
    app.set_version_flag("--version",
                         std::string("vibroctl ") + VIBROCTL_VERSION + " (tactor kit library " +
                             GetVersionNumber() + ")");
    app.add_flag("-q,--quiet", context.quiet,
                 "hide the kit's console lines and vibroctl's progress notes");
    app.add_flag("--trace", context.trace,
                 "show the kit's console lines on standard error, with library and device");

    // Before any verb runs, so that the kit's lines of every verb (the database verbs' too, which
    // never initialise the kit) go where the switches say and never into a verb's output.
    std::string recordFile;
    app.add_option("--record", recordFile,
                   "record the controller's traffic of the verb (every packet out and in, with "
                   "both clocks, decoded) into FILE as JSON lines")
        ->type_name("FILE");
    app.parse_complete_callback([&context, &recordFile] {
        vibroctl::RouteKitLines(context);
        vibroctl::RecordConnectionsInto(recordFile);
    });

    vibroctl::AddDeviceVerbs(app, context);

    // Static because the verb callbacks are captureless lambdas, which can reach only objects with
    // static storage.
    static drovo_sim::SimOptions sim;
    CLI::App* verb = app.add_subcommand(
        "sim", "run a simulated controller in the foreground: prints its port on the first line, "
               "then each packet it receives in plain words, until Ctrl-C");
    verb->footer(drovo_sim::kSimJsonHelp);
    drovo_sim::AddSimOptions(*verb, sim);
    // Shared by the sim and demo callbacks and returned by main; it stays 0 for verbs whose
    // callbacks never set it.
    static int status = 0;
    verb->callback([] { status = drovo_sim::RunSimProgram(sim, "vibroctl sim"); });

    vibroctl::AddDatabaseVerbs(app, context);
    vibroctl::AddHapsetVerbs(app, context);

    static std::string samples = VIBROCTL_SAMPLES_DIR;
    verb = app.add_subcommand(
        "demo", "a whole session with a simulated controller through the kit: connect, commands, "
                "a Hapset database, plays (needs no hardware)");
    verb->add_option("SAMPLES_DIR", samples, "folder of sample Hapsets (JSON files)")
        ->capture_default_str();
    verb->callback([] { status = RunDemo(samples); });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const std::string unknown = UnknownVerb(app);
        // --help and --version also arrive as parse errors, but with exit code 0, so they never
        // take this path.
        if (error.get_exit_code() != 0 && !unknown.empty()) {
            std::fprintf(stderr, "vibroctl: %s\nRun with --help for more information.\n",
                         unknown.c_str());
            return vibroctl::kExitUsage;
        }
        return drovo_sim::ExitForParseError(app, error, "vibroctl");
    } catch (const vibroctl::Failure& failure) {
        // Flushes what the verb already printed, so that the error line on standard error follows
        // it.
        std::fflush(stdout);
        std::fprintf(stderr, "vibroctl: %s\n", failure.what());
        return failure.Status();
    }
    return status;
}
