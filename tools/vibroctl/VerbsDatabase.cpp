// db create|import|export|list|show|delete: a Hapset database file and its Hapsets.
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "HapsetFile.h"
#include "HapsetStore.h"
#include "Verbs.h"

namespace vibroctl {
namespace {

// CLI11 fills these for whichever db verb runs. One static instance serves all six verbs, so a
// field that a verb does not register keeps its default.
struct DatabaseOptions {
    std::string path;
    std::string name;
    std::vector<std::string> files;
    std::string output;
    bool replace = false;
    bool strict = false;
};

// Adds the summary fields that list, import, show and delete share. Actions and segments go out as
// counts, not contents: a Hapset with 12 actions and segments (1,4),(5,8) reads "actions": 12,
// "segments": 2.
void AddHapsetJson(cJSON* entry, const HapsetModel& hapset) {
    cJSON_AddStringToObject(entry, "name", hapset.name.c_str());
    cJSON_AddStringToObject(entry, "id", hapset.id.c_str());
    cJSON_AddNumberToObject(entry, "timeFactor", hapset.timeFactor);
    cJSON_AddNumberToObject(entry, "durationMs", hapset.durationMs);
    cJSON_AddNumberToObject(entry, "actions", static_cast<double>(hapset.actions.size()));
    cJSON_AddNumberToObject(entry, "segments", static_cast<double>(hapset.segments.size()));
}

void RunCreate(const Context& context, const DatabaseOptions& options) {
    // SQLite takes an empty file for an empty database: creating makes it one, as it does a
    // missing file.
    struct stat file {};
    // The size test must come before Create, because afterwards the file exists either way. A
    // zero-byte file counts as new, so "created" in the JSON is true for it, as for a missing
    // file.
    bool existed = stat(options.path.c_str(), &file) == 0 && file.st_size > 0;
    HapsetStore::Create(options.path);
    Note(context, existed ? "%s is a Hapset database already; its Hapsets are kept"
                          : "created the Hapset database %s",
         options.path.c_str());
    if (context.json) {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "database", options.path.c_str());
        cJSON_AddBoolToObject(root.get(), "created", !existed);
        PrintJson(root.get());
    }
}

// Reads the whole file as text for the id lookup and for storing the document as written. Answers
// false only when the file cannot be opened.
bool ReadText(const std::string& path, std::string& text) {
    std::ifstream file(path);
    if (!file)
        return false;
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

// Why the Hapset cannot be played as written ("3 actions cannot be played as written, the first:
// action 2 starts at 300 time units; ..."), or empty.
std::string Unplayable(const HapsetFile& hapset) {
    // The kit returns how many actions fail and writes a reason into this buffer, bounded by
    // sizeof reason.
    char reason[256] = "";
    int32_t count = TM_FindUnplayableActions(hapset.header.data(), hapset.segments.data(),
                                             hapset.actionHeaders.data(), hapset.data.data(),
                                             hapset.locations.data(), reason, sizeof reason);
    // A zero or negative count counts as playable and gives no warning.
    if (count <= 0)
        return "";
    return count == 1 ? std::string("1 action cannot be played as written: ") + reason
                      : std::to_string(count) + " actions cannot be played as written, the first: " +
                            reason;
}

// Stores one file, or answers why not. A Hapset that cannot be played as written is refused
// with strict, and otherwise stored with the reason in warning.
std::string ImportFile(HapsetStore& store, const std::string& file, const DatabaseOptions& options,
                       HapsetModel& stored, std::string& warning) {
    const bool replace = options.replace;
    std::string text;
    // The raw text is kept apart from the parsed Hapset because a document that carries an id is
    // stored as its own text by AddDocument.
    if (!ReadText(file, text))
        return "cannot read the file";
    HapsetFile hapset;
    std::string error;
    if (!ReadHapsetFile(file, hapset, error))
        return error;
    // The check runs on every file. Without --strict the reason still travels back in warning for
    // RunImport to print.
    warning = Unplayable(hapset);
    if (options.strict && !warning.empty())
        return warning;
    // The id is read from the raw JSON. A missing or non-string id leaves idText empty, and the
    // store then gives the Hapset a new id.
    Json document(cJSON_Parse(text.c_str()), cJSON_Delete);
    const cJSON* id = cJSON_GetObjectItem(document.get(), "id");
    const std::string idText = cJSON_IsString(id) ? id->valuestring : "";
    for (const HapsetModel& existing : store.Hapsets()) {
        bool sameName = existing.name == hapset.name;
        // A stored id is compared with the document's id cut to HAPSET_ID_LENGTH characters. An
        // empty document id never matches, so such a file can clash by name only.
        bool sameId = !idText.empty() && existing.id == idText.substr(0, HAPSET_ID_LENGTH);
        if (!sameName && !sameId)
            continue;
        // Without --replace the first clash refuses the file. The message names the name when the
        // name matched, otherwise the id.
        if (!replace)
            return std::string("a Hapset ") + (sameName ? "named \"" + hapset.name + "\"" : "with id " + idText) +
                   " is stored already (delete it first, or import with --replace)";
        // With --replace the first stored Hapset that matches is deleted and the loop stops, so at
        // most one stored Hapset is removed per file.
        store.Delete(existing.id);
        break;
    }
    try {
        // A document without an id goes in through the parsed Hapset with a fresh id; one with an
        // id is stored as its own text.
        if (idText.empty())
            store.AddWithNewId(hapset);
        else
            store.AddDocument(text);
    } catch (const Failure& failure) {
        // A store failure becomes this file's refusal reason instead of ending the whole import.
        return failure.what();
    }
    // Looked up by name after the add, so the report shows what the store now holds, including an
    // id it assigned.
    stored = store.Find(hapset.name);
    return "";
}

void RunImport(const Context& context, const DatabaseOptions& options) {
    HapsetStore store(options.path);
    Json imported = NewJsonArray();
    Json refused = NewJsonArray();
    // Counts refused files. The throw at the end turns any refusal into a failed run, but only
    // after every file's outcome is printed.
    size_t refusals = 0;
    for (const std::string& file : options.files) {
        HapsetModel stored;
        std::string warning;
        std::string problem = ImportFile(store, file, options, stored, warning);
        // The entry goes into either the imported or the refused array below, and that array then
        // owns it.
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "file", file.c_str());
        if (problem.empty()) {
            AddHapsetJson(entry, stored);
            if (!warning.empty())
                cJSON_AddStringToObject(entry, "warning", warning.c_str());
            cJSON_AddItemToArray(imported.get(), entry);
            if (!context.json)
                Say("imported %s: \"%s\", %zu actions, %d ms", file.c_str(), stored.name.c_str(),
                    stored.actions.size(), stored.durationMs);
            if (!warning.empty())
                Note(context, "warning: %s: %s (--strict refuses such files)", file.c_str(),
                     warning.c_str());
        } else {
            ++refusals;
            cJSON_AddStringToObject(entry, "reason", problem.c_str());
            cJSON_AddItemToArray(refused.get(), entry);
            if (!context.json)
                Say("refused %s: %s", file.c_str(), problem.c_str());
        }
    }
    if (context.json) {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "database", options.path.c_str());
        // release hands both arrays over to root, so the Json holders do not free them a second
        // time.
        cJSON_AddItemToObject(root.get(), "imported", imported.release());
        cJSON_AddItemToObject(root.get(), "refused", refused.release());
        PrintJson(root.get());
    }
    // Thrown after the JSON is printed, so a reader of --json gets the full report even when the
    // run fails, such as "1 of 3 files refused".
    if (refusals > 0)
        throw Failure(std::to_string(refusals) + " of " + std::to_string(options.files.size()) +
                      " files refused");
}

