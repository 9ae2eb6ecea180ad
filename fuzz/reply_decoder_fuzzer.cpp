// Controller replies as a client's response callback hands them to DecodeReply.
//
// Input: the reply bytes. The decoder must read none past the given length, accept exactly the
// inputs that hold their header and announced payload, and answer a decoding that agrees with
// the bytes: its counts within their tables, every segment and fault taken from the payload.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "DrovoErrorCodes.h"
#include "DrovoWire.h"
#include "FuzzSupport.h"

namespace {

void CheckDecoded(const uint8_t* bytes, const DrovoReply& reply) {
    const int32_t payloadLength = bytes[2];
    const uint8_t* payload = bytes + DROVO_WIRE_REPLY_HEADER_BYTES;
    FUZZ_CHECK(reply.type == bytes[1], "the type is not the second byte");
    FUZZ_CHECK(reply.payloadLength == payloadLength, "the payload length is not the third byte");
    FUZZ_CHECK(reply.checksumOk ==
                   (DrovoWireChecksum(bytes, DROVO_WIRE_REPLY_HEADER_BYTES + payloadLength) ==
                    bytes[DROVO_WIRE_REPLY_HEADER_BYTES + payloadLength]),
               "the checksum verdict disagrees with the checksum byte");
    FUZZ_CHECK(reply.segmentCount >= 0 && reply.segmentCount <= DROVO_REPLY_MAX_SEGMENTS,
               "segment count outside its table");
    FUZZ_CHECK(reply.faultCount >= 0 && reply.faultCount <= DROVO_REPLY_MAX_FAULTS,
               "fault count outside its table");
    FUZZ_CHECK(reply.segmentCount == 0 || reply.kind == DROVO_REPLY_KIND_SEGMENTS,
               "segments outside a segment list");
    FUZZ_CHECK(reply.faultCount == 0 || reply.reason == DROVO_REFUSAL_FAULT,
               "faults outside a fault refusal");
    if (reply.kind == DROVO_REPLY_KIND_SEGMENTS) {
        FUZZ_CHECK(reply.segmentCount == payloadLength - 1, "segments missing or invented");
        FUZZ_CHECK(std::memcmp(reply.segmentLast, payload + 1, reply.segmentCount) == 0,
                   "a segment differs from its byte");
    }
    for (int32_t entry = 0; entry < reply.faultCount; ++entry) {
        const uint8_t* bytesOfEntry = payload + 3 + entry * 3;
        FUZZ_CHECK(reply.faults[entry].location == bytesOfEntry[0] &&
                       reply.faults[entry].busAddress == bytesOfEntry[1] &&
                       reply.faults[entry].code == bytesOfEntry[2],
                   "a fault differs from its bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No reply the kit reads is longer than its read buffer.
    const int32_t length =
        static_cast<int32_t>(std::min<size_t>(size, DROVO_WIRE_MAX_REPLY_BYTES));
    // An exact-size copy, so a read past the given length is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length > 0 ? length : 1]);
    if (length > 0)
        std::memcpy(exact.get(), data, static_cast<size_t>(length));
    DrovoReply reply;
    const int32_t result = DecodeReply(exact.get(), length, &reply);
    const bool whole = length >= DROVO_WIRE_REPLY_FRAMING_BYTES &&
                       exact[2] + DROVO_WIRE_REPLY_FRAMING_BYTES <= length;
    if (!whole) {
        FUZZ_CHECK(result == DROVO_BAD_PARAMETER, "a reply cut short was decoded");
        FUZZ_CHECK(reply.kind == DROVO_REPLY_KIND_OTHER && reply.type == 0,
                   "a refused reply left a decoding behind");
        return 0;
    }
    FUZZ_CHECK(result == 0, "a whole reply was refused");
    CheckDecoded(exact.get(), reply);
    return 0;
}
