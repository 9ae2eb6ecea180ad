/*
 * Turns error codes of the daemon and of the kit into the protocol's {"code", "name", "text"}
 * objects, and builds a Failure from the kit's last error on the calling thread. The daemon's own
 * codes are looked up through the error table from DaemonErrors.h; any code not in that table
 * falls back to the kit's name and text.
 */
#include "Failure.h"

#include "DaemonErrors.h"
#include "Vibrolink.h"

namespace tactord {

// Each macro turns one row of TACTORD_ERROR_TABLE into a case, so the name lookup and the text
// lookup come from the same list of codes.
#define TACTORD_ERROR_NAME_CASE(name, number, text) \
    case number:                                    \
        return #name;
#define TACTORD_ERROR_TEXT_CASE(name, number, text) \
    case number:                                    \
        return text;

const char* DaemonErrorName(int32_t code) {
    switch (code) { TACTORD_ERROR_TABLE(TACTORD_ERROR_NAME_CASE) }
    return nullptr;
}

const char* DaemonErrorText(int32_t code) {
    switch (code) { TACTORD_ERROR_TABLE(TACTORD_ERROR_TEXT_CASE) }
    return nullptr;
}

nlohmann::json ErrorObject(int32_t code, const std::string& detail) {
    const char* name = DaemonErrorName(code);
    const char* text = DaemonErrorText(code);
    // A null name means the code is not in the daemon's table, so both the name and the text are
    // taken from the kit instead.
    if (!name) {
        name = GetDrovoErrorName(code);
        text = GetDrovoErrorText(code);
    }
    return {{"code", code}, {"name", name}, {"text", detail.empty() ? std::string(text) : detail}};
}

Failure KitFailure(const std::string& call) {
    int32_t code = GetThreadLastDrovoError();
    // A group B command the device did not take may leave no code at all.
    if (code == 0)
        return Failure(0, call + " failed: the device did not take the command");
    return Failure(code, call + " failed: " + GetDrovoErrorText(code));
}

}  // namespace tactord
