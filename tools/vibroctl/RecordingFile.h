// Reading a recording of a controller's traffic (the JSON lines StartRecording writes): the
// packets that went out, with their time, and the replies that answered them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vibroctl {

struct RecordedPacket {
    int64_t monotonicNs = 0;
    std::vector<uint8_t> bytes;
    bool acknowledged = false;  // the next reply read acknowledged it (or answered it with data)
    bool refused = false;       // the next reply read refused it
};

// The packets of the recording at path, in the order they went out. Throws Failure naming the
// line when the file does not open or a line is not a recording's.
std::vector<RecordedPacket> ReadRecordedPackets(const std::string& path);

// True when the packet only asks what the kit asks at every connect (firmware version, segment
// list): a replay leaves those to its own connect.
bool IsConnectQuestion(const RecordedPacket& packet);

}  // namespace vibroctl
