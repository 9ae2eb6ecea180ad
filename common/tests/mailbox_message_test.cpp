/*
 * Tests the wire layout of a mailbox message: an 8-byte header of four address bytes, the data
 * length and the message type (both little-endian), followed by the data. Each message comes from
 * a broker's CreateMessage, is serialised, and is parsed back with the two-argument constructor.
 * The tests also cover the 16-bit size limit, the exception texts for bad buffers, folding of
 * addresses to four bytes, and null data. The test owns every returned message and buffer through
 * unique_ptr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Mailbox.h"
#include "StdoutCapture.h"

namespace {

// Byte i is i*7+3 wrapped to 8 bits (0→3, 1→10, 36→255, 37→6), so neighbouring bytes differ and a
// shifted or truncated copy fails the comparison.
std::vector<uint8_t> Pattern(size_t length) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

TEST(MailboxMessage, SerialisesAndParsesBackAtEverySizeThatFits) {
    Mailbox broker;
    // 65527 is the largest size that fits, because 65527 + 8 header bytes = 65535, the top of the
    // uint16_t total. The seven-character name also checks that only the first four bytes are
    // kept.
    for (size_t length : {size_t{0}, size_t{1}, size_t{300}, size_t{65527}}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data = Pattern(length);
        std::unique_ptr<MailboxMessage> message(
            broker.CreateMessage("ABCDxyz", data.data(), static_cast<uint16_t>(length), 0xBEEF));
        uint16_t total = 0;
        std::unique_ptr<uint8_t[]> bytes(message->GetDataSerializedBinary(total));
        ASSERT_TRUE(bytes);
        // The total is always the header plus the data.
        ASSERT_EQ(total, length + 8);
        // The length and type are stored low byte first. For example, 300 gives 0x2C 0x01 and
        // 0xBEEF gives 0xEF 0xBE.
        const uint8_t header[8] = {'A',
                                   'B',
                                   'C',
                                   'D',
                                   static_cast<uint8_t>(length & 0xFF),
                                   static_cast<uint8_t>(length >> 8),
                                   0xEF,
                                   0xBE};
        EXPECT_EQ(0, memcmp(bytes.get(), header, 8));

        MailboxMessage parsed(bytes.get(), total);
        // Only "ABCD" comes back, so the "xyz" tail of the name was never serialised.
        EXPECT_STREQ(parsed.GetData().address, "ABCD");
        EXPECT_EQ(parsed.GetData().dataLength, length);
        EXPECT_EQ(parsed.GetData().messageType, 0xBEEF);
        EXPECT_EQ(std::vector<uint8_t>(parsed.GetData().data, parsed.GetData().data + length),
                  data);
        // A message parsed this way does not count as received from a remote.
        EXPECT_FALSE(parsed.GetIsReceivedFromRemote());
    }
}

TEST(MailboxMessage, TooLongForTheSixteenBitTotalGivesNullAndThePlainLine) {
    Mailbox broker;
    // 65528 + 8 = 65536, one past what the uint16_t total can hold.
    std::vector<uint8_t> data(65528);
    std::unique_ptr<MailboxMessage> message(broker.CreateMessage("ABCD", data.data(), 65528, 0));
    StdoutCapture capture;
    // The preset 1234 shows that a refused serialisation leaves the out-parameter untouched.
    uint16_t total = 1234;
    EXPECT_EQ(message->GetDataSerializedBinary(total), nullptr);
    EXPECT_EQ(total, 1234);
    // The captured line has no trailing newline.
    EXPECT_EQ(capture.Text(), "[Mailbox] Integer overflow: Message too big!");
}

TEST(MailboxMessage, ParsingRejectsBuffersThatDoNotHoldWhatTheyAnnounce) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;    // null when the buffer parses
        uint16_t dataLength;  // of the parsed message
    };
    // Under eight bytes is too short for a header. Exactly eight parses with no data. An announced
    // length past the end throws. Trailing bytes past the announced length are ignored, and the
    // announced length is kept.
    const std::vector<Case> cases = {
        {"seven bytes",
         {'A', 'B', 'C', 'D', 0, 0, 0},
         "Data length less than the size of a header!",
         0},
        {"empty", {}, "Data length less than the size of a header!", 0},
        {"bare header", {'A', 'B', 'C', 'D', 0, 0, 9, 0}, nullptr, 0},
        {"announces five, holds four",
         {'A', 'B', 'C', 'D', 5, 0, 0, 0, 1, 2, 3, 4},
         "Data length announced in the header exceeds the bytes given!",
         0},
        {"trailing bytes beyond the announced data",
         {'A', 'B', 'C', 'D', 1, 0, 0, 0, 1, 2},
         nullptr,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A buffer of exactly the given size, so a read past it shows up under the sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
        if (!c.bytes.empty())
            memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        uint16_t length = static_cast<uint16_t>(c.bytes.size());
        // A null error means the buffer must parse, so only the resulting length is checked.
        if (c.error == nullptr) {
            MailboxMessage parsed(exact.get(), length);
            EXPECT_EQ(parsed.GetData().dataLength, c.dataLength);
            continue;
        }
        try {
            MailboxMessage parsed(exact.get(), length);
            // Reached only if the constructor failed to throw.
            ADD_FAILURE() << "parsed";
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    // No buffer at all is refused the same way, whatever length comes with it.
    for (uint16_t length : {8, 65535}) {
        try {
            MailboxMessage parsed(nullptr, length);
            ADD_FAILURE() << "parsed " << length;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), "No bytes given to parse a message from!");
        }
    }
}

TEST(MailboxMessage, AddressesFoldToTheFirstFourBytesAndShortNamesPadWithNul) {
    EXPECT_EQ(MailboxAddress::FromName("ABCDxyz"), MailboxAddress::FromName("ABCD"));
    EXPECT_NE(MailboxAddress::FromName("ABCE"), MailboxAddress::FromName("ABCD"));
    // A name shorter than four bytes is padded with NUL bytes to fill the address.
    EXPECT_EQ(MailboxAddress::FromName("AB"), MailboxAddress::FromBytes("AB\0\0"));
    EXPECT_EQ(MailboxAddress::FromName(""), 0u);
    EXPECT_EQ(MailboxAddress::FromName(nullptr), 0u);

    Mailbox broker;
    // The two-byte name must appear in the serialised header as 'A','B' followed by two zero
    // bytes.
    std::unique_ptr<MailboxMessage> shortName(broker.CreateMessage("AB", "x", 1, 0));
    uint16_t total = 0;
    std::unique_ptr<uint8_t[]> bytes(shortName->GetDataSerializedBinary(total));
    const uint8_t header[4] = {'A', 'B', 0, 0};
    EXPECT_EQ(0, memcmp(bytes.get(), header, 4));
}

TEST(MailboxMessage, NullDataStandsForZeroBytes) {
    Mailbox broker;
    // Null data with a length of 3 yields three zero bytes rather than a copy from the pointer.
    std::unique_ptr<MailboxMessage> message(broker.CreateMessage("ABCD", nullptr, 3, 0));
    const uint8_t zeros[3] = {0, 0, 0};
    EXPECT_EQ(0, memcmp(message->GetData().data, zeros, 3));
}

}  // namespace
