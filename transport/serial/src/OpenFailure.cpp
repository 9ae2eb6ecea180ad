/*
 * Keeps, per thread, why the last opening of a serial port failed, as an errno value and a
 * sentence a user can act on. A connect clears the record first, records the step that failed with
 * its errno and the port name, and CopyOpenFailure hands out the text and the code. Describe turns
 * the step and errno into that sentence.
 */
#include "OpenFailure.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace drovo_serial {
namespace {

struct Failure {
    int error = 0;
    std::string reason;
};

// The default value (error 0, empty reason) is what CopyOpenFailure reports before any failure on
// the thread and after a clear.
thread_local Failure t_failure;

std::string Describe(OpenStep step, int error, const std::string& name) {
    const std::string busy = "port busy (held by another process): " + name;
    const std::string notTerminal = "not a serial port (not a terminal): " + name;
    switch (step) {
        // For this step the errno is ignored: an empty name gets its own text, and any other name
        // here is too long.
        case OpenStep::Name:
            if (name.empty())
                return "no port name given";
            return "port name too long (" + std::to_string(name.size()) +
                   " characters, at most 255)";
        case OpenStep::Open:
            switch (error) {
                case ENOENT:
                case ENOTDIR:
                case ENXIO:
                case ENODEV:
                    return "no such port: " + name;
                case EACCES:
                case EPERM:
                    return "permission denied on " + name + " (is the user in the dialout group?)";
                case EBUSY:
                    return busy;
                case EISDIR:
                    return "not a serial port (a directory): " + name;
                default:
                    return "cannot open " + name + ": " + strerror(error);
            }
        case OpenStep::Lock:
            // EWOULDBLOCK from the lock means another process holds it, so it is reported with the
            // same text as EBUSY from the open.
            return error == EWOULDBLOCK ? busy : "cannot lock " + name + ": " + strerror(error);
        case OpenStep::Exclusive:
        case OpenStep::Settings:
            // ENOTTY or EINVAL from the terminal calls mean the opened file is not a terminal.
            if (error == ENOTTY || error == EINVAL)
                return notTerminal;
            return "cannot set up " + name + " as a serial port: " + strerror(error);
    }
    // Reached only for a step value outside the enum.
    return "cannot open " + name;
}

}  // namespace

void ClearOpenFailure() {
    t_failure = Failure{};
}

void RecordOpenFailure(OpenStep step, int error, const char* name) {
    t_failure.error = error;
    // A null name becomes "", so a failure at the Name step reads "no port name given".
    t_failure.reason = Describe(step, error, name ? name : "");
}

int CopyOpenFailure(char* text, int32_t size) {
    if (text && size > 0) {
        // Leaves room for the terminator: with size 10 and a 30-character reason, 9 characters are
        // copied and text[9] is set to '\0'.
        size_t used = std::min(t_failure.reason.size(), static_cast<size_t>(size) - 1);
        memcpy(text, t_failure.reason.data(), used);
        text[used] = '\0';
    }
    return t_failure.error;
}

}  // namespace drovo_serial
