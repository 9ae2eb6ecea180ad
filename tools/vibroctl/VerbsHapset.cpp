// play and draw: a stored Hapset placed onto a controller, on the wire or as a picture.
#include <CLI/CLI.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "HapsetStore.h"
#include "Kit.h"
#include "RecordingDrawing.h"
#include "SimController.h"
#include "Timeline.h"
#include "Verbs.h"
#include "Vibrolink.h"

namespace vibroctl {
namespace {

// "4,8" (the last tactor of each segment) as segments (1-4, 5-8).
std::vector<std::pair<int, int>> ParseSegments(const std::string& text) {
    std::vector<std::pair<int, int>> segments;
    std::stringstream list(text);
    std::string item;
    // Each segment starts one past the previous segment's last tactor, so "4,8" gives (1,4) then
    // (5,8).
    int first = 1;
    while (std::getline(list, item, ',')) {
        char* end = nullptr;
        // strtol stops at the first non-digit, so "4x" leaves end on 'x' and "abc" leaves it at
        // the start; both fail the *end test below.
        long last = std::strtol(item.c_str(), &end, 10);
        // An empty item such as the middle of "4,,8" is rejected. So is a last tactor that does
        // not rise: after "8", first is 9, so "8,4" fails on 4 < 9, and "4,4" fails on 4 < 5.
        if (item.empty() || *end || last < first || last > 64)
            BadUsage("--segments: expected rising last tactors up to 64, such as 4,8, not \"" +
                     text + "\"");
        segments.emplace_back(first, static_cast<int>(last));
        first = static_cast<int>(last) + 1;
    }
    // Empty text yields no item from getline, so it ends here rather than giving an empty layout.
    if (segments.empty())
        BadUsage("--segments: none given");
    return segments;
}

// Joins the ranges as "1-4, 5-8". An empty list gives an empty string.
std::string SegmentsWords(const std::vector<std::pair<int, int>>& segments) {
    std::string text;
    for (const auto& segment : segments)
        text += (text.empty() ? "" : ", ") + std::to_string(segment.first) + "-" +
                std::to_string(segment.second);
    return text;
}

// The index of the Hapset in the device library's loaded list, after loading the database.
int32_t LoadForPlay(const std::string& database, const std::string& name) {
    // Loads the whole database into the kit, then scans the kit's loaded list by name. The first
    // name that matches wins, and null names are skipped.
    if (LoadHapsetDatabase(database.c_str()) < 0)
        throw Failure(LastKitError("cannot load the database " + database));
    for (int32_t i = 0; i < GetLoadedHapsetSize(); ++i) {
        const char* loaded = GetHapsetName(i);
        if (loaded && name == loaded)
            return i;
    }
    throw Failure("the kit did not load \"" + name + "\" from " + database);
}

// ---- play ----------------------------------------------------------------------------------

// Why a play failed. When the kit found that the Hapset does not fit, the reason is said in
// terms of the layouts: a segment the controller does not have, or both segment lists.
std::string PlayFailure(const HapsetModel& hapset, int segment, const std::vector<int>& lastTactors,
                        const std::string& what) {
    // A layout message is given only when the kit reported a bad segment and the controller
    // reported its segments. Any other failure keeps the kit's own error text.
    if (GetLastDrovoError() != DROVO_BAD_SEGMENT || lastTactors.empty())
        return LastKitError(what);
    std::vector<std::pair<int, int>> controller;
    for (int last : lastTactors)
        controller.emplace_back(controller.empty() ? 1 : controller.back().second + 1, last);
    const std::string layout = SegmentsWords(controller);
    // For example, --segment 3 on a two-segment controller names "1-4, 5-8" and suggests
    // "--segment 1 to 2". With no --segment the value is -1, so that case always falls through to
    // the message that lists both layouts.
    if (segment > static_cast<int>(controller.size()))
        return what + ": the controller has no segment " + std::to_string(segment) + "; its " +
               std::to_string(controller.size()) + " segments are " + layout + " (--segment 1 to " +
               std::to_string(controller.size()) + ")";
    return LastKitError(what) + "; the Hapset's segments are " +
           (hapset.segments.empty() ? "none" : SegmentsWords(hapset.segments)) +
           ", the controller's " + layout;
}

// segment stays -1 unless --segment is given, which picks PlayHapset over PlayHapsetToSegment. The
// three scales default to 1, meaning unchanged. segments is the raw --segments text.
struct PlayOptions {
    std::vector<std::string> positionals;  // PORT DB NAME, or DB NAME with --dry-run
    int tactor = 1;
    int segment = -1;
    float gain = 1.0f;
    float time = 1.0f;
    float freq = 1.0f;
    bool asStored = false;
    bool dryRun = false;
    std::string segments;
};

void RunPlay(const Context& context, const PlayOptions& options) {
    // CLI accepts two or three positionals, and the exact count is decided here by --dry-run.
    const size_t wanted = options.dryRun ? 2 : 3;
    if (options.positionals.size() != wanted)
        BadUsage(options.dryRun ? "play --dry-run takes DB NAME (no port)"
                                : "play takes PORT DB NAME (or --dry-run DB NAME)");
    // With --dry-run the database and name are at 0 and 1. Otherwise they are at 1 and 2, and the
    // port is at 0.
    const std::string& database = options.positionals[wanted - 2];
    const std::string& name = options.positionals[wanted - 1];
    if (!options.dryRun && !options.segments.empty())
        BadUsage("--segments is for --dry-run; a controller reports its own");
    const std::vector<std::pair<int, int>> layoutAsked =
        options.segments.empty() ? std::vector<std::pair<int, int>>{} : ParseSegments(options.segments);
    // The Hapset is read from the store first. Its stored name, not the text the user gave (which
    // may be an id), is what the kit is searched for below.
    HapsetModel hapset = HapsetStore(database).Find(name);

    // A dry run plays onto a simulated controller inside this process, laid out as --segments
    // says or as the Hapset was written, and prints what reached it.
    std::unique_ptr<drovo_sim::SimController> simulated;
    std::string port = options.dryRun ? "" : options.positionals[0];
    if (options.dryRun) {
        // --segments wins over the layout the Hapset was written for.
        const std::vector<std::pair<int, int>>& layout =
            layoutAsked.empty() ? hapset.segments : layoutAsked;
        std::vector<uint8_t> lastTactors;
        for (const auto& segment : layout)
            lastTactors.push_back(static_cast<uint8_t>(segment.second));
        // simulated is declared before connection, so it is destroyed after it, and the
        // pseudo-terminal outlives the connection that uses it.
        simulated = std::make_unique<drovo_sim::SimController>();
        if (!simulated->Ok())
            throw Failure("cannot open a pseudo-terminal for the dry run");
        // With no layout from either source, the simulated controller gets one segment ending at
        // tactor 8.
        simulated->SetSegments(lastTactors.empty() ? std::vector<uint8_t>{8} : lastTactors);
        // The dry run connects to the simulator's pseudo-terminal as if it were a real port.
        port = simulated->PortName();
    }
    Kit kit(context);
    Connection connection(port);
    int32_t index = LoadForPlay(database, hapset.name);
    const bool json = context.json;
    const bool dryRun = options.dryRun;
    // In text mode every packet is printed as it passes, except that a dry run shows only what was
    // sent. With --json nothing is printed live, and the traffic goes into the JSON instead.
    connection.Watch([json, dryRun](const Traffic& traffic) {
        if (!json && (traffic.sent || !dryRun))
            Say("%s", TrafficLine(traffic).c_str());
    });
    // --as-stored ignores --tactor and asks the kit not to remap.
    const int32_t tactor = options.asStored ? NO_REMAP : options.tactor;
    // The error is cleared so that, after a play that returns 0, a nonzero last error can only
    // mean actions were left out.
    SetLastDrovoError(0);
    int32_t played =
        options.segment < 0
            ? PlayHapset(connection.Id(), index, tactor, options.gain, options.freq, 1.0f, options.time)
            : PlayHapsetToSegment(connection.Id(), index, tactor, options.segment, options.gain,
                                  options.freq, 1.0f, options.time);
    // A nonzero result aborts before any waiting. PlayFailure reads the kit's error, so nothing
    // may touch it in between.
    if (played != 0)
        throw Failure(PlayFailure(hapset, options.segment, connection.Segments(),
                                  "cannot play \"" + hapset.name + "\" on " +
                                      (dryRun ? "the dry run's controller" : port)));
    const bool leftOut = GetLastDrovoError() != 0;
    if (leftOut)
        Note(context, "%s", LastKitError("some actions of \"" + hapset.name + "\" were left out").c_str());
    // Actions the kit left out never reach the wire; then the wait is for the last answer only.
    bool finished = connection.WaitIdle(leftOut ? 0 : PlayedActionCount(hapset), 5000);
    std::vector<Traffic> recorded = connection.Recorded();
    // Recorded traffic is filtered the same way as live printing. segment is -1 when no --segment
    // was given, and port is empty for a dry run.
    if (json) {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "port", dryRun ? "" : port.c_str());
        cJSON_AddBoolToObject(root.get(), "dryRun", dryRun);
        cJSON_AddStringToObject(root.get(), "hapset", hapset.name.c_str());
        cJSON_AddStringToObject(root.get(), "id", hapset.id.c_str());
        cJSON* placement = cJSON_AddObjectToObject(root.get(), "placement");
        cJSON_AddNumberToObject(placement, "tactor", tactor);
        cJSON_AddNumberToObject(placement, "segment", options.segment);
        cJSON_AddNumberToObject(placement, "gainScale", options.gain);
        cJSON_AddNumberToObject(placement, "timeScale", options.time);
        cJSON_AddNumberToObject(placement, "freqScale", options.freq);
        cJSON* traffic = cJSON_AddArrayToObject(root.get(), "traffic");
        for (const Traffic& t : recorded) {
            if (t.sent || !dryRun)
                cJSON_AddItemToArray(traffic, TrafficJson(t).release());
        }
        cJSON_AddBoolToObject(root.get(), "finished", finished);
        PrintJson(root.get());
    }
    // This check comes after the JSON is printed, so a timed-out play still reports what it saw.
    if (!finished)
        throw Failure("the controller did not take all of \"" + hapset.name + "\" within 5 s");
}

// ---- draw ----------------------------------------------------------------------------------

struct DrawOptions {
    // tactorGiven is set by the option's callback, so a recording can reject --tactor even when it
    // was given its default value of 1.
    std::vector<std::string> positionals;  // DB NAME, or RECORDING
    std::string database;
    std::string name;
    std::string output;
    int tactors = 0;
    std::string segments;
    int tactor = 1;
    bool tactorGiven = false;
};

// Places the Hapset onto a planned controller of these segments, starting at tactor, the way
// a play would, and answers its actions' new locations.
void PlaceOnto(HapsetModel& hapset, const DrawOptions& options,
               const std::vector<std::pair<int, int>>& segments, const Context& context) {
    // The returned index is not needed. The load makes the kit know the Hapset and throws if it
    // does not.
    Kit kit(context);
    LoadForPlay(options.database, hapset.name);
    std::string text;
    // Each segment becomes two chars, its first and last tactor: (1,4),(5,8) gives the codes
    // 1,4,5,8.
    for (const auto& segment : segments) {
        text += static_cast<char>(segment.first);
        text += static_cast<char>(segment.second);
    }
    int32_t device = AddFalseConnectedDevice(0, text.c_str(), 0);
    if (device < 0)
        throw Failure(LastKitError("cannot plan a controller of segments " + SegmentsWords(segments)));
    int32_t actions = 0, segmentCount = 0, data = 0, locations = 0;
    // The kit is asked for the counts first, so the buffers below are sized to what RemapHapset
    // fills.
    if (GetHapsetSizes(hapset.name.c_str(), &actions, &segmentCount, &data, &locations) != 0)
        throw Failure(LastKitError("cannot size \"" + hapset.name + "\""));
    // The buffers hold 3 header values, 2 per segment, 4 per action and one per location.
    std::vector<int32_t> header(3), segmentArray(2 * segmentCount), actionHeaders(4 * actions),
        locationArray(locations);
    std::vector<double> dataArray(data);
    char id[HAPSET_ID_LENGTH + 1] = {};
    if (RemapHapset(device, hapset.name.c_str(), id, header.data(), segmentArray.data(),
                    actionHeaders.data(), dataArray.data(), locationArray.data(),
                    options.tactor) != 0)
        throw Failure(LastKitError("\"" + hapset.name + "\" does not fit segments " +
                                   SegmentsWords(segments) + " from tactor " +
                                   std::to_string(options.tactor)));
    // The remapped locations are copied back in order: action by action, then location by location
    // within each action. If the kit returned fewer locations, the rest keep their stored values.
    size_t at = 0;
    for (HapsetAction& action : hapset.actions) {
        for (int& location : action.locations)
            location = at < locationArray.size() ? locationArray[at++] : location;
    }
}

void WriteDrawing(const Context& context, const std::string& svg, const std::string& output,
                  const std::string& what) {
    // "-" writes the SVG to standard output and prints no note, so that stdout carries only the
    // picture.
    if (output == "-") {
        std::fwrite(svg.data(), 1, svg.size(), stdout);
        return;
    }
    std::ofstream file(output);
    file << svg;
    // A file that could not be opened or written fails the flush, and so reports here.
    if (!file.flush())
        throw Failure("cannot write " + output);
    Note(context, "drew %s into %s", what.c_str(), output.c_str());
}

// A recording drawn: what went out on the wire over time, with the controller's answers.
void RunDrawRecording(const Context& context, const DrawOptions& options, const std::string& path) {
    // A recording is drawn as it went out, so placement options have no meaning for it.
    if (!options.segments.empty() || options.tactorGiven)
        BadUsage("--segments and --tactor place a Hapset; a recording is drawn as it went out");
    RecordingFacts facts;
    std::vector<RecordedPacket> packets = ReadRecordedPackets(path, &facts);
    // The picture is titled with the file name only. Without any '/', npos + 1 wraps to 0 and the
    // whole path is used.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    RecordingDrawing drawing = DrawingOfRecording(packets, facts, "recording " + name);
    // --tactors overrides whatever row count the recording's drawing chose.
    drawing.layout.tactors = options.tactors;
    WriteDrawing(context, DrawTimeline(drawing.model, drawing.layout), options.output,
                 "the recording " + path);
    // The JSON summary is skipped when the SVG itself goes to standard output.
    if (context.json && options.output != "-") {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "output", options.output.c_str());
        cJSON_AddStringToObject(root.get(), "recording", path.c_str());
        cJSON_AddNumberToObject(root.get(), "packets", static_cast<double>(packets.size()));
        cJSON_AddNumberToObject(root.get(), "pulses", static_cast<double>(drawing.pulses));
        cJSON_AddNumberToObject(root.get(), "acknowledged", static_cast<double>(drawing.acknowledged));
        cJSON_AddNumberToObject(root.get(), "refused", static_cast<double>(drawing.refused));
        cJSON_AddNumberToObject(root.get(), "unanswered", static_cast<double>(drawing.unanswered));
        PrintJson(root.get());
    }
}

