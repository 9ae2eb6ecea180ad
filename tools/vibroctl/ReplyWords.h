// Plain-words reading of what a controller sends back to the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vibroctl {

// One line for one reply packet ("acknowledged Pulse", "firmware version 22.05", "refused
// Pulse: action list full (reason 14)"). A reply whose checksum is wrong says so at its end.
std::string DescribeReply(const uint8_t* packet, int32_t length);

// What a reply tells, for the verbs that report it.
struct ReplyFacts {
    enum Kind { kOther, kAcknowledge, kFirmware, kSegments, kBattery, kSelfTest, kRefusal };
    Kind kind = kOther;
    uint8_t command = 0;              // the command answered
    int major = 0, minor = 0;         // kFirmware
    std::vector<int> lastTactors;     // kSegments: last tactor of each segment
    int value = 0;                    // kBattery: level; kSelfTest: result; kRefusal: reason
    std::vector<std::string> faults;  // kRefusal with reason 10, and a failed self test
};
ReplyFacts ReadReply(const uint8_t* packet, int32_t length);

// "22.05": the way the kit prints firmware versions.
std::string FirmwareText(int major, int minor);
// "1-4, 5-8" from the last tactor of each segment.
std::string SegmentsText(const std::vector<int>& lastTactors);

}  // namespace vibroctl
