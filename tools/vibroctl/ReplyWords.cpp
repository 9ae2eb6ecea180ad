#include "ReplyWords.h"

#include <cstdio>

#include "SimPacket.h"

namespace vibroctl {
namespace {

namespace reply = drovo_sim::reply;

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

std::string Format(const char* format, int a = 0, int b = 0, int c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

const char* ReasonText(int reason) {
    return reason >= 1 && reason <= 20 ? kReasons[reason] : kReasons[0];
}

// The fault entries of a reason-10 refusal: payload (command, 10, N, N x (location, bus, code)).
std::vector<std::string> Faults(const uint8_t* payload, int length) {
    std::vector<std::string> faults;
    if (length < 3)
        return faults;
    int count = payload[2];
    if (length != (count + 1) * 3) {
        faults.push_back(Format("a fault list of the wrong size (%d bytes for %d entries)", length,
                                count));
        return faults;
    }
    for (int entry = 0; entry < count; ++entry) {
        const uint8_t* e = payload + 3 + entry * 3;
        for (int bit = 0; bit < 8; ++bit) {
            if (e[2] & (1 << bit))
                faults.push_back(Format("tactor %d (bus address %d): ", e[0], e[1]) +
                                 kFaultBits[bit]);
        }
    }
    return faults;
}

bool ChecksumOk(const uint8_t* packet, int32_t length) {
    return drovo_sim::SimChecksum(packet, static_cast<size_t>(length - 1)) == packet[length - 1];
}

}  // namespace

std::string FirmwareText(int major, int minor) {
    return Format("%X.%02X", major, minor);
}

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
    if (!packet || length < 4 || packet[2] + 4 > length)
        return facts;
    const int payloadLength = packet[2];
    const uint8_t* payload = packet + 3;
    facts.command = payloadLength > 0 ? payload[0] : 0;
    switch (packet[1]) {
        case reply::kAcknowledge:
            facts.kind = ReplyFacts::kAcknowledge;
            break;
        case reply::kData:
            if (facts.command == 0x42 && payloadLength == 3) {
                facts.kind = ReplyFacts::kFirmware;
                facts.major = payload[2];
                facts.minor = payload[1];
            } else if (facts.command == 0x45 && payloadLength >= 2) {
                facts.kind = ReplyFacts::kSegments;
                for (int i = 1; i < payloadLength; ++i)
                    facts.lastTactors.push_back(payload[i]);
            } else if (facts.command == 0x3A && payloadLength >= 2) {
                facts.kind = ReplyFacts::kBattery;
                facts.value = payload[1];
            } else if (facts.command == 0x30 && payloadLength >= 2) {
                facts.kind = ReplyFacts::kSelfTest;
                facts.value = payload[1];
            }
            break;
        case reply::kRefusal:
            facts.kind = ReplyFacts::kRefusal;
            facts.value = payloadLength >= 2 ? payload[1] : 0;
            if (facts.value == 10)
                facts.faults = Faults(payload, payloadLength);
            break;
        default:
            break;
    }
    return facts;
}

std::string DescribeReply(const uint8_t* packet, int32_t length) {
    if (!packet || length < 4 || packet[2] + 4 > length)
        return "a reply too short to read";
    const uint8_t* payload = packet + 3;
    const int payloadLength = packet[2];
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
            text = facts.value == 0 ? "self test passed" : Format("self test result %d", facts.value);
            break;
        case ReplyFacts::kRefusal:
            text = "refused " + name + ": " + ReasonText(facts.value) +
                   Format(" (reason %d)", facts.value);
            for (const std::string& fault : facts.faults)
                text += "; " + fault;
            break;
        case ReplyFacts::kOther:
            if (packet[1] == reply::kBeltChange) {
                int reason = payloadLength > 0 ? payload[0] : 0;
                text = reason == 0x70   ? "belt disconnected"
                       : reason == 0x71 ? "belt connected"
                                        : Format("belt connect change, reason 0x%02X", reason);
            } else if (packet[1] == reply::kControllerError) {
                text = "controller error (0xEE)";
            } else if (packet[1] == reply::kData) {
                text = "answer to " + name;
            } else {
                text = Format("a reply of type 0x%02X", packet[1]);
            }
            break;
    }
    if (!ChecksumOk(packet, length))
        text += " (bad checksum)";
    return text;
}

}  // namespace vibroctl