void RunDraw(const Context& context, DrawOptions& options) {
    // A single positional must be a recording, which is recognised by its content rather than by
    // its name.
    if (options.positionals.size() == 1) {
        if (!IsRecordingFile(options.positionals[0]))
            BadUsage("draw takes DB NAME, or one RECORDING (JSON lines as `vibroctl record` "
                     "writes them); " + options.positionals[0] + " is no recording");
        RunDrawRecording(context, options, options.positionals[0]);
        return;
    }
    // Otherwise CLI allows exactly two positionals here: a database and a name.
    options.database = options.positionals[0];
    options.name = options.positionals[1];
    TimelineLayout layout;
    layout.tactors = options.tactors;
    if (!options.segments.empty())
        layout.segments = ParseSegments(options.segments);
    HapsetModel hapset = HapsetStore(options.database).Find(options.name);
    // Only with --segments are the Hapset's locations rewritten to controller tactors before
    // drawing. Without it, the stored locations are drawn.
    if (!layout.segments.empty()) {
        PlaceOnto(hapset, options, layout.segments, context);
        layout.subtitle = "placed from tactor " + std::to_string(options.tactor) +
                          " onto segments " + SegmentsWords(layout.segments);
    }
    WriteDrawing(context, DrawTimeline(hapset, layout), options.output, "\"" + hapset.name + "\"");
    if (context.json && options.output != "-") {
        // Only positive locations of pulse actions count: a pulse at {3,0,5} adds 2.
        size_t pulses = 0;
        for (const HapsetAction& action : hapset.actions) {
            if (action.type == kPulseAction)
                for (int location : action.locations)
                    pulses += location > 0;
        }
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "output", options.output.c_str());
        cJSON_AddStringToObject(root.get(), "hapset", hapset.name.c_str());
        cJSON_AddNumberToObject(root.get(), "pulses", static_cast<double>(pulses));
        PrintJson(root.get());
    }
}

}  // namespace

