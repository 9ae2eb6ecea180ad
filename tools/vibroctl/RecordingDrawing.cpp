/*
 * Turns recorded wire packets into a HapsetModel with timeFactor 1, so action starts are
 * milliseconds, plus timeline marks. Time zero is facts.startNs when positive, otherwise the first
 * packet's time. Each packet gets a written mark on band 0. Each drawable command becomes an
 * action starting at the write time plus its delay times the packet's time-factor byte, with a
 * matching refused flag in layout.refused. An acknowledged or refused answer gets a mark on band 0
 * and one on each positive tactor the packet commanded.
 */
#include "RecordingDrawing.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "DrovoWire.h"
#include "PacketWords.h"
#include "ReplyWords.h"

namespace vibroctl {
namespace {

// Three decimals: 1.5 prints "1.500".
std::string Ms(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

// Bytes past the payload's end read as 0.
int Byte(const RecordedCommand& command, size_t index) {
    return index < command.payload.size() ? command.payload[index] : 0;
}

// Little-endian 16 bits: bytes 0x10, 0x01 give 0x0110 = 272.
int Word(const RecordedCommand& command, size_t low) {
    return Byte(command, low) | Byte(command, low + 1) << 8;
}

// The command as a Hapset action at atMs, or false for commands the timeline does not draw
// (waits, stops, questions to the controller).
bool ActionOf(const RecordedCommand& command, double atMs, HapsetAction& action) {
    // Rounds to the nearest millisecond for non-negative times: 12.4 gives 12 and 12.5 gives 13.
    action.start = static_cast<int>(atMs + 0.5);
    switch (command.code) {
        case DROVO_COMMAND_PULSE:
            action.type = kPulseAction;
            // The pulse length byte counts tens of ms (12 gives 120 ms), and byte 0 is the tactor.
            action.data = {Byte(command, 1) * 10.0};
            action.locations = {Byte(command, 0)};
            return true;
        case DROVO_COMMAND_SET_GAIN:
            action.type = kGainAction;
            action.data = {static_cast<double>(Byte(command, 1))};
            action.locations = {Byte(command, 0)};
            return true;
        case DROVO_COMMAND_SET_FREQUENCY:
            action.type = kFreqAction;
            action.data = {static_cast<double>(Word(command, 1))};
            action.locations = {Byte(command, 0)};
            return true;
        // Ramp layout: byte 0 is the kind, byte 1 the tactor, bytes 2–3 the from value, bytes 4–5
        // the to value, and byte 6 the length in hundreds of ms (5 gives 500).
        case DROVO_COMMAND_RAMP: {
            // A gain ramp carries only the low bytes of its values.
            const bool gain = Byte(command, 0) == kGainRampKind;
            action.type = kRampAction;
            action.data = {static_cast<double>(Byte(command, 0)),
                           static_cast<double>(gain ? Byte(command, 2) : Word(command, 2)),
                           static_cast<double>(gain ? Byte(command, 4) : Word(command, 4)),
                           Byte(command, 6) * 100.0};
            action.locations = {Byte(command, 1)};
            return true;
        }
        default:
            return false;
    }
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "; ") + line;
    return text;
}

}  // namespace

RecordingDrawing DrawingOfRecording(const std::vector<RecordedPacket>& packets,
                                    const RecordingFacts& facts, const std::string& title) {
    RecordingDrawing drawing;
    HapsetModel& model = drawing.model;
    TimelineLayout& layout = drawing.layout;
    model.name = title;
    model.timeFactor = 1;  // action starts are in milliseconds
    const int64_t zero = facts.startNs > 0 ? facts.startNs
                         : packets.empty() ? 0
                                           : packets.front().monotonicNs;
    auto msOf = [zero](int64_t ns) { return static_cast<double>(ns - zero) / 1e6; };

    for (size_t number = 1; number <= packets.size(); ++number) {
        const RecordedPacket& packet = packets[number - 1];
        const double written = msOf(packet.monotonicNs);
        // Byte 1 of the packet scales every command's delay; a one-byte packet gets 0, so its
        // commands start at the write time. For example, written 20.0 ms, factor 10 and delay 3
        // give a start of 50 ms.
        const int timeFactor = packet.bytes.size() > 1 ? packet.bytes[1] : 0;
        const std::string name = "packet " + std::to_string(number);
        const std::string words = Joined(DescribeInWords(drovo_sim::SimPacket::FromBytes(packet.bytes)));
        layout.marks.push_back({TimelineMark::kWritten, 0, written,
                                name + " written at " + Ms(written) + " ms: " + words});
        std::set<int> tactors;
        for (const RecordedCommand& command : packet.commands) {
            HapsetAction action;
            if (!ActionOf(command, written + command.delay * timeFactor, action))
                continue;
            for (int location : action.locations)
                if (location > 0)
                    tactors.insert(location);
            drawing.pulses += action.type == kPulseAction;
            model.actions.push_back(std::move(action));
            // One refused flag per action, kept parallel to model.actions.
            layout.refused.push_back(packet.refused);
        }
        // answerNs 0 means no answer: the packet counts as unanswered and gets no answer mark.
        if (packet.answerNs == 0) {
            ++drawing.unanswered;
            continue;
        }
        const double answered = msOf(packet.answerNs);
        const TimelineMark::Kind kind =
            packet.refused ? TimelineMark::kRefused : TimelineMark::kAcknowledged;
        // A packet flagged both refused and acknowledged counts as refused.
        if (packet.refused)
            ++drawing.refused;
        else if (packet.acknowledged)
            ++drawing.acknowledged;
        else
            ++drawing.unanswered;  // answered with something that is neither
        // An answer that is neither refused nor acknowledged is counted but not marked.
        if (!packet.refused && !packet.acknowledged)
            continue;
        const std::string text =
            name + " answered at " + Ms(answered) + " ms, " + Ms(answered - written) +
            " ms after its write: " +
            DescribeReply(packet.answer.data(), static_cast<int32_t>(packet.answer.size()));
        layout.marks.push_back({kind, 0, answered, text});
        for (int tactor : tactors)
            layout.marks.push_back({kind, tactor, answered, text + ", tactor " + std::to_string(tactor)});
    }

    // Consecutive segments from their last tactors: {4, 8} gives (1, 4) and (5, 8).
    int first = 1;
    for (int last : facts.segmentLast) {
        layout.segments.emplace_back(first, last);
        first = last + 1;
    }
    layout.facts = (facts.port.empty() ? "" : "port " + facts.port + "; ") +
                   std::to_string(packets.size()) + " packets out: " +
                   std::to_string(drawing.acknowledged) + " acknowledged, " +
                   std::to_string(drawing.refused) + " refused, " +
                   std::to_string(drawing.unanswered) + " unanswered; " +
                   std::to_string(drawing.pulses) + " pulses; time from the recording's start";
    return drawing;
}

}  // namespace vibroctl
