#include "HapsetJson.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

const cJSON* member(const cJSON* object, const char* key) {
    return cJSON_GetObjectItem(object, key);
}

bool readInt(const cJSON* object, const char* key, int32_t& out) {
    const cJSON* item = member(object, key);
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    out = item->valueint;
    return true;
}

const char* readAction(const cJSON* object, TimedAction& action) {
    if (!cJSON_IsObject(object)) {
        return "an element of \"actions\" is not an object";
    }
    if (!readInt(object, "startTime", action.startTime)) {
        return "an action's \"startTime\" is missing or not a number";
    }
    if (!readInt(object, "actionType", action.actionType)) {
        return "an action's \"actionType\" is missing or not a number";
    }
    const cJSON* data = member(object, "data");
    const cJSON* locations = member(object, "tactorLocations");
    if (!cJSON_IsArray(data)) {
        return "an action's \"data\" is missing or not an array";
    }
    if (!cJSON_IsArray(locations)) {
        return "an action's \"tactorLocations\" is missing or not an array";
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, data) {
        if (!cJSON_IsNumber(item)) {
            return "an action's \"data\" holds something other than a number";
        }
        if (!std::isfinite(item->valuedouble)) {
            return "an action's \"data\" holds a value that is not a finite number";
        }
        action.data.push_back(item->valuedouble);
    }
    cJSON_ArrayForEach(item, locations) {
        if (!cJSON_IsNumber(item)) {
            return "an action's \"tactorLocations\" holds something other than a number";
        }
        action.tactorLocations.push_back(item->valueint);
    }
    return nullptr;
}

bool readSegment(const cJSON* array, Segment& segment) {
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
    if (!cJSON_IsArray(actions)) {
        return "\"actions\" is missing or not an array";
    }
    if (!cJSON_IsArray(segments)) {
        return "\"segmentList\" is missing or not an array";
    }
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, actions) {
        TimedAction action;
        if (const char* reason = readAction(item, action)) {
            return reason;
        }
        hapset.actions.push_back(std::move(action));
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
    for (int digits = 15; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, value);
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
cJSON* doubleArray(const std::vector<double>& values) {
    cJSON* array = cJSON_CreateArray();
    for (double value : values) {
        cJSON_AddItemToArray(array, cJSON_CreateRaw(exactNumber(value).c_str()));
    }
    return array;
}

cJSON* intArray(const int32_t* values, size_t count) {
    if (count == 0) {
        return cJSON_CreateArray();
    }
    return cJSON_CreateIntArray(values, static_cast<int>(count));
}

cJSON* actionToJson(const TimedAction& action) {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddItemToObject(object, "startTime", cJSON_CreateNumber(action.startTime));
    cJSON_AddItemToObject(object, "data", doubleArray(action.data));
    cJSON_AddItemToObject(object, "tactorLocations",
                          intArray(action.tactorLocations.data(), action.tactorLocations.size()));
    cJSON_AddItemToObject(object, "actionType", cJSON_CreateNumber(action.actionType));
    return object;
}

}  // namespace

const char* ReadHapsetJson(Hapset& hapset, const cJSON* document) {
    if (!cJSON_IsObject(document)) {
        return "the document is not a JSON object";
    }
    Hapset read(hapset.name);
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
    if (!readInt(document, "timeFactor", read.timeFactor)) {
        return "\"timeFactor\" is missing or not a number";
    }
    if (const char* reason = readLists(document, read)) {
        return reason;
    }
    read.setId(id->valuestring);
    read.setName(name->valuestring);
    hapset = std::move(read);
    return nullptr;
}

bool HapsetFromJson(Hapset& hapset, const cJSON* document) {
    return ReadHapsetJson(hapset, document) == nullptr;
}

bool HapsetFromJsonText(Hapset& hapset, const char* text) {
    if (!text) {
        return false;
    }
    JsonPtr document(cJSON_Parse(text));
    return document && HapsetFromJson(hapset, document.get());
}

std::string HapsetToJson(const Hapset& hapset) {
    JsonPtr object(cJSON_CreateObject());
    cJSON_AddItemToObject(object.get(), "timeFactor", cJSON_CreateNumber(hapset.timeFactor));
    cJSON_AddItemToObject(object.get(), "id", cJSON_CreateString(hapset.id));
    cJSON_AddItemToObject(object.get(), "name", cJSON_CreateString(hapset.name));
    cJSON* actions = cJSON_CreateArray();
    cJSON_AddItemToObject(object.get(), "actions", actions);
    for (const TimedAction& action : hapset.actions) {
        cJSON_AddItemToArray(actions, actionToJson(action));
    }
    cJSON* segments = cJSON_CreateArray();
    cJSON_AddItemToObject(object.get(), "segmentList", segments);
    for (const Segment& segment : hapset.segments) {
        const int32_t pair[2] = {segment.first, segment.last};
        cJSON_AddItemToArray(segments, intArray(pair, 2));
    }
    char* printed = cJSON_Print(object.get());
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    return text;
}
