/*
 * Converts between a Hapset and its JSON document using cJSON. Reading checks the object's
 * required members, then walks the actions and the segment list, appending each action's values to
 * the Hapset's flat data and location arrays through startAction. The id and name are set only
 * after everything else has read. ReadHapsetJson reads into a fresh Hapset and moves it over only
 * on success, while ReadHapsetJsonInto reuses one scratch Hapset. Writing builds a cJSON tree in a
 * fixed member order, with data values as raw text so they read back bit for bit, and prints it
 * formatted.
 */
#include "HapsetJson.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <strings.h>

namespace {

// Frees a tree with cJSON_Delete, so HapsetFromJsonText and HapsetToJson release their documents
// on every return.
struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

const cJSON* member(const cJSON* object, const char* key) {
    return cJSON_GetObjectItem(object, key);
}

// False when the key is absent or is not a number; otherwise out takes cJSON's integer view of the
// number, and nothing checks that the number is whole.
bool readInt(const cJSON* object, const char* key, int32_t& out) {
    const cJSON* item = member(object, key);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    out = item->valueint;
    return true;
}

// The four members of an action object, each the first whose key matches without regard to
// letter case, as cJSON_GetObjectItem finds them; found in one pass over the members, since a
// stored action has exactly these four in this order.
enum ActionKey { kStartTime, kData, kLocations, kActionType, kActionKeys };
const char* const kActionKeyNames[kActionKeys] = {"startTime", "data", "tactorLocations",
                                                  "actionType"};

struct ActionMembers {
    const cJSON* item[kActionKeys] = {};
};

// For a stored action the four keys sit at positions 0 to 3, so one strcmp finds each. With the
// keys in another order or case, the loop finds each unfilled key by a case-insensitive match.
// Both paths skip a key that is already filled, so an earlier member always wins over a later
// duplicate.
ActionMembers actionMembers(const cJSON* object) {
    ActionMembers members;
    int position = 0;
    // position also counts keyless members, so the expected slot stays in step with the member's
    // place in the object.
    for (const cJSON* child = object->child; child; child = child->next, ++position) {
        if (!child->string) {
            continue;
        }
        // The member's own position first: an exact match there is the common case.
        const int expected = position % kActionKeys;
        if (!members.item[expected] && strcmp(child->string, kActionKeyNames[expected]) == 0) {
            members.item[expected] = child;
            continue;
        }
        for (int key = 0; key < kActionKeys; ++key) {
            if (!members.item[key] && strcasecmp(child->string, kActionKeyNames[key]) == 0) {
                members.item[key] = child;
                break;
            }
        }
    }
    return members;
}

// Appends the action held in object to hapset, its values to the flat arrays.
const char* readAction(const cJSON* object, Hapset& hapset) {
    if (!cJSON_IsObject(object)) {
        return "an element of \"actions\" is not an object";
    }
    ActionMembers members = actionMembers(object);
    const cJSON* start = members.item[kStartTime];
    const cJSON* type = members.item[kActionType];
    const cJSON* data = members.item[kData];
    const cJSON* locations = members.item[kLocations];
    // All four members are checked before startAction, so a missing or mistyped one appends no
    // action. A bad element found later leaves the started action, and the values already pushed,
    // in hapset.
    if (!cJSON_IsNumber(start)) {
        return "an action's \"startTime\" is missing or not a number";
    }
    if (!cJSON_IsNumber(type)) {
        return "an action's \"actionType\" is missing or not a number";
    }
    const int32_t startTime = start->valueint;
    const int32_t actionType = type->valueint;
    if (!cJSON_IsArray(data)) {
        return "an action's \"data\" is missing or not an array";
    }
    if (!cJSON_IsArray(locations)) {
        return "an action's \"tactorLocations\" is missing or not an array";
    }
    TimedAction& action = hapset.startAction(actionType, startTime);
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, data) {
        if (!cJSON_IsNumber(item)) {
            return "an action's \"data\" holds something other than a number";
        }
        // cJSON reads an overflowing literal such as 1e999 as infinity, which has no JSON form to
        // write back.
        if (!std::isfinite(item->valuedouble)) {
            return "an action's \"data\" holds a value that is not a finite number";
        }
        hapset.dataValues.push_back(item->valuedouble);
        ++action.dataCount;
    }
    cJSON_ArrayForEach(item, locations) {
        if (!cJSON_IsNumber(item)) {
            return "an action's \"tactorLocations\" holds something other than a number";
        }
        hapset.locationValues.push_back(item->valueint);
        ++action.locationCount;
    }
    return nullptr;
}

