// Codes of the failures that belong to the daemon rather than to the kit: requests that cannot be
// read, and the rules of sharing a device. They sit in a range of their own (703xxx) beside the
// kit's six-digit codes, and are named and explained once, here.
#pragma once

#include <cstdint>

namespace tactord {

#define TACTORD_ERROR_TABLE(X)                                                                    \
    X(TACTORD_MALFORMED_REQUEST, 703001, "the message is not a JSON object")                      \
    X(TACTORD_UNKNOWN_OPERATION, 703002, "the operation is unknown")                              \
    X(TACTORD_BAD_ARGUMENT, 703003, "an argument is missing or has the wrong type or size")      \
    X(TACTORD_MESSAGE_TOO_LARGE, 703004, "the message is larger than the daemon reads")          \
    X(TACTORD_UNSUPPORTED_VERSION, 703005, "the protocol version is not one the daemon speaks")  \
    X(TACTORD_UNKNOWN_DEVICE, 703006, "the daemon has no device of that name")                    \
    X(TACTORD_NOT_CLAIMED, 703007, "the device has not been claimed by this client")             \
    X(TACTORD_CLAIMED_ELSEWHERE, 703008, "another client holds a claim that excludes this one")  \
    X(TACTORD_DEVICE_GONE, 703009, "the device is not connected at the moment")               \
    X(TACTORD_STALE_SEQUENCE, 703010,                                                             \
      "the command's sequence number is older than the daemon remembers: it may have acted")

#define TACTORD_ERROR_ENUMERATOR(name, number, text) name = (number),
enum DaemonError : int32_t { TACTORD_ERROR_TABLE(TACTORD_ERROR_ENUMERATOR) };
#undef TACTORD_ERROR_ENUMERATOR

// The constant's name and one sentence for a daemon code, or nullptr for any other number.
const char* DaemonErrorName(int32_t code);
const char* DaemonErrorText(int32_t code);

}  // namespace tactord
