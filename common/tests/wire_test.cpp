/*
 * Checks the controller reply decoder and its checksum against packets framed by hand in this
 * file: a 0x02 start byte, a type, a payload length, the payload, and a checksum that is 0xEA
 * XORed with every byte before it. Table-driven cases cover each reply kind and its fallbacks.
 * Further cases check firmware, segment and fault lists up to their table limits, and show that a
 * bad checksum is decoded but flagged. They also check that input too short, null or negative is
 * refused with DROVO_BAD_PARAMETER.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DrovoErrorCodes.h"
#include "DrovoWire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A reply as the controller frames it; the checksum is worked out here by hand so that the
// decoder's own checksum is checked against something it did not compute.
Bytes Reply(uint8_t type, const Bytes& payload, bool goodChecksum = true) {
    Bytes packet = {0x02, type, static_cast<uint8_t>(payload.size())};
    for (uint8_t byte : payload)
        packet.push_back(byte);
    // Seeded with 0xEA, so a packet's checksum is 0xEA XOR all of its bytes. A bad checksum flips
    // only bit 0 of the good one.
    uint8_t sum = 0xEA;
    for (uint8_t byte : packet)
        sum ^= byte;
    packet.push_back(goodChecksum ? sum : static_cast<uint8_t>(sum ^ 0x01));
    return packet;
}

DrovoReply Decode(const Bytes& packet) {
    DrovoReply reply;
    // A nonzero return is recorded as a test failure, but the reply is still returned so that the
    // caller's checks also run.
    EXPECT_EQ(DecodeReply(packet.data(), static_cast<int32_t>(packet.size()), &reply), 0);
    return reply;
}

TEST(WireChecksum, MatchesTheFirmwareProbeOnTheWire) {
    const uint8_t probe[] = {0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00};
    // Worked: 0xEA ^ 0x02 ^ 0x01 ^ 0x02 ^ 0x42 = 0xEA ^ 0x43 = 0xA9, since the zero bytes change
    // nothing. With length 0 no byte is folded in and the seed 0xEA comes back.
    EXPECT_EQ(DrovoWireChecksum(probe, sizeof probe), 0xA9);
    EXPECT_EQ(DrovoWireChecksum(probe, 0), 0xEA);
}

TEST(DecodeReply, ReadsEveryKindOfReply) {
    struct Case {
        const char* name;
        Bytes packet;
        int32_t kind, command, reason, value;
    };
    // For type 0xC8 the first payload byte is the command and picks the kind. A 0xC4 refusal puts
    // its reason in the second byte, and a 0xCC belt change reports its one byte as both command
    // and reason. A firmware answer needs three payload bytes and a segment list needs at least
    // one segment; otherwise the reply falls back to DROVO_REPLY_KIND_OTHER.
    const Case cases[] = {
        {"acknowledgement", Reply(0xC9, {0x11, 0x00}), DROVO_REPLY_KIND_ACKNOWLEDGE, 0x11, 0, 0},
        {"battery", Reply(0xC8, {0x3A, 77}), DROVO_REPLY_KIND_BATTERY, 0x3A, 0, 77},
        {"self test", Reply(0xC8, {0x30, 3}), DROVO_REPLY_KIND_SELF_TEST, 0x30, 0, 3},
        {"firmware of the wrong size", Reply(0xC8, {0x42, 5}), DROVO_REPLY_KIND_OTHER, 0x42, 0, 0},
        {"segment list without segments", Reply(0xC8, {0x45}), DROVO_REPLY_KIND_OTHER, 0x45, 0, 0},
        {"answer not interpreted", Reply(0xC8, {0x53, 1, 2}), DROVO_REPLY_KIND_OTHER, 0x53, 0, 0},
        {"refusal", Reply(0xC4, {0x11, 14}), DROVO_REPLY_KIND_REFUSAL, 0x11, 14, 0},
        {"refusal without a reason", Reply(0xC4, {0x11}), DROVO_REPLY_KIND_REFUSAL, 0x11, 0, 0},
        {"belt connected", Reply(0xCC, {0x71}), DROVO_REPLY_KIND_BELT_CHANGE, 0x71, 0x71, 0},
        {"belt change without reason", Reply(0xCC, {}), DROVO_REPLY_KIND_BELT_CHANGE, 0, 0, 0},
        {"controller error", Reply(0xEE, {0x00, 0x00}), DROVO_REPLY_KIND_CONTROLLER_ERROR, 0, 0,
         0},
        {"unknown type", Reply(0xAB, {0x11}), DROVO_REPLY_KIND_OTHER, 0x11, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DrovoReply reply = Decode(c.packet);
        // type and payloadLength are copied from header bytes 1 and 2, whatever the kind.
        EXPECT_EQ(reply.type, c.packet[1]);
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(reply.command, c.command);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(reply.value, c.value);
        EXPECT_EQ(reply.payloadLength, c.packet[2]);
        EXPECT_EQ(reply.checksumOk, 1);
    }
}

TEST(DecodeReply, FirmwareAndSegments) {
    DrovoReply firmware = Decode(Reply(0xC8, {0x42, 0x05, 0x22}));
    EXPECT_EQ(firmware.kind, DROVO_REPLY_KIND_FIRMWARE);
    // Major comes from the third payload byte and minor from the second, not in payload order.
    EXPECT_EQ(firmware.firmwareMajor, 0x22);
    EXPECT_EQ(firmware.firmwareMinor, 0x05);

    // Each byte after the command is the last index of one segment, so 4 and 8 make two segments.
    DrovoReply segments = Decode(Reply(0xC8, {0x45, 4, 8}));
    ASSERT_EQ(segments.kind, DROVO_REPLY_KIND_SEGMENTS);
    ASSERT_EQ(segments.segmentCount, 2);
    EXPECT_EQ(segments.segmentLast[0], 4);
    EXPECT_EQ(segments.segmentLast[1], 8);

    // The longest payload a reply can announce fills the segment table exactly.
    Bytes most(255);
    most[0] = 0x45;
    for (size_t i = 1; i < most.size(); ++i)
        most[i] = static_cast<uint8_t>(i);
    // 255 payload bytes leave 254 after the command, and byte i holds i. The last entry reading
    // 254 shows that the table took every one of them.
    DrovoReply full = Decode(Reply(0xC8, most));
    ASSERT_EQ(full.segmentCount, DROVO_REPLY_MAX_SEGMENTS);
    EXPECT_EQ(full.segmentLast[DROVO_REPLY_MAX_SEGMENTS - 1], 254);
}

TEST(DecodeReply, FaultLists) {
    // Reason 10 marks a fault refusal. The third byte counts entries of three bytes each
    // (location, bus address, code), and 0x81 sets two fault flags in one code.
    DrovoReply two = Decode(Reply(0xC4, {0x11, 10, 2, 1, 2, 0x81, 3, 4, 0x02}));
    EXPECT_EQ(two.reason, DROVO_REFUSAL_FAULT);
    EXPECT_EQ(two.faultListCorrupt, 0);
    ASSERT_EQ(two.faultCount, 2);
    EXPECT_EQ(two.faults[0].location, 1);
    EXPECT_EQ(two.faults[0].busAddress, 2);
    EXPECT_EQ(two.faults[0].code, DROVO_FAULT_NODE_TIMEOUT | DROVO_FAULT_CURRENT_TOO_LOW);
    EXPECT_EQ(two.faults[1].code, DROVO_FAULT_CURRENT_TOO_HIGH);

    // The first payload announces two entries but carries one; the second ends before the count
    // byte. Either way the list is flagged corrupt and no entry is kept.
    for (const Bytes& payload : {Bytes{0x11, 10, 2, 1, 2, 3}, Bytes{0x11, 10}}) {
        DrovoReply corrupt = Decode(Reply(0xC4, payload));
        EXPECT_EQ(corrupt.faultListCorrupt, 1) << payload.size() << " payload bytes";
        EXPECT_EQ(corrupt.faultCount, 0);
    }

    // Each entry's location is its own index, so the last one reading DROVO_REPLY_MAX_FAULTS - 1
    // shows that no entry was cut off.
    Bytes most = {0x11, 10, DROVO_REPLY_MAX_FAULTS};
    for (int entry = 0; entry < DROVO_REPLY_MAX_FAULTS; ++entry)
        most.insert(most.end(), {static_cast<uint8_t>(entry), 0, DROVO_FAULT_OVER_VOLTAGE});
    DrovoReply full = Decode(Reply(0xC4, most));
    ASSERT_EQ(full.faultCount, DROVO_REPLY_MAX_FAULTS);
    EXPECT_EQ(full.faults[DROVO_REPLY_MAX_FAULTS - 1].location, DROVO_REPLY_MAX_FAULTS - 1);
}

TEST(DecodeReply, ABadChecksumIsDecodedAndReported) {
    // Only the checksum bit differs, so kind and reason still decode from the intact payload.
    DrovoReply reply = Decode(Reply(0xC4, {0x11, 14}, false));
    EXPECT_EQ(reply.checksumOk, 0);
    EXPECT_EQ(reply.kind, DROVO_REPLY_KIND_REFUSAL);
    EXPECT_EQ(reply.reason, 14);
    // Bytes after the reply are not part of it.
    Bytes trailing = Reply(0xC9, {0x11, 0});
    // The checksum covers only the header and the announced payload, so the 0x55 after it is not
    // read.
    trailing.push_back(0x55);
    EXPECT_EQ(Decode(trailing).checksumOk, 1);
}

TEST(DecodeReply, RefusesWhatCannotBeAReply) {
    const Bytes ack = Reply(0xC9, {0x11, 0});
    struct Case {
        const char* name;
        const uint8_t* bytes;
        int32_t length;
    };
    // ack is 6 bytes: 3 of header, 2 of payload, 1 checksum. Length 3 is below the 4-byte minimum,
    // and length 5 holds the payload but not its checksum.
    const Case cases[] = {
        {"no bytes", nullptr, 6},
        {"shorter than a header and checksum", ack.data(), 3},
        {"shorter than its announced payload", ack.data(), static_cast<int32_t>(ack.size()) - 1},
        {"negative length", ack.data(), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrovoReply reply;
        // The 0x5A fill shows that a refused input still resets the reply, instead of leaving old
        // contents behind.
        std::memset(&reply, 0x5A, sizeof reply);
        EXPECT_EQ(DecodeReply(c.bytes, c.length, &reply), DROVO_BAD_PARAMETER);
        EXPECT_EQ(reply.kind, DROVO_REPLY_KIND_OTHER);
        EXPECT_EQ(reply.type, 0) << "a refused reply leaves nothing behind";
    }
    EXPECT_EQ(DecodeReply(ack.data(), static_cast<int32_t>(ack.size()), nullptr),
              DROVO_BAD_PARAMETER);
}

}  // namespace