void RunExport(const Context& context, const DatabaseOptions& options) {
    HapsetStore store(options.path);
    const HapsetModel& hapset = store.Find(options.name);
    // An empty --output, or "-", prints the document to standard output.
    if (options.output.empty() || options.output == "-") {
        Say("%s", hapset.document.c_str());
        return;
    }
    std::ofstream file(options.output);
    file << hapset.document << "\n";
    // flush fails both when a write fails and when the file could not be opened, since either
    // leaves the stream failed.
    if (!file.flush())
        throw Failure("cannot write " + options.output);
    Note(context, "wrote \"%s\" to %s", hapset.name.c_str(), options.output.c_str());
}

void RunList(const Context& context, const DatabaseOptions& options) {
    HapsetStore store(options.path);
    if (context.json) {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "database", options.path.c_str());
        cJSON* list = cJSON_AddArrayToObject(root.get(), "hapsets");
        for (const HapsetModel& hapset : store.Hapsets()) {
            cJSON* entry = cJSON_CreateObject();
            AddHapsetJson(entry, hapset);
            cJSON_AddItemToArray(list, entry);
        }
        // "skipped" is always present in JSON, even when it is 0. In text it only appears as a
        // note when it is above zero.
        cJSON_AddNumberToObject(root.get(), "skipped", store.Skipped());
        PrintJson(root.get());
        return;
    }
    if (store.Skipped() > 0)
        Note(context, "%d stored rows could not be read and were left out (--trace shows why)",
             store.Skipped());
    if (store.Hapsets().empty()) {
        Note(context, "%s holds no Hapsets (add some with: vibroctl db import %s FILE.json)",
             options.path.c_str(), options.path.c_str());
        return;
    }
    // The header widths match the rows: DURATION is 9 wide, as "%6d ms" is.
    Say("%-20s %9s %8s %9s  %s", "NAME", "DURATION", "ACTIONS", "SEGMENTS", "ID");
    for (const HapsetModel& hapset : store.Hapsets())
        Say("%-20s %6d ms %8zu %9zu  %s", hapset.name.c_str(), hapset.durationMs,
            hapset.actions.size(), hapset.segments.size(), hapset.id.c_str());
}