bool readSegment(const cJSON* array, Segment& segment) {
    // Elements after the first two are ignored, so [3, 5, 9] reads as the segment 3 to 5.
    if (!cJSON_IsArray(array) || cJSON_GetArraySize(array) < 2) {
        return false;
    }
    const cJSON* first = cJSON_GetArrayItem(array, 0);
    const cJSON* last = cJSON_GetArrayItem(array, 1);
    if (!cJSON_IsNumber(first) || !cJSON_IsNumber(last)) {
        return false;
    }
    segment = Segment{first->valueint, last->valueint};
    return true;
}

const char* readLists(const cJSON* document, Hapset& hapset) {
    const cJSON* actions = member(document, "actions");
    const cJSON* segments = member(document, "segmentList");
    // Both lists are checked before any action is read, so a missing "segmentList" rejects the
    // document without appending anything to hapset.
    if (!cJSON_IsArray(actions)) {
        return "\"actions\" is missing or not an array";
    }
    if (!cJSON_IsArray(segments)) {
        return "\"segmentList\" is missing or not an array";
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, actions) {
        if (const char* reason = readAction(item, hapset)) {
            return reason;
        }
    }
    cJSON_ArrayForEach(item, segments) {
        Segment segment;
        if (!readSegment(item, segment)) {
            return "an element of \"segmentList\" does not hold two numbers";
        }
        hapset.segments.push_back(segment);
    }
    return nullptr;
}

// The shortest text of at most 17 significant digits that reads back as exactly value, with
// the decimal point JSON needs whatever the process's locale. A non-finite value has no JSON
// form; the savers refuse such Hapsets before writing.
std::string exactNumber(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[40];
    // Example: 0.1 prints as "0.1" at 15 digits and reads back equal. 0.1 + 0.2 prints as "0.3" at
    // both 15 and 16 digits, which reads back as another double, and as "0.30000000000000004" at
    // 17.
    for (int digits = 15; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        // snprintf and strtod both use the locale's decimal point, so the comparison is made
        // before the point is replaced.
        if (strtod(text, nullptr) == value) {
            break;
        }
    }
    const char point = localeconv()->decimal_point[0];
    for (char* c = text; *c; ++c) {
        if (*c == point) {
            *c = '.';
        }
    }
    return text;
}

// The library's own number printer keeps 15 digits whenever they come within a rounding error
// of the value, so a saved Hapset could read back different in its last bits; raw items carry
// the exact text instead, laid out as the printer lays out numbers.
cJSON* doubleArray(ValueRange<const double> values) {
    cJSON* array = cJSON_CreateArray();
    for (double value : values) {
        cJSON_AddItemToArray(array, cJSON_CreateRaw(exactNumber(value).c_str()));
    }
    return array;
}

cJSON* intArray(const int32_t* values, size_t count) {
    // An empty range yields an empty array without reading its pointer.
    if (count == 0) {
        return cJSON_CreateArray();
    }
    return cJSON_CreateIntArray(values, static_cast<int>(count));
}

