// The demonstration's plain-words reading of host packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PacketWords.h"

namespace {

// One packet and the exact lines DescribeInWords must return for it, one line per action.
struct WordsCase {
    std::vector<uint8_t> packet;
    std::vector<std::string> lines;
};

TEST(PacketWordsTest, DescribesEveryActionWithItsDelay) {
    // Delays and durations in these packets are given in tens of milliseconds: delay byte 05 reads
    // "after 50 ms" and parameter 0A reads "100 ms". The ramp's two-byte fields are little-endian,
    // so 2C 01 is 300 Hz, B8 0B is 3000 Hz and 0A 00 is 1000 ms.
    const std::vector<WordsCase> cases = {
        {{0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x05, 0x03, 0x0A, 0xFA},
         {"pulse tactor 3 for 100 ms after 50 ms"}},
        {{0x02, 0x0A, 0x02, 0x08, 0x00, 0x11, 0x00, 0x01, 0x0A, 0x20, 0x05, 0x02, 0xC8, 0x1D},
         {"pulse tactor 1 for 100 ms after 0 ms", "set gain of tactor 2 to 200 after 50 ms"}},
        {{0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA9},
         {"report the firmware version after 0 ms"}},
        {{0x02, 0x0A, 0x01, 0x0A, 0x00, 0x2A, 0x00, 0x12, 0x01, 0x2C, 0x01, 0xB8, 0x0B, 0x0A, 0x00,
          0x44},
         {"ramp frequency of tactor 1 from 300 Hz to 3000 Hz over 1000 ms after 0 ms"}},
        {{0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x05, 0x03, 0x0A, 0x00},
         {"a packet with a bad checksum"}},
    };
    for (const WordsCase& c : cases) {
        drovo_sim::SimPacket packet = drovo_sim::SimPacket::FromBytes(c.packet);
        // A bad checksum gives a single line instead of the actions, even though the packet's
        // bytes are otherwise the same as those in the first case.
        EXPECT_EQ(DescribeInWords(packet), c.lines) << c.lines.front();
    }
}

}  // namespace