void RunShow(const Context& context, const DatabaseOptions& options) {
    HapsetStore store(options.path);
    const HapsetModel& hapset = store.Find(options.name);
    std::string segments;
    // Segments (1,4) and (5,8) give "1-4, 5-8". A Hapset without segments prints "none" in text.
    for (const auto& segment : hapset.segments)
        segments += (segments.empty() ? "" : ", ") + std::to_string(segment.first) + "-" +
                    std::to_string(segment.second);
    if (context.json) {
        Json root = NewJsonObject();
        AddHapsetJson(root.get(), hapset);
        cJSON* words = cJSON_AddArrayToObject(root.get(), "words");
        for (const HapsetAction& action : hapset.actions)
            cJSON_AddItemToArray(words, cJSON_CreateString(DescribeHapsetAction(action, hapset.timeFactor).c_str()));
        // The stored document is embedded as parsed JSON, not as a quoted string.
        cJSON_AddItemToObject(root.get(), "document", cJSON_Parse(hapset.document.c_str()));
        PrintJson(root.get());
        return;
    }
    Say("%s (%s)", hapset.name.c_str(), hapset.id.c_str());
    Say("  %d ms, time factor %d ms, segments %s", hapset.durationMs, hapset.timeFactor,
        segments.empty() ? "none" : segments.c_str());
    for (const HapsetAction& action : hapset.actions)
        Say("  %s", DescribeHapsetAction(action, hapset.timeFactor).c_str());
}

void RunDelete(const Context& context, const DatabaseOptions& options) {
    HapsetStore store(options.path);
    // Held by value, so its name and id stay readable for the report after Delete.
    HapsetModel hapset = store.Find(options.name);
    store.Delete(hapset.id);
    Note(context, "deleted \"%s\" (%s) from %s", hapset.name.c_str(), hapset.id.c_str(),
         options.path.c_str());
    if (context.json) {
        Json root = NewJsonObject();
        cJSON_AddStringToObject(root.get(), "database", options.path.c_str());
        cJSON* deleted = cJSON_AddObjectToObject(root.get(), "deleted");
        AddHapsetJson(deleted, hapset);
        PrintJson(root.get());
    }
}

// Every db verb takes the database path first. A null nameHelp leaves out the NAME argument, as
// for create, import and list.
CLI::App* AddDatabaseVerb(CLI::App& db, Context& context, DatabaseOptions& options,
                          const char* name, const char* description, const char* nameHelp) {
    CLI::App* verb = db.add_subcommand(name, description);
    verb->add_option("DB", options.path, "the database file")->required();
    if (nameHelp)
        verb->add_option("NAME", options.name, nameHelp)->required();
    AddJsonFlag(*verb, context);
    return verb;
}

}  // namespace

void AddDatabaseVerbs(CLI::App& app, Context& context) {
    CLI::App* db = app.add_subcommand("db", "make and change Hapset databases (SQLite files of "
                                            "Hapset JSON documents)");
    // Exactly one db verb must follow "db"; "db" alone is a usage error.
    db->require_subcommand(1);
    // Static because CLI11 calls the callbacks after this function has returned. The lambdas
    // capture only context, by reference, and reach the options through the static.
    static DatabaseOptions options;

    AddDatabaseVerb(*db, context, options, "create", "make an empty Hapset database", nullptr)
        ->callback([&context] { RunCreate(context, options); });

    CLI::App* verb = AddDatabaseVerb(*db, context, options, "import",
                                     "store Hapset JSON files; each refused file is named with "
                                     "the reason",
                                     nullptr);
    // FILES takes one or more paths, all stored in options.files.
    verb->add_option("FILES", options.files, "Hapset JSON files")->required();
    verb->add_flag("--replace", options.replace,
                   "replace a stored Hapset of the same name or id instead of refusing the file");
    verb->add_flag("--strict", options.strict,
                   "refuse a file whose actions cannot be played as written (a start past 255 "
                   "time units, a tactor out of reach or outside the Hapset's segments) instead "
                   "of storing it with a warning");
    verb->callback([&context] { RunImport(context, options); });

    verb = AddDatabaseVerb(*db, context, options, "export", "print a stored Hapset as JSON",
                           "name or id of the Hapset");
    verb->add_option("-o,--output", options.output, "write to FILE instead of standard output")
        ->type_name("FILE");
    verb->callback([&context] { RunExport(context, options); });

    AddDatabaseVerb(*db, context, options, "list", "list the stored Hapsets with their durations",
                    nullptr)
        ->callback([&context] { RunList(context, options); });

    AddDatabaseVerb(*db, context, options, "show", "show one Hapset's actions in plain words",
                    "name or id of the Hapset")
        ->callback([&context] { RunShow(context, options); });

    AddDatabaseVerb(*db, context, options, "delete", "delete a stored Hapset by name or id",
                    "name or id of the Hapset")
        ->callback([&context] { RunDelete(context, options); });
}

}  // namespace vibroctl
