/*
 * Drives Device::Read against a ScriptedPlatform that hands out queued chunks or errors, then
 * checks the read packet, the device's counters and flags, the normalised trace output and how
 * many platform reads were made. Each ReaderCase may seed the packet through a before function
 * such as Gathered, queues its steps, calls Read once per expected result and compares every field
 * with the table. ReaderPhase feeds one continuous stream and collects each complete packet,
 * emptying the packet between them. ReaderModes and ReaderSilence check the read mode used to
 * collect a pending read and the time-based silence threshold.
 */
#include <functional>
#include <string>

#include "DeviceTestAccess.h"
#include "DeviceTestSupport.h"
#include "DrovoErrorCodes.h"
#include "StdoutCapture.h"
#include "TraceText.h"

namespace {

// Takes a by value, so the caller's bytes stay untouched and the extended copy is returned; used
// to build streams of several replies or a reply followed by extra bytes.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kAck = MakeAck(0x11);                                          // 6 bytes
const Bytes kTen = MakeReply(0xC8, {0x45, 0x04, 0x08, 0x0C, 0x10, 0x14});  // 10 bytes
// kTen is split after six bytes, the bytesToRead value every reset case in the table expects, so
// the head fills the first request and the tail supplies the remaining four.
const Bytes kTenHead(kTen.begin(), kTen.begin() + 6);
const Bytes kTenTail(kTen.begin() + 6, kTen.end());

using Step = ScriptedPlatform::ReadStep;
// A successful read that delivers bytes: result 0 and no error code.
Step Ok(const Bytes& bytes) {
    return {0, 0, bytes};
}
// A failed read: result -1 with the given error code, plus any bytes handed over with the error,
// as the partial-read cases need.
Step Fail(int32_t error, const Bytes& bytes = {}) {
    return {-1, error, bytes};
}

// One row per scenario; a reset packet shows up as no gathered bytes, bytesToRead 6 and
// assumedSize 0, which is how the resetting cases in the table read.
struct ReaderCase {
    const char* name;
    std::function<void(ReadPacket&)> before;  // state the packet is in before the first call
    std::vector<Step> steps;
    std::vector<int32_t> results;  // one Read call per entry
    // The read packet afterwards.
    int32_t state;
    // Compared with the first m_itotalBytesRead bytes of m_PacketData, so its size also fixes the
    // expected total.
    Bytes gathered;
    int32_t bytesToRead;
    int32_t assumedSize;
    // Read failures counted on the packet; the LengthByte77 and PartialWhoseAppendFails rows show
    // a bad length byte raising trialCounter instead of this count.
    int32_t failedReads;
    // Device fields afterwards.
    int32_t trialCounter;
    // 1 while connected; the failed-read and unknown-error rows expect -1.
    int32_t connected;
    // Only LongerThanAnnounced expects a nonzero value here, DROVO_MORE_TO_READ.
    int32_t lastError;
    std::string output;  // with NormalizeTraces applied
    // Number of reads the platform was asked for, taken from WantedCounts; it can be lower than
    // the number of Read calls, as in PartialLargerThanAsked where three calls make two platform
    // reads.
    size_t platformReads;
};

// Lets googletest print a failing parameter by its name instead of dumping the whole struct.
void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {
  protected:
    void SetUp() override {
        // Every case reads through the scripted platform and starts connected, so the rows that
        // close the device can be seen moving m_iConnected from 1 to -1.
        Inside(m_device).m_pPlatform() = &m_platform;
        Inside(m_device).m_iConnected() = 1;
    }
    // Declared before m_device, so it is destroyed after the device that holds a raw pointer to
    // it.
    ScriptedPlatform m_platform;
    DevicePtr m_device = NewDevice();
};

TEST_P(ReaderTest, GathersChunksIntoPackets) {
    const ReaderCase& c = GetParam();
    ReadPacket& rp = Inside(m_device).m_ReadPacket();
    // Seeding runs before any step is queued or output captured, so it costs no platform read and
    // prints nothing.
    if (c.before)
        c.before(rp);
    for (const Step& step : c.steps) {
        // A negative result selects the error queue; the error's bytes go with it so partial reads
        // can carry data.
        if (step.result < 0) {
            m_platform.QueueReadError(step.error, step.bytes);
        } else {
            m_platform.QueueRead(step.bytes);
        }
    }
    // Capture starts only now, so the expected output covers the Read calls alone.
    StdoutCapture capture;
    std::vector<int32_t> results;
    for (size_t i = 0; i < c.results.size(); ++i)
        results.push_back(Inside(m_device).Read(&rp, 1));
    EXPECT_EQ(NormalizeTraces(capture.Finish()), c.output);
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(rp.m_iReadState, c.state);
    EXPECT_EQ(Bytes(rp.m_PacketData, rp.m_PacketData + rp.m_itotalBytesRead), c.gathered);
    EXPECT_EQ(rp.m_iBytesToRead, c.bytesToRead);
    EXPECT_EQ(rp.m_iAssumedSize, c.assumedSize);
    EXPECT_EQ(rp.m_iFailedReads, c.failedReads);
    EXPECT_EQ(Inside(m_device).trialCounter(), c.trialCounter);
    EXPECT_EQ(Inside(m_device).m_iConnected(), c.connected);
    EXPECT_EQ(Inside(m_device).m_iLastError(), c.lastError);
    EXPECT_EQ(m_platform.WantedCounts().size(), c.platformReads);
    // Whatever was thrown away leaves no stale bytes behind the gathered ones.
    for (int32_t i = rp.m_itotalBytesRead; i < READPACKETLIMIT; ++i) {
        ASSERT_EQ(rp.m_PacketData[i], 0) << i;
    }
}

// Puts the packet in the state it has after gathering bytes of unknown size.
std::function<void(ReadPacket&)> Gathered(const Bytes& bytes, int32_t bytesToRead,
                                          int32_t assumedSize = 0) {
    // Captures bytes by value so the closure still holds them when it runs inside the test; it
    // sets neither m_iReadState nor m_iFailedReads, so those keep the values the packet already
    // had.
    return [=](ReadPacket& rp) {
        std::copy(bytes.begin(), bytes.end(), rp.m_PacketData);
        rp.m_itotalBytesRead = static_cast<int32_t>(bytes.size());
        rp.m_iBytesToRead = bytesToRead;
        rp.m_iAssumedSize = assumedSize;
    };
}

// Two junk bytes, then the first four bytes of kAck; the JunkBeforeTheStartByte trace shows the
// reader dropping the junk and keeping the four bytes from 0x02 on.
const Bytes kJunkFirst = {0xAA, 0xBB, 0x02, 0xC9, 0x02, 0x11};
// The last two bytes of kAck, which complete it once the first read has left four bytes gathered.
const Bytes kJunkRest = {kAck[4], kAck[5]};

// In LengthByte76IsTheLargest the length byte 0x4C is 76 and the table expects an assumed size of
// 80 with 74 still to read, 80 minus the six gathered, while 0x4D in LengthByte77 is refused and
// resets the packet. PartialSmallerThanAsked grows the packet 6, 8, 10 over three platform reads.
// PartialWhoseAppendFails seeds a 0x4D length byte, so the appended byte hits the size check and
// everything resets. ChunkPastTheBufferIsDiscarded seeds 500 bytes, receives 20 more and ends with
// an empty packet.
INSTANTIATE_TEST_SUITE_P(
    Chunks, ReaderTest,
    ::testing::Values(
        ReaderCase{"SixBytesAtOnce", nullptr, {Ok(kAck)}, {0}, 4, kAck, 0, 6, 0, 0, 1, 0, "", 1},
        ReaderCase{"SixThenFour",
                   nullptr,
                   {Ok(kTenHead), Ok(kTenTail)},
                   {0, 0},
                   4,
                   kTen,
                   0,
                   10,
                   0,
                   0,
                   1,
                   0,
                   "",
                   2},
        ReaderCase{"JunkBeforeTheStartByte",
                   nullptr,
                   {Ok(kJunkFirst), Ok(kJunkRest)},
                   {0, 0},
                   4,
                   kAck,
                   0,
                   6,
                   0,
                   0,
                   1,
                   0,
                   TraceLine("addtoPacketData bytesread < 6", {0x02, 0xC9, 0x02, 0x11}),
                   2},
        ReaderCase{"NoStartByte",
                   nullptr,
                   {Ok({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   1,
                   0,
                   1,
                   0,
                   TraceLine("error no start found!"),
                   1},
        ReaderCase{"LengthByte77",
                   nullptr,
                   {Ok({0x02, 0xC4, 0x4D, 0x01, 0x02, 0x03})},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   0,
                   1,
                   1,
                   0,
                   TraceLine("PACKET SIZE IS WRONG", {0x02, 0xC4, 0x4D, 0x01, 0x02, 0x03}),
                   1},
        ReaderCase{"LengthByte76IsTheLargest",
                   nullptr,
                   {Ok({0x02, 0xC4, 0x4C, 0x01, 0x02, 0x03})},
                   {0},
                   0,
                   {0x02, 0xC4, 0x4C, 0x01, 0x02, 0x03},
                   74,
                   80,
                   0,
                   0,
                   1,
                   0,
                   "",
                   1},
        ReaderCase{"PendingThenCollected",
                   nullptr,
                   {Fail(DROVO_READ_PENDING), Ok(kAck)},
                   {-1, 0},
                   4,
                   kAck,
                   0,
                   6,
                   1,
                   0,
                   1,
                   0,
                   "",
                   2},
        ReaderCase{"ShortFirstRead",
                   nullptr,
                   {Ok({0x02, 0xC9, 0x02})},
                   {0},
                   0,
                   {},
                   6,
                   0,
                   0,
                   0,
                   1,
                   0,
                   "[TI:D] ERROR Device::Read Device 1240\n" + TraceLine("Read Error"),
                   1},
        // Mended: the bytes past the announced size are kept for the next packet.
        ReaderCase{"LongerThanAnnounced",
                   nullptr,
                   {Ok(kJunkFirst), Ok(Cat(kJunkRest, {0xEE, 0xEE}))},
                   {0, 0},
                   4,
                   kAck,
                   0,
                   6,
                   0,
                   0,
                   1,
                   DROVO_MORE_TO_READ,
                   TraceLine("addtoPacketData bytesread < 6", {0x02, 0xC9, 0x02, 0x11}) +
                       "[TI:D] ASSUMED SIZE IS WRONG! bytesread = 8 assumedsize = 6 "
                       "bytestoRead=2 bytesread=4 \n" +
                       TraceLine("more to read", Cat(kAck, {0xEE, 0xEE})) +
                       "[TI:D] ERROR Device::Read Device 1300\n",
                   2},
        ReaderCase{"PartialThatCompletes",
                   nullptr,
                   {Fail(DROVO_PARTIAL_READ, kAck)},
                   {0},
                   4,
                   kAck,
                   0,
                   6,
                   0,
                   0,
                   1,
                   0,
                   TraceLine("ERROR_PARTIALREAD") +
                       TraceLine("ERROR_PARTIALREAD-rp->m_iBytesToRead== bytesRead + "
                                 "rp->m_itotalBytesRead"),
                   1},
        ReaderCase{"PartialLargerThanAsked",
                   nullptr,
                   {Ok(kTenHead), Fail(DROVO_PARTIAL_READ, Cat(kTenTail, {0x77}))},
                   {0, 0, 0},
                   4,
                   kTen,
                   0,
                   10,
                   0,
                   0,
                   1,
                   0,
                   TraceLine("ERROR_PARTIALREAD") +
                       TraceLine("ERROR_PARTIALREAD-store what we got") +
                       TraceLine("ERROR_PARTIALREAD-bytesRead > rp->m_iBytesToRead"),
                   2},
        ReaderCase{
            "PartialSmallerThanAsked",
            nullptr,
            {Ok(kTenHead), Fail(DROVO_PARTIAL_READ, {kTen[6], kTen[7]}), Ok({kTen[8], kTen[9]})},
            {0, 0, 0},
            4,
            kTen,
            0,
            10,
            0,
            0,
            1,
            0,
            TraceLine("ERROR_PARTIALREAD") + TraceLine("ERROR_PARTIALREAD-store what we got") +
                TraceLine("ERROR_PARTIALREAD-we asked for x amount but got less, move on "
                          "to next read") +
                "[TI:D] totalbytesread = 6 assumedsize = 10 bytestoRead=4 bytesread=2 \n" +
                TraceLine("ERROR_PARTIALREAD after addtopacket",
                          Bytes(kTen.begin(), kTen.begin() + 8)) +
                "[TI:D] Setting to read ready bytesread = 8 assumedsize = 10 "
                "bytestoRead=2 bytesread=2 \n",
            3},
        ReaderCase{"PartialOverThePacketLimit",
                   Gathered(Bytes(512, 0x02), 4, 6),
                   {Fail(DROVO_PARTIAL_READ, {0x01})},
                   {-1},
                   0,
                   Bytes(512, 0x02),
                   4,
                   6,
                   1,
                   0,
                   1,
                   0,
                   TraceLine("ERROR_PARTIALREAD") + TraceLine("READ OVER PACKET LIMIT"),
                   1},
        ReaderCase{"PartialWhoseAppendFails",
                   Gathered({0x02, 0xC4, 0x4D, 0x00}, 2),
                   {Fail(DROVO_PARTIAL_READ, {0x05})},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   0,
                   1,
                   1,
                   0,
                   TraceLine("ERROR_PARTIALREAD") +
                       TraceLine("ERROR_PARTIALREAD-store what we got") +
                       TraceLine("ERROR_PARTIALREAD-we asked for x amount but got less, move on "
                                 "to next read") +
                       "[TI:D] totalbytesread = 4 assumedsize = 0 bytestoRead=2 bytesread=1 \n" +
                       TraceLine("PACKET SIZE IS WRONG", {0x05}) +
                       TraceLine("ERROR_PARTIALREAD-ret == -1"),
                   1},
        ReaderCase{"BadParameterKeepsAPositiveRequest",
                   Gathered({0x02, 0xC9}, 4),
                   {Fail(DROVO_BAD_PARAMETER)},
                   {-1},
                   0,
                   {0x02, 0xC9},
                   4,
                   0,
                   0,
                   0,
                   1,
                   0,
                   TraceLine("ERROR_BADPARAMETER", {0x02, 0xC9}),
                   1},
        ReaderCase{"BadParameterResetsANegativeRequest",
                   Gathered({0x02, 0xC9}, -2),
                   {Fail(DROVO_BAD_PARAMETER)},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   1,
                   0,
                   1,
                   0,
                   TraceLine("ERROR_BADPARAMETER", {0x02, 0xC9}),
                   1},
        ReaderCase{"InternalErrorResets",
                   Gathered({0x02, 0xC9}, 4),
                   {Fail(DROVO_INTERNAL_ERROR)},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   1,
                   0,
                   1,
                   0,
                   TraceLine("ERROR_INTERNALERROR", {0x02, 0xC9}),
                   1},
        ReaderCase{"NothingToReadResets",
                   Gathered({0x02, 0xC9}, 4),
                   {Fail(DROVO_NO_READ)},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   1,
                   0,
                   1,
                   0,
                   TraceLine("ERROR_DROVONOREAD"),
                   1},
        ReaderCase{"FailedReadClosesTheDevice",
                   nullptr,
                   {Fail(DROVO_FAILED_TO_READ)},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   0,
                   0,
                   -1,
                   0,
                   TraceLine("ERROR_FAILED_TO_READ"),
                   1},
        ReaderCase{"UnknownErrorClosesTheDevice",
                   nullptr,
                   {Fail(DROVO_READ_INCOMPLETE)},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   0,
                   0,
                   -1,
                   0,
                   "[TI:D] ERROR??? 202006 Device::Read Device 1437\n",
                   1},
        // Mended: a chunk that cannot fit behind the gathered bytes is thrown away with them.
        ReaderCase{"ChunkPastTheBufferIsDiscarded",
                   Gathered(Bytes(500, 0x02), 20),
                   {Ok(Bytes(20, 0x03))},
                   {-1},
                   0,
                   {},
                   6,
                   0,
                   1,
                   0,
                   1,
                   0,
                   TraceLine("rp->m_itotalBytesRead >= READPACKETLIMIT", Bytes(500, 0x02)),
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// Back-to-back replies read in chunks that do not line up with them: every reply comes out
// whole, in order, whatever junk or short reply went before.
TEST(ReaderPhase, BackToBackRepliesKeepTheirPhase) {
    // A second acknowledgement, built with a different argument, to follow kAck in the stream.
    const Bytes ack2 = MakeAck(0x20);
    const Bytes shortReply = {0x02, 0xC9, 0x00, 0x23};  // no payload: 4 bytes
    // Steps are always queued as errors below, so only Fail steps belong there; the stream is fed
    // after them.
    struct Case {
        const char* name;
        std::vector<Step> steps;  // scripted reads before the stream
        Bytes stream;
        std::vector<Bytes> packets;
    };
    // PartialReadOfJunkFirst starts with a partial read of two junk bytes; ShortReplyBeforeAnother
    // expects the four-byte reply to come out on its own; FalseStartByteInJunk puts a 0x02 inside
    // junk that must not produce a packet.
    const Case cases[] = {
        {"PartialReadOfJunkFirst",
         {Fail(DROVO_PARTIAL_READ, {0xAA, 0xBB})},
         Cat(Cat(kAck, ack2), kTen),
         {kAck, ack2, kTen}},
        {"ShortReplyBeforeAnother", {}, Cat(Cat(shortReply, kAck), ack2), {shortReply, kAck, ack2}},
        {"FalseStartByteInJunk", {}, Cat(Cat({0x02, 0x55, 0x60, 0x01}, kAck), ack2), {kAck, ack2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh platform and device per case, so no bytes or state carry from one case into the
        // next; the platform is declared first so it outlives the device.
        ScriptedPlatform platform;
        DevicePtr device = NewDevice();
        Inside(device).m_pPlatform() = &platform;
        for (const Step& step : c.steps)
            platform.QueueReadError(step.error, step.bytes);
        platform.Feed(c.stream);
        ReadPacket& rp = Inside(device).m_ReadPacket();
        std::vector<Bytes> packets;
        StdoutCapture capture;
        // At most 40 calls, so a reader that never completes ends the loop instead of hanging; it
        // stops early once every expected packet is out.
        for (int i = 0; i < 40 && packets.size() < c.packets.size(); ++i) {
            Inside(device).Read(&rp, 1);
            if (rp.m_iReadState == READ_STATE_COMPLETE) {
                packets.emplace_back(rp.m_PacketData, rp.m_PacketData + rp.m_itotalBytesRead);
                // Empties the packet so the next reply is gathered into a fresh one.
                Device::ResetReadPacket(&rp);
            }
        }
        // The trace output is collected but not compared; only the packets matter here.
        capture.Finish();
        EXPECT_EQ(packets, c.packets);
    }
}

TEST(ReaderModes, PendingReadIsCollectedWithoutStartingANewOne) {
    ScriptedPlatform platform;
    DevicePtr device = NewDevice();
    Inside(device).m_pPlatform() = &platform;
    // The first read reports pending, the second delivers kAck.
    platform.QueueReadError(DROVO_READ_PENDING);
    platform.QueueRead(kAck);
    // Awaiting flag 0 here: the pending first call returns -1, the second returns 0 with the
    // packet complete.
    EXPECT_EQ(Inside(device).Read(&Inside(device).m_ReadPacket(), 0), -1);
    EXPECT_EQ(Inside(device).Read(&Inside(device).m_ReadPacket(), 0), 0);
    // The platform sees mode 0 for the read that starts and mode 1 for the one that collects the
    // pending result.
    EXPECT_EQ(platform.ReadModes(), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Inside(device).m_ReadPacket().m_iReadState, READ_STATE_COMPLETE);
    // m_iReadStarted is still 1 after the packet completes.
    EXPECT_EQ(Inside(device).m_iReadStarted(), 1);
}

TEST(ReaderSilence, CountsAnErrorOnlyWhileAnAnswerIsAwaited) {
    // Runs once awaiting an answer and once not; the steps are otherwise the same.
    for (int32_t awaiting : {1, 0}) {
        ScriptedPlatform platform;
        DevicePtr device = NewDevice();
        Inside(device).m_pPlatform() = &platform;
        ReadPacket& rp = Inside(device).m_ReadPacket();
        StdoutCapture capture;
        // With nothing queued every call fails; each one is counted in m_iFailedReads and reaches
        // the platform, so 201 failures alone do not trip the silence check.
        for (int i = 0; i < 201; ++i)
            ASSERT_EQ(Inside(device).Read(&rp, awaiting), -1);
        EXPECT_EQ(rp.m_iFailedReads, 201);
        EXPECT_EQ(platform.WantedCounts().size(), 201u);
        capture.Finish();
        // Silence is measured as time: the threshold has passed since the last progress.
        rp.m_iQuietSinceNs -= kSilenceNs;
        StdoutCapture silence;
        EXPECT_EQ(Inside(device).Read(&rp, awaiting), -1);
        EXPECT_EQ(NormalizeTraces(silence.Finish()),
                  awaiting ? TraceLine("NO RESPONSE IN GIVEN THRESHOLD") : "");
        // The silent call makes no platform read, clears the failed-read count and m_iReadStarted,
        // and raises trialCounter only when awaiting is 1.
        EXPECT_EQ(platform.WantedCounts().size(), 201u);
        EXPECT_EQ(rp.m_iFailedReads, 0);
        EXPECT_EQ(Inside(device).trialCounter(), awaiting);
        EXPECT_EQ(Inside(device).m_iReadStarted(), 0);
    }
}

}  // namespace
