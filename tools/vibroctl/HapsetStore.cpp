/*
 * Opens a Hapset database file through a manager state that the store owns, and keeps a list of
 * models parsed from the JSON text the manager hands back. The constructor checks that the file
 * exists, initialises the state, then calls Read. Each change (Delete, AddDocument, AddWithNewId)
 * goes through the kit and then calls Read again, so m_hapsets always mirrors what the file held
 * at the last read. Release shuts the state down from the destructor, or from the constructor when
 * Read throws.
 */
#include "HapsetStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "Cli.h"

namespace vibroctl {
namespace {

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// {1, 2} gives "tactors 1, 2", {3} gives "tactor 3", and an empty list gives "no tactor".
std::string Tactors(const std::vector<int>& locations) {
    std::string text = locations.size() == 1 ? "tactor " : "tactors ";
    for (size_t i = 0; i < locations.size(); ++i)
        text += (i ? ", " : "") + std::to_string(locations[i]);
    return locations.empty() ? "no tactor" : text;
}

// A missing data value reads as 0, so an action with a short data array is still described.
double DataAt(const HapsetAction& action, size_t index) {
    return index < action.data.size() ? action.data[index] : 0.0;
}

// An absent or non-number item reads as 0.
int IntOf(const cJSON* item) {
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

// Absent fields leave empty strings, 0 or empty vectors, because cJSON_ArrayForEach over a null
// item runs no iterations. durationMs stays -1 here; Read fills it in.
HapsetModel ModelFromJson(const cJSON* document) {
    HapsetModel model;
    const cJSON* name = cJSON_GetObjectItem(document, "name");
    const cJSON* id = cJSON_GetObjectItem(document, "id");
    model.name = cJSON_IsString(name) ? name->valuestring : "";
    model.id = cJSON_IsString(id) ? id->valuestring : "";
    model.timeFactor = IntOf(cJSON_GetObjectItem(document, "timeFactor"));
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(document, "actions")) {
        HapsetAction action;
        action.start = IntOf(cJSON_GetObjectItem(item, "startTime"));
        action.type = IntOf(cJSON_GetObjectItem(item, "actionType"));
        const cJSON* value = nullptr;
        cJSON_ArrayForEach(value, cJSON_GetObjectItem(item, "data"))
            action.data.push_back(value->valuedouble);
        cJSON_ArrayForEach(value, cJSON_GetObjectItem(item, "tactorLocations"))
            action.locations.push_back(value->valueint);
        model.actions.push_back(action);
    }
    // Each segmentList entry is a two-element array, first tactor then last; a missing element
    // reads as 0.
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(document, "segmentList")) {
        model.segments.emplace_back(IntOf(cJSON_GetArrayItem(item, 0)),
                                    IntOf(cJSON_GetArrayItem(item, 1)));
    }
    // The stored text is cJSON's formatted re-print of the parsed document, not the original
    // bytes.
    char* text = cJSON_Print(document);
    model.document = text ? text : "";
    cJSON_free(text);
    return model;
}

// Appends the last error recorded in this store's manager state to the message.
std::string HapsetError(HapsetManagerState* state, const std::string& what) {
    return KitError(what, TM_GetLastTMError(state));
}

}  // namespace

// The start is scaled by the time factor: start 15 with timeFactor 10 gives "at 150 ms: ".
std::string DescribeHapsetAction(const HapsetAction& action, int timeFactor) {
    std::string text = "at " + std::to_string(action.start * timeFactor) + " ms: ";
    const std::string where = Tactors(action.locations);
    switch (action.type) {
        case kPulseAction:
            return text + "pulse " + where + " for " + Number(DataAt(action, 0)) + " ms";
        case kGainAction:
            return text + "set the gain of " + where + " to " + Number(DataAt(action, 0));
        case kFreqAction:
            return text + "set the frequency of " + where + " to " + Number(DataAt(action, 0)) +
                   " Hz";
        case kRampAction: {
            // For a ramp, data[0] picks gain (kGainRampKind) or frequency (any other value).
            // data[1] and data[2] are the from and to values, and data[3] is the length in ms;
            // only the frequency gets a unit.
            bool gain = static_cast<int>(DataAt(action, 0)) == kGainRampKind;
            std::string unit = gain ? "" : " Hz";
            return text + "ramp the " + (gain ? "gain" : "frequency") + " of " + where + " from " +
                   Number(DataAt(action, 1)) + unit + " to " + Number(DataAt(action, 2)) + unit +
                   " over " + Number(DataAt(action, 3)) + " ms";
        }
        default:
            return text + "action of unknown type " + std::to_string(action.type) + " on " + where;
    }
}

// An action on three tactors counts 3, and an action with no locations counts 0.
size_t PlayedActionCount(const HapsetModel& hapset) {
    size_t count = 0;
    for (const HapsetAction& action : hapset.actions)
        count += action.locations.size();
    return count;
}