void AddHapsetVerbs(CLI::App& app, Context& context) {
    // The options are static because the callbacks fill and read them after this function returns.
    // context is captured by reference and must outlive the parse.
    static PlayOptions play;
    CLI::App* verb = app.add_subcommand(
        "play", "play a stored Hapset on a controller, placed and scaled; --dry-run shows the "
                "packets without one");
    // CLI allows two or three values, and RunPlay checks which count fits --dry-run.
    verb->add_option("PORT_DB_NAME", play.positionals,
                     "PORT DB NAME: the controller's port, the database, the Hapset's name or id "
                     "(with --dry-run: DB NAME)")
        ->expected(2, 3)
        ->required();
    SetUsage(*verb, {"vibroctl play [OPTIONS] PORT DB NAME",
                     "vibroctl play --dry-run [OPTIONS] DB NAME"});
    verb->add_option("--tactor", play.tactor,
                     "controller tactor where the Hapset's tactor 1 lands (with --segment: the "
                     "position inside that segment); default 1")
        ->check(CLI::Range(1, 64));
    // Values must be 1 to 64, so the default of -1 survives only when --segment is absent.
    verb->add_option("--segment", play.segment, "play onto this segment of the controller")
        ->check(CLI::Range(1, 64));
    verb->add_flag("--as-stored", play.asStored,
                   "play on the tactors the Hapset names, without placement or mapping check");
    verb->add_option("--gain", play.gain, "scale every gain by X (results kept within 1-255)")
        ->check(CLI::Range(0.0, 100.0))
        ->type_name("X");
    verb->add_option("--time", play.time, "scale every time by X (2 plays half as fast)")
        ->check(CLI::Range(0.0, 100.0))
        ->type_name("X");
    verb->add_option("--freq", play.freq, "scale every frequency by X (kept within 300-3500 Hz)")
        ->check(CLI::Range(0.0, 100.0))
        ->type_name("X");
    verb->add_flag("--dry-run", play.dryRun,
                   "play onto a simulated controller inside vibroctl and print the packets");
    verb->add_option("--segments", play.segments,
                     "with --dry-run: the controller's segments as last tactors, such as 4,8 "
                     "(default: the Hapset's own)")
        ->type_name("LAST,...");
    AddJsonFlag(*verb, context);
    // The callback runs after all options are parsed, so RunPlay sees the final values.
    verb->callback([&context] { RunPlay(context, play); });

    static DrawOptions draw;
    verb = app.add_subcommand(
        "draw", "draw a stored Hapset, or a recording of what went out on the wire, as a timeline "
                "picture (standalone SVG): a row per tactor, a bar per pulse shaded by gain, "
                "ramps as gradients; a recording adds when each packet was written and when it "
                "was acknowledged or refused");
    verb->add_option("DB_NAME", draw.positionals,
                     "DB NAME: the database file and the Hapset's name or id; or RECORDING: a "
                     "recording's JSON lines (`vibroctl record`, --record), told by its content")
        ->expected(1, 2)
        ->required();
    SetUsage(*verb, {"vibroctl draw [OPTIONS] DB NAME -o FILE.svg",
                     "vibroctl draw [OPTIONS] RECORDING -o FILE.svg"});
    verb->add_option("-o,--output", draw.output, "the SVG file to write (- for standard output)")
        ->required()
        ->type_name("FILE.svg");
    verb->add_option("--tactors", draw.tactors, "draw at least N tactor rows")
        ->check(CLI::Range(1, 255))
        ->type_name("N");
    verb->add_option("--segments", draw.segments,
                     "place the Hapset onto a controller with these segments (last tactors, "
                     "such as 4,8) as a play would, and band the rows by segment")
        ->type_name("LAST,...");
    verb->add_option("--tactor", draw.tactor,
                     "with --segments: the controller tactor where the Hapset's tactor 1 lands")
        ->check(CLI::Range(1, 64))
        ->each([](const std::string&) { draw.tactorGiven = true; });
    AddJsonFlag(*verb, context);
    // draw is passed as non-const because RunDraw fills in the database and name from the
    // positionals.
    verb->callback([&context] { RunDraw(context, draw); });
}

}  // namespace vibroctl
