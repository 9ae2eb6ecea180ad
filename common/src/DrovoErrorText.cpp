// Names and meanings of the error codes, generated from the one table in DrovoErrorCodes.h.
#include "DrovoErrorCodes.h"
#include "DrovoLog.h"

namespace {

struct ErrorEntry {
    int32_t code;
    const char* name;
    const char* text;
};

#define DROVO_ERROR_ENTRY(name, number, text) {number, #name, text},
constexpr ErrorEntry kErrors[] = {DROVO_ERROR_TABLE(DROVO_ERROR_ENTRY)};
#undef DROVO_ERROR_ENTRY

const ErrorEntry* Find(int32_t code) {
    for (const ErrorEntry& entry : kErrors) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

}  // namespace

extern "C" {

const char* GetDrovoErrorName(int32_t code) {
    const ErrorEntry* entry = Find(code);
    return entry ? entry->name : "DROVO_UNKNOWN_ERROR";
}

const char* GetDrovoErrorText(int32_t code) {
    const ErrorEntry* entry = Find(code);
    return entry ? entry->text : "unknown error code";
}

}  // extern "C"