// The stat check comes first, so a missing file gets a hint to create it instead of the kit's
// error.
HapsetStore::HapsetStore(const std::string& path) : m_path(path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        throw Failure("no database file " + path + " (make one with: vibroctl db create " + path +
                      ")");
    // The state is initialised before Read. The catch releases it, because a throwing constructor
    // skips the destructor.
    TM_InitializeHapsetManager(&m_state);
    try {
        Read();
    } catch (...) {
        // No destructor runs for a store whose constructor failed.
        Release();
        throw;
    }
}

HapsetStore::~HapsetStore() {
    Release();
}

void HapsetStore::Release() {
    TM_ShutdownHapsetManager(&m_state);
    TM_ReleaseHapsetManagerState(&m_state);
}

void HapsetStore::Read() {
    // Both the list and the manager's loaded Hapsets are emptied first, so a re-read does not keep
    // or duplicate earlier entries.
    m_hapsets.clear();
    TM_UnloadHapsets(&m_state);
    // An empty database opens and adds nothing (402015); it is still attached. So does a file
    // that is not a Hapset database, which only the load's outcome tells.
    if (TM_LoadHapsetDatabase(&m_state, m_path.c_str()) < 0 &&
        TM_GetLastTMError(&m_state) != HAPSET_NOTHING_LOADED)
        throw Failure(HapsetError(&m_state, "cannot read the database " + m_path));
    // A nonzero load outcome is a failure even when the load call itself returned success.
    if (int32_t outcome = TM_GetHapsetLoadOutcome(&m_state))
        throw Failure(KitError("cannot read the database " + m_path, outcome));
    m_skipped = TM_GetHapsetLoadSkipped(&m_state);
    // The returned buffer belongs to the caller: it is copied and freed with std::free before any
    // further throw.
    char* combined = TM_GetHapsetOutput(&m_state);
    if (!combined)
        throw Failure("out of memory while reading " + m_path);
    // Every document is preceded by a comma: "[" in place of the first one makes an array.
    std::string text = combined;
    std::free(combined);
    // Empty output means no documents, so the list stays empty.
    if (text.empty())
        return;
    // ",{a},{b}" becomes "[{a},{b}]".
    text[0] = '[';
    text += "]";
    Json list(cJSON_Parse(text.c_str()), cJSON_Delete);
    if (!list)
        throw Failure("the Hapsets of " + m_path + " did not read back as JSON");
    // index counts documents in output order and is passed as the manager's Hapset index to get
    // each duration.
    int32_t index = 0;
    const cJSON* document = nullptr;
    cJSON_ArrayForEach(document, list.get()) {
        HapsetModel model = ModelFromJson(document);
        model.durationMs = TM_GetHapsetDuration(&m_state, index++);
        m_hapsets.push_back(std::move(model));
    }
}

// Names are searched before identifiers, so a name match wins over another Hapset's identical id.
// Among duplicates, the first in the list is returned.
const HapsetModel& HapsetStore::Find(const std::string& nameOrId) const {
    for (const HapsetModel& hapset : m_hapsets) {
        if (hapset.name == nameOrId)
            return hapset;
    }
    for (const HapsetModel& hapset : m_hapsets) {
        if (hapset.id == nameOrId)
            return hapset;
    }
    // The error lists every stored name, separated by ", ".
    std::string names;
    for (const HapsetModel& hapset : m_hapsets)
        names += (names.empty() ? "" : ", ") + hapset.name;
    throw Failure("no Hapset named \"" + nameOrId + "\" in " + m_path +
                  (names.empty() ? " (it holds none)" : " (it holds: " + names + ")"));
}

void HapsetStore::Delete(const std::string& id) {
    // The call's return value is not checked; the reread list shows what remains.
    TM_DeleteHapsetFromDatabase(&m_state, 0, id.c_str());
    Read();
}

// This call goes by the file path rather than the store's state; Read then reloads the state from
// the file.
void HapsetStore::AddDocument(const std::string& text) {
    if (TM_AddHapsetDocumentToDatabase(m_path.c_str(), text.c_str()) != 0)
        throw Failure("the kit did not accept the document");
    Read();
}

// The HapsetFile's arrays are passed as raw pointers to their contents.
void HapsetStore::AddWithNewId(const HapsetFile& hapset) {
    if (TM_SaveNonLoadedHapset(&m_state, 0, hapset.name.c_str(), hapset.header.data(),
                               hapset.segments.data(), hapset.actionHeaders.data(),
                               hapset.data.data(), hapset.locations.data()) != 0)
        throw Failure(HapsetError(&m_state, "storing the Hapset"));
    Read();
}

// Static: it uses no store state and reads nothing back.
void HapsetStore::Create(const std::string& path) {
    if (TM_CreateHapsetDatabase(path.c_str()) != 0)
        throw Failure("cannot create the database " + path +
                      " (a file that is not a Hapset database, a missing folder, or no right to "
                      "write there)");
}

}  // namespace vibroctl
