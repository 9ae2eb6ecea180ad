// A recording drawn with the Hapset timeline: what went out on the wire, when, on which
// tactor, and when the controller acknowledged or refused each packet.
#pragma once

#include <string>
#include <vector>

#include "RecordingFile.h"
#include "Timeline.h"

namespace vibroctl {

struct RecordingDrawing {
    HapsetModel model;      // the commands that went out as actions, in milliseconds
    TimelineLayout layout;  // their marks, refusals and the controller's segments
    size_t pulses = 0;      // pulse bars, one per pulse command
    size_t acknowledged = 0, refused = 0, unanswered = 0;  // packets by their answer
};

// Turns the packets of a recording into a drawing: each pulse, gain, frequency and ramp command
// starts at its packet's write time plus its delay, counted from the recording's start; every
// packet gets a written mark on the band of packets, and its answer a mark there and on the row
// of each tactor the packet commanded. title names the recording.
RecordingDrawing DrawingOfRecording(const std::vector<RecordedPacket>& packets,
                                    const RecordingFacts& facts, const std::string& title);

}  // namespace vibroctl
