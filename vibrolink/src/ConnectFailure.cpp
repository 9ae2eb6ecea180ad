/*
 * Keeps, per thread, the code and text of why the last Connect failed: Connect clears the record,
 * one of the Keep calls fills it as the failure is found, and GetLastConnectFailure copies the
 * text out and returns the code.
 */
#include "ConnectFailure.h"

#include <cstring>
#include <string>

#include "DrovoErrorCodes.h"
#include "DrovoSerial.h"
#include "Vibrolink.h"
#include "VibrolinkLibrary.h"

namespace {

constexpr int32_t kReasonSize = 1024;

struct ConnectFailure {
    int32_t error = 0;
    std::string reason;
};

// thread_local, so each thread reads only the failure of its own last Connect.
thread_local ConnectFailure t_failure;

}  // namespace

void ClearConnectFailure() {
    t_failure = ConnectFailure{};
}

void KeepConnectFailure(int error, const char* reason) {
    t_failure.error = error;
    t_failure.reason = reason;
}

void KeepSerialConnectFailure() {
    char reason[kReasonSize];
    t_failure.error = serial_GetLastConnectFailure(reason, kReasonSize);
    t_failure.reason = reason;
}

void KeepStoppedDuringConnect(const char* portName) {
    // An earlier reason, such as the serial module's, wins over this generic one.
    if (!t_failure.reason.empty())
        return;
    t_failure.error = 0;
    t_failure.reason = std::string("the controller on ") + portName +
                       " gave no usable answer: the device stopped during the opening exchange "
                       "(no answer within the silence limit, a refusal, or the port went away)";
}

extern "C" VIBROLINK_API int32_t GetLastConnectFailure(char* text, int32_t size) {
    if (size < 0 || (!text && size > 0)) {
        SetLastError(DROVO_BAD_PARAMETER);
        return -1;
    }
    if (size > 0) {
        // Cuts to fit with room for the terminator: size 1 writes only "\0"; size 0 writes nothing
        // but still returns the code.
        size_t used = std::min(t_failure.reason.size(), static_cast<size_t>(size) - 1);
        memcpy(text, t_failure.reason.data(), used);
        text[used] = '\0';
    }
    return t_failure.error;
}