cJSON* actionToJson(const Hapset& hapset, const TimedAction& action) {
    cJSON* object = cJSON_CreateObject();
    // Members go in the order actionMembers expects at positions 0 to 3, so a saved action reads
    // back through exact matches.
    cJSON_AddItemToObject(object, "startTime", cJSON_CreateNumber(action.startTime));
    cJSON_AddItemToObject(object, "data", doubleArray(hapset.data(action)));
    const ValueRange<const int32_t> locations = hapset.locations(action);
    cJSON_AddItemToObject(object, "tactorLocations", intArray(locations.first, locations.size()));
    cJSON_AddItemToObject(object, "actionType", cJSON_CreateNumber(action.actionType));
    return object;
}

}  // namespace

const char* ReadHapsetJsonInto(Hapset& scratch, const cJSON* document) {
    // Clearing keeps each array's room for the next document.
    scratch.actions.clear();
    scratch.dataValues.clear();
    scratch.locationValues.clear();
    scratch.segments.clear();
    if (!cJSON_IsObject(document)) {
        return "the document is not a JSON object";
    }
    const cJSON* id = member(document, "id");
    const cJSON* name = member(document, "name");
    if (!cJSON_IsString(id)) {
        return "\"id\" is missing or not a string";
    }
    if (strlen(id->valuestring) < HAPSET_ID_LENGTH) {
        return "\"id\" is shorter than 36 characters";
    }
    if (!cJSON_IsString(name)) {
        return "\"name\" is missing or not a string";
    }
    if (!readInt(document, "timeFactor", scratch.timeFactor)) {
        return "\"timeFactor\" is missing or not a number";
    }
    if (const char* reason = readLists(document, scratch)) {
        return reason;
    }
    // These are set last, so a rejected document leaves scratch's previous id and name in place.
    scratch.setId(id->valuestring);
    scratch.setName(name->valuestring);
    return nullptr;
}

const char* ReadHapsetJson(Hapset& hapset, const cJSON* document) {
    // Reading goes into a separate Hapset that is moved over only on success, which leaves hapset
    // untouched when the document is rejected.
    Hapset read(hapset.name);
    const char* reason = ReadHapsetJsonInto(read, document);
    if (!reason) {
        hapset = std::move(read);
    }
    return reason;
}

bool HapsetFromJson(Hapset& hapset, const cJSON* document) {
    return ReadHapsetJson(hapset, document) == nullptr;
}

bool HapsetFromJsonText(Hapset& hapset, const char* text) {
    if (!text) {
        return false;
    }
    // A NULL from cJSON_Parse means the text did not parse; the deleter frees the tree once the
    // document has been read.
    JsonPtr document(cJSON_Parse(text));
    return document && HapsetFromJson(hapset, document.get());
}

std::string HapsetToJson(const Hapset& hapset) {
    // The reader finds members by key, so this order affects only the printed text.
    JsonPtr object(cJSON_CreateObject());
    cJSON_AddItemToObject(object.get(), "timeFactor", cJSON_CreateNumber(hapset.timeFactor));
    cJSON_AddItemToObject(object.get(), "id", cJSON_CreateString(hapset.id));
    cJSON_AddItemToObject(object.get(), "name", cJSON_CreateString(hapset.name));
    cJSON* actions = cJSON_CreateArray();
    // Each array is attached to the object before it is filled, so the tree owns it and frees it.
    cJSON_AddItemToObject(object.get(), "actions", actions);
    for (const TimedAction& action : hapset.actions) {
        cJSON_AddItemToArray(actions, actionToJson(hapset, action));
    }
    cJSON* segments = cJSON_CreateArray();
    cJSON_AddItemToObject(object.get(), "segmentList", segments);
    for (const Segment& segment : hapset.segments) {
        const int32_t pair[2] = {segment.first, segment.last};
        // Each segment becomes a two-number array, the form that readSegment requires.
        cJSON_AddItemToArray(segments, intArray(pair, 2));
    }
    // cJSON_Print answers NULL when memory runs out, which gives the empty string; the printed
    // text is copied, then freed with cJSON_free.
    char* printed = cJSON_Print(object.get());
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    return text;
}
