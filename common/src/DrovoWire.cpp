/*
 * Decodes one reply frame from the device into a DrovoReply. The header holds the reply type and
 * the payload length. The first payload byte names the command being answered, and a checksum byte
 * follows the payload. DecodeReply zeroes the result and checks the framing. It records whether
 * the checksum matches without refusing the frame, then fills kind-specific fields by type. Data
 * payloads and fault lists go to helpers that fill fields only when the payload length fits.
 */
#include "DrovoWire.h"

#include <cstring>

#include "DrovoErrorCodes.h"

namespace {

// A length that does not fit leaves kind at the zero set by DecodeReply, so callers see an
// undecoded data reply.
void DecodeData(const uint8_t* payload, int32_t length, DrovoReply* decoded) {
    switch (decoded->command) {
        case DROVO_COMMAND_FIRMWARE_VERSION:
            if (length != 3)
                return;
            decoded->kind = DROVO_REPLY_KIND_FIRMWARE;
            // payload[0] is the command byte, so a firmware reply is command, minor, major.
            decoded->firmwareMajor = payload[2];
            decoded->firmwareMinor = payload[1];
            return;
        case DROVO_COMMAND_SEGMENT_LIST:
            if (length < 2)
                return;
            decoded->kind = DROVO_REPLY_KIND_SEGMENTS;
            // Each byte after the command is one segment entry. A 4-byte payload gives 3 segments.
            decoded->segmentCount = length - 1;
            std::memcpy(decoded->segmentLast, payload + 1, static_cast<size_t>(length - 1));
            return;
        case DROVO_COMMAND_BATTERY_LEVEL:
        case DROVO_COMMAND_SELF_TEST:
            if (length < 2)
                return;
            decoded->kind = decoded->command == DROVO_COMMAND_BATTERY_LEVEL
                                ? DROVO_REPLY_KIND_BATTERY
                                : DROVO_REPLY_KIND_SELF_TEST;
            decoded->value = payload[1];
            return;
        default:
            return;
    }
}

// The fault list of a fault refusal: command, reason, N, then N entries of (location, bus
// address, code). A missing count byte reads as 0, as the device library reads it.
void DecodeFaults(const uint8_t* payload, int32_t length, DrovoReply* decoded) {
    const int32_t entries = length >= 3 ? payload[2] : 0;
    // Two entries need 3 header bytes plus 2*3, so length 9. Any other length marks the list
    // corrupt and leaves faultCount 0.
    if (length != (entries + 1) * 3) {
        decoded->faultListCorrupt = 1;
        return;
    }
    decoded->faultCount = entries;
    for (int32_t entry = 0; entry < entries; ++entry) {
        const uint8_t* bytes = payload + 3 + entry * 3;
        decoded->faults[entry] = {bytes[0], bytes[1], bytes[2]};
    }
}

}  // namespace

int32_t DecodeReply(const uint8_t* bytes, int32_t length, DrovoReply* decoded) {
    if (!decoded)
        return DROVO_BAD_PARAMETER;
    std::memset(decoded, 0, sizeof *decoded);
    // The declared payload plus framing must fit in length, so the checksum byte read below is
    // inside the buffer.
    if (!bytes || length < DROVO_WIRE_REPLY_FRAMING_BYTES ||
        bytes[2] + DROVO_WIRE_REPLY_FRAMING_BYTES > length)
        return DROVO_BAD_PARAMETER;
    const int32_t payloadLength = bytes[2];
    const uint8_t* payload = bytes + DROVO_WIRE_REPLY_HEADER_BYTES;
    decoded->type = bytes[1];
    decoded->payloadLength = payloadLength;
    decoded->command = payloadLength > 0 ? payload[0] : 0;
    // The checksum covers header and payload. A mismatch only clears checksumOk, and decoding goes
    // on.
    decoded->checksumOk = DrovoWireChecksum(bytes, DROVO_WIRE_REPLY_HEADER_BYTES + payloadLength) ==
                          bytes[DROVO_WIRE_REPLY_HEADER_BYTES + payloadLength];
    switch (decoded->type) {
        case DROVO_REPLY_ACKNOWLEDGE:
            decoded->kind = DROVO_REPLY_KIND_ACKNOWLEDGE;
            break;
        case DROVO_REPLY_DATA:
            DecodeData(payload, payloadLength, decoded);
            break;
        case DROVO_REPLY_REFUSAL:
            decoded->kind = DROVO_REPLY_KIND_REFUSAL;
            decoded->reason = payloadLength >= 2 ? payload[1] : 0;
            if (decoded->reason == DROVO_REFUSAL_FAULT)
                DecodeFaults(payload, payloadLength, decoded);
            break;
        case DROVO_REPLY_BELT_CHANGE:
            decoded->kind = DROVO_REPLY_KIND_BELT_CHANGE;
            // A belt-change reply carries its reason in the first payload byte.
            decoded->reason = decoded->command;
            break;
        case DROVO_REPLY_CONTROLLER_ERROR:
            decoded->kind = DROVO_REPLY_KIND_CONTROLLER_ERROR;
            break;
        default:
            break;
    }
    // Any frame that passes the framing check returns 0, including unknown types, whose kind stays
    // zero.
    return 0;
}
