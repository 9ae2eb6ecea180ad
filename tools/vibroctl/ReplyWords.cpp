/*
 * Turns reply packets into plain facts and plain words. ReadReply runs DecodeReply once and copies
 * each reply kind's fields into ReplyFacts, expanding fault refusals into one line per set fault
 * bit. DescribeReply decodes again for what ReplyFacts does not carry (belt changes, the raw type,
 * the checksum flag). It then words the facts through the reason and fault tables, FirmwareText
 * and SegmentsText. Both tables are indexed directly, by reason number and by bit position.
 */
#include "ReplyWords.h"

#include <cstdio>

#include "DrovoWire.h"
#include "SimPacket.h"

namespace vibroctl {
namespace {

// Indexed by refusal reason number. Entry 0 also stands for any reason outside
// 1..DROVO_REFUSAL_LAST, and the static_assert below keeps the count in step with that constant.
const char* const kReasons[] = {
    "unknown error",
    "the end-of-text byte was not where expected",
    "the checksum was invalid",
    "the packet carried too little data",
    "an invalid command was used",
    "invalid data was given with a valid command",
    "the data length exceeds the largest payload",
    "invalid sequence data",
    "bus error: sending to the node failed after three attempts",
    "the bus master timed out waiting for the rest of the command",
    "a node has a fault",
    "the sequence is busy",
    "time-out",
    "the ramp list is full",
    "the action list is full",
    "not implemented",
    "the master packet is full or busy",
    "the action list has too many bytes",
    "the action list has too few bytes",
    "too much",
    "a command came while the self test was running",
};

// Entry i words bit i of a fault entry's code, least significant bit first, so each of a byte's
// eight bits has words.
const char* const kFaultBits[] = {
    "current too low: no tactor connected, or a broken tactor",
    "current too high: wrong tactor type, or a short circuit",
    "over-voltage: the supply exceeded its safe limit",
    "over-current on the tactor drivers' supply",
    "over-current on the belt and node supply",
    "over-current on the combined belt, node and driver supply",
    "too high a sum of frequencies on the active C-type tactors of a node",
    "time-out: the node does not answer (belt wiring fault or broken node)",
};

// Always passes three ints, and the format uses only as many as it names. snprintf cuts the text
// to 199 characters.
std::string Format(const char* format, int a = 0, int b = 0, int c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

static_assert(sizeof kReasons / sizeof kReasons[0] == DROVO_REFUSAL_LAST + 1,
              "words for every refusal reason");

// Reason 0 and anything out of range fall back to the "unknown error" entry.
const char* ReasonText(int reason) {
    return reason >= 1 && reason <= DROVO_REFUSAL_LAST ? kReasons[reason] : kReasons[0];
}

// The fault entries of a fault refusal, in words.
std::vector<std::string> Faults(const uint8_t* packet, const DrovoReply& reply) {
    std::vector<std::string> faults;
    // A payload of fewer than three bytes gives no fault lines.
    if (reply.payloadLength < 3)
        return faults;
    // A corrupt list gets a single line giving the payload length and the entry count read two
    // bytes into the payload.
    if (reply.faultListCorrupt) {
        faults.push_back(Format("a fault list of the wrong size (%d bytes for %d entries)",
                                reply.payloadLength, packet[DROVO_WIRE_REPLY_HEADER_BYTES + 2]));
        return faults;
    }
    for (int entry = 0; entry < reply.faultCount; ++entry) {
        const DrovoReplyFault& fault = reply.faults[entry];
        // One line per set bit, so a code with bits 0 and 7 set gives two lines for the same
        // tactor, the current-too-low words and the time-out words.
        for (int bit = 0; bit < 8; ++bit) {
            if (fault.code & (1 << bit))
                faults.push_back(
                    Format("tactor %d (bus address %d): ", fault.location, fault.busAddress) +
                    kFaultBits[bit]);
        }
    }
    return faults;
}

}  // namespace

// Both parts print in hex, the minor padded to two digits: major 0x22 and minor 5 give "22.05".
std::string FirmwareText(int major, int minor) {
    return Format("%X.%02X", major, minor);
}

// Each segment starts one past the previous segment's last tactor, the first at 1: {4, 8} gives
// "1-4, 5-8", and an empty list gives an empty string.
std::string SegmentsText(const std::vector<int>& lastTactors) {
    std::string text;
    int first = 1;
    for (int last : lastTactors) {
        text += (text.empty() ? "" : ", ") + std::to_string(first) + "-" + std::to_string(last);
        first = last + 1;
    }
    return text;
}

ReplyFacts ReadReply(const uint8_t* packet, int32_t length) {
    ReplyFacts facts;
    DrovoReply reply;
    // An undecodable reply gives the default facts: kOther for command 0.
    if (DecodeReply(packet, length, &reply) != 0)
        return facts;
    facts.command = static_cast<uint8_t>(reply.command);
    switch (reply.kind) {
        case DROVO_REPLY_KIND_ACKNOWLEDGE:
            facts.kind = ReplyFacts::kAcknowledge;
            break;
        case DROVO_REPLY_KIND_FIRMWARE:
            facts.kind = ReplyFacts::kFirmware;
            facts.major = reply.firmwareMajor;
            facts.minor = reply.firmwareMinor;
            break;
        case DROVO_REPLY_KIND_SEGMENTS:
            facts.kind = ReplyFacts::kSegments;
            facts.lastTactors.assign(reply.segmentLast, reply.segmentLast + reply.segmentCount);
            break;
        case DROVO_REPLY_KIND_BATTERY:
            facts.kind = ReplyFacts::kBattery;
            facts.value = reply.value;
            break;
        case DROVO_REPLY_KIND_SELF_TEST:
            facts.kind = ReplyFacts::kSelfTest;
            facts.value = reply.value;
            break;
        case DROVO_REPLY_KIND_REFUSAL:
            facts.kind = ReplyFacts::kRefusal;
            facts.value = reply.reason;
            // Only the fault reason carries a fault list; other refusals leave faults empty.
            if (reply.reason == DROVO_REFUSAL_FAULT)
                facts.faults = Faults(packet, reply);
            break;
        default:
            break;
    }
    return facts;
}

std::string DescribeReply(const uint8_t* packet, int32_t length) {
    DrovoReply reply;
    // The reply is decoded here as well as inside ReadReply because the belt, controller-error and
    // type cases and the checksum flag come from DrovoReply itself.
    if (DecodeReply(packet, length, &reply) != 0)
        return "a reply too short to read";
    ReplyFacts facts = ReadReply(packet, length);
    std::string name = drovo_sim::CommandName(facts.command);
    std::string text;
    switch (facts.kind) {
        case ReplyFacts::kAcknowledge:
            text = "acknowledged " + name;
            break;
        case ReplyFacts::kFirmware:
            text = "firmware version " + FirmwareText(facts.major, facts.minor);
            break;
        case ReplyFacts::kSegments:
            text = "segments " + SegmentsText(facts.lastTactors);
            break;
        case ReplyFacts::kBattery:
            text = Format("battery level %d", facts.value);
            break;
        case ReplyFacts::kSelfTest:
            // A result of 0 reads as a pass; any other value is printed as a number.
            text =
                facts.value == 0 ? "self test passed" : Format("self test result %d", facts.value);
            break;
        case ReplyFacts::kRefusal:
            text = "refused " + name + ": " + ReasonText(facts.value) +
                   Format(" (reason %d)", facts.value);
            for (const std::string& fault : facts.faults)
                text += "; " + fault;
            break;
        case ReplyFacts::kOther:
            // Replies that ReadReply leaves as kOther are told apart first by the decoded kind and
            // then by the raw type, which is printed in hex as a last resort.
            if (reply.kind == DROVO_REPLY_KIND_BELT_CHANGE) {
                text = reply.reason == DROVO_BELT_DISCONNECTED ? "belt disconnected"
                       : reply.reason == DROVO_BELT_CONNECTED
                           ? "belt connected"
                           : Format("belt connect change, reason 0x%02X", reply.reason);
            } else if (reply.kind == DROVO_REPLY_KIND_CONTROLLER_ERROR) {
                text = "controller error (0xEE)";
            } else if (reply.type == DROVO_REPLY_DATA) {
                text = "answer to " + name;
            } else {
                text = Format("a reply of type 0x%02X", reply.type);
            }
            break;
    }
    // DecodeReply can succeed on a bad checksum, so any of the descriptions above may carry this
    // suffix.
    if (!reply.checksumOk)
        text += " (bad checksum)";
    return text;
}

}  // namespace vibroctl
