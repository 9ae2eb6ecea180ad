// Reading a recording of a controller's traffic (the JSON lines StartRecording writes): the
// packets that went out, with their time, and the replies that answered them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vibroctl {

// One command of a packet as the recording decoded it.
struct RecordedCommand {
    int code = 0;
    int delay = 0;                 // in units of the packet's time factor
    std::vector<uint8_t> payload;  // the bytes after the code and the delay
};

struct RecordedPacket {
    int64_t monotonicNs = 0;
    std::vector<uint8_t> bytes;
    // Empty when the recording could not split the packet into known commands.
    std::vector<RecordedCommand> commands;
    bool acknowledged = false;  // the next reply read acknowledged it (or answered it with data)
    bool refused = false;       // the next reply read refused it
    int64_t answerNs = 0;       // when that reply was read; 0 when none came before the next packet
    int refusalReason = 0;      // with refused: the controller's reason code
    std::vector<uint8_t> answer;  // that reply's bytes
};

// What a recording says beyond its packets.
struct RecordingFacts {
    std::string port;
    int64_t startNs = 0;            // the start line's monotonic time; 0 without one
    std::vector<int> segmentLast;   // the last segment list the controller answered, if any
};

// The packets of the recording at path, in the order they went out, and, when facts is given,
// what else the recording says. Throws Failure naming the line when the file does not open or a
// line is not a recording's.
std::vector<RecordedPacket> ReadRecordedPackets(const std::string& path,
                                                RecordingFacts* facts = nullptr);

// True when the file's first line is a recording's start line (the JSON lines StartRecording
// writes), so a tool can take a recording where it also takes other files.
bool IsRecordingFile(const std::string& path);

// True when the packet only asks what the kit asks at every connect (firmware version, segment
// list): a replay leaves those to its own connect.
bool IsConnectQuestion(const RecordedPacket& packet);

}  // namespace vibroctl
