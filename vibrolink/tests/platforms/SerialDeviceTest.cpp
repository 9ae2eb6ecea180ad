// A Device talking through the serial platform to the simulated controller on a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ActionRecord.h"
#include "DeviceTestAccess.h"
#include "DeviceTestSupport.h"
#include "DrovoErrorCodes.h"
#include "PlatformSerial.h"
#include "Poll.h"
#include "SimController.h"
#include "StdoutCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One call of the response callback. hasPacket is false when the device called back with a null
// packet; the hang-up and silence tests expect exactly one such call, and expect it last.
struct Response {
    int32_t id;
    bool hasPacket;
    Bytes bytes;
};

// The device calls back while the test thread polls the list, so RecordResponse and Responses both
// go through this lock. The list is global, which is why SetUp clears it for each test.
std::mutex g_responsesLock;
std::vector<Response> g_responses;

// With a null packet only the ID is kept: length is not read and the bytes stay empty.
void RecordResponse(int32_t id, const uint8_t* packet, int32_t length) {
    std::lock_guard<std::mutex> lock(g_responsesLock);
    g_responses.push_back(
        {id, packet != nullptr, packet ? Bytes(packet, packet + length) : Bytes()});
}

// Returns a copy, so a test can index into it without holding the lock while further callbacks
// append.
std::vector<Response> Responses() {
    std::lock_guard<std::mutex> lock(g_responsesLock);
    return g_responses;
}

// Builds a one-tactor on-time action for AddToList. A nonzero result from TacOnTime fails the
// test, but the action is still returned.
Action* Pulse(int32_t delay, uint32_t tactor, int32_t durationMs) {
    Action* action = AllocateAction(10);
    EXPECT_EQ(TacOnTime(action, delay, tactor, durationMs), 0);
    return action;
}

// Each test gets its own simulated controller in m_sim, built with the fixture. SetUp stops the
// test at once if its pty did not open.
class SerialDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_sim.Ok());
        std::lock_guard<std::mutex> lock(g_responsesLock);
        g_responses.clear();
    }
    void TearDown() override { Device::Destroy(m_device); }

    // The ID is set before connecting, so every callback from this device carries 3; the first
    // test checks this on its third response.
    int32_t Connect() {
        m_device = new Device();
        Inside(m_device).m_ID() = 3;
        return m_device->Connect(m_sim.PortName().c_str(), PLATFORM_TYPE_SERIAL, RecordResponse,
                                 &m_cancel);
    }

    // Waits for the controller's next packet and returns it as received.
    Bytes NextPacket() {
        // Each call consumes one index, whether or not a packet arrives in time. Consecutive calls
        // therefore walk the received packets in order, and a timeout yields empty bytes.
        size_t index = m_seen++;
        if (!m_sim.WaitForPackets(index + 1, std::chrono::seconds(10)))
            return {};
        return m_sim.Packets()[index].raw;
    }

    drovo_sim::SimController m_sim;
    CancelFlag m_cancel{0};
    Device* m_device = nullptr;
    size_t m_seen = 0;
};

TEST_F(SerialDevice, ExchangesTheWorkedExamplePackets) {
    m_sim.SetFirmware(0x22, 0x05);
    ASSERT_EQ(Connect(), 0);
    // The first packet is the connect-time firmware request.
    EXPECT_EQ(NextPacket(), (Bytes{0x02, 0x0A, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA3}));
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_iFirmwareMajor() == 0x22; }));
    // This firmware, 0x22.0x05, must give a list limit of 192 actions.
    EXPECT_EQ(m_device->GetMaxActions(), 192);

    Action* gain = AllocateAction(10);
    ASSERT_EQ(SetGain(gain, 5, 2, 200), 0);
    // Two actions handed over in one AddToList call must travel together in one packet.
    Action* run[] = {Pulse(0, 1, 100), gain};
    ASSERT_EQ(m_device->AddToList(run, 2), 0);
    EXPECT_EQ(NextPacket(), (Bytes{0x02, 0x0A, 0x02, 0x08, 0x00, 0x11, 0x00, 0x01, 0x0A, 0x20, 0x05,
                                   0x02, 0xC8, 0x1D}));
    // Waiting until no answer is outstanding keeps the next pulse from joining a packet still in
    // flight, so it goes alone.
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    ASSERT_EQ(m_device->AddToList(Pulse(0, 1, 100)), 0);
    EXPECT_EQ(NextPacket(), (Bytes{0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD}));

    // The firmware reply comes first, then one acknowledgement for each command packet. The
    // two-action packet is acknowledged by its first command, 0x11.
    ASSERT_TRUE(PollUntil([] { return Responses().size() >= 3; }));
    std::vector<Response> responses = Responses();
    EXPECT_EQ(responses[0].bytes, drovo_sim::reply::Firmware(0x22, 0x05));
    EXPECT_EQ(responses[1].bytes, drovo_sim::reply::Acknowledge(0x11));
    EXPECT_EQ(responses[2].bytes, drovo_sim::reply::Acknowledge(0x11));
    EXPECT_EQ(responses[2].id, 3);
}

TEST_F(SerialDevice, RepliesInPiecesAndAfterJunkArriveWhole) {
    m_sim.SetFirmware(0x05, 0x02);
    m_sim.SetSegments({4, 8, 12});
    // Replies arrive three bytes at a time, 4 ms apart, so the device must rebuild each reply
    // before reading it.
    m_sim.SetChunking(3, std::chrono::milliseconds(4));
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_iFirmwareMajor() == 0x05; }));
    EXPECT_EQ(Inside(m_device).m_iFirmwareMinor(), 0x02);

    Action* segments = AllocateAction(10);
    ASSERT_EQ(GetSegmentList(segments, 0), 0);
    ASSERT_EQ(m_device->AddToList(segments), 0);
    ASSERT_TRUE(PollUntil([&] { return m_device->GetSegments().size() == 3; }));
    // Each segment runs from one past the previous end up to its given tactor: {4, 8, 12} becomes
    // 1–4, 5–8 and 9–12.
    EXPECT_EQ(m_device->GetSegments(), (std::vector<Segment>{{1, 4}, {5, 8}, {9, 12}}));

    // From here every reply is preceded by two stray bytes. The acknowledgement must still be
    // recorded whole, and the device must stay connected.
    m_sim.SetJunkPrefix({0x55, 0xAA});
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    ASSERT_EQ(m_device->AddToList(Pulse(0, 2, 200)), 0);
    ASSERT_TRUE(PollUntil([] { return Responses().size() >= 3; }));
    EXPECT_EQ(Responses()[2].bytes, drovo_sim::reply::Acknowledge(0x11));
    EXPECT_EQ(Inside(m_device).m_iConnected(), 1);
}

Action* GainRamp(uint32_t tactor) {
    Action* action = AllocateAction(10);
    EXPECT_EQ(Ramp(action, 0, tactor, 0x20, 10, 200, 500, 0), 0);
    return action;
}

// Queues count ramps, as many at a time as the list takes, and waits until they all reached
// the controller. Returns the packets that carried them.
std::vector<drovo_sim::SimPacket> QueueRamps(Device& device, drovo_sim::SimController& sim,
                                             int count) {
    // Every ramp that is counted must have been sent after this point.
    const size_t before = sim.PacketCount();
    int queued = 0;
    while (queued < count) {
        // Room is 190 minus what is queued, and a batch takes at most 150 of it. Example: with 300
        // ramps and an empty list, the first batch is 150 and the next waits until the count drops
        // to 40 or below. With no room, it sleeps 1 ms and checks again.
        const int room = 190 - Inside(device).m_iActionCount();
        const int batch = std::min(count - queued, std::min(room, 150));
        if (batch <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::vector<Action*> ramps;
        for (int i = 0; i < batch; ++i)
            ramps.push_back(GainRamp(1 + (queued + i) % 8));
        EXPECT_EQ(device.AddToList(ramps.data(), batch), 0);
        queued += batch;
    }
    auto rampsSent = [&] {
        size_t total = 0;
        std::vector<drovo_sim::SimPacket> packets = sim.Packets();
        for (size_t i = before; i < packets.size(); ++i)
            total += packets[i].Has(0x2A) ? packets[i].actions.size() : 0;
        return total;
    };
    EXPECT_TRUE(PollUntil([&] { return rampsSent() >= static_cast<size_t>(count); }));
    std::vector<drovo_sim::SimPacket> packets = sim.Packets();
    return std::vector<drovo_sim::SimPacket>(packets.begin() + before, packets.end());
}

TEST_F(SerialDevice, RampsPastOnePacketAllReachTheWireInPacketsOfAtMost1024Bytes) {
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_iFirmwareMajor() == 0x22; }));
    // 102 ramps and 300 ramps both go through the batching in QueueRamps. Each packet must stay
    // within 1024 bytes, and the actions in all packets after the start must add up to exactly the
    // count queued.
    for (int count : {102, 300}) {
        SCOPED_TRACE(count);
        std::vector<drovo_sim::SimPacket> packets = QueueRamps(*m_device, m_sim, count);
        size_t ramps = 0;
        for (const drovo_sim::SimPacket& packet : packets) {
            EXPECT_LE(packet.raw.size(), 1024u);
            EXPECT_TRUE(packet.checksumOk && packet.decoded);
            ramps += packet.actions.size();
        }
        EXPECT_EQ(ramps, static_cast<size_t>(count));
        EXPECT_EQ(Inside(m_device).m_iConnected(), 1);
        EXPECT_EQ(Inside(m_device).m_iLastError(), 0);
    }
    // And it keeps sending.
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    const size_t before = m_sim.PacketCount();
    ASSERT_EQ(m_device->AddToList(Pulse(0, 1, 100)), 0);
    EXPECT_TRUE(m_sim.WaitForPackets(before + 1, std::chrono::seconds(10)));
}

TEST_F(SerialDevice, SilenceBringsAResendThenTheFirmwareProbeThenTheClose) {
    ASSERT_EQ(Connect(), 0);
    // Consumes the connect's firmware request, so the next call sees the pulse.
    NextPacket();
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_iFirmwareMajor() == 0x22; }));
    m_sim.SetSilent(true);
    ASSERT_EQ(m_device->AddToList(Pulse(0, 1, 100)), 0);
    const Bytes pulse = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
    EXPECT_EQ(NextPacket(), pulse);
    EXPECT_EQ(NextPacket(), pulse) << "resent after the silence";
    // The probe repeats the connect-time request, except for a 0x00 header byte where commands
    // carry 0x0A.
    EXPECT_EQ(NextPacket(), (Bytes{0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA9}));
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_bThreadRunning() == 0; }));
    // After the probe goes unanswered, the worker stops and the last callback has no packet.
    EXPECT_FALSE(Responses().back().hasPacket);
}

TEST_F(SerialDevice, HangUpStopsTheDeviceWithOneFinalCallback) {
    ASSERT_EQ(Connect(), 0);
    // At least one reply must arrive before the hang-up, so the stop follows an established
    // connection.
    ASSERT_TRUE(PollUntil([] { return !Responses().empty(); }));
    m_sim.HangUp();
    ASSERT_TRUE(PollUntil([&] { return Inside(m_device).m_bThreadRunning() == 0; }));
    std::vector<Response> responses = Responses();
    int finals = 0;
    for (const Response& response : responses) {
        if (!response.hasPacket) {
            ++finals;
            EXPECT_EQ(response.id, 3);
            EXPECT_TRUE(response.bytes.empty());
        }
    }
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(responses.back().hasPacket, false);
    EXPECT_NE(Inside(m_device).m_iConnected(), 1);
}

TEST(SerialPlatformConnect, PrintsTheHandleLineAndReportsTheModulesCode) {
    PlatformSerial platform;
    DeviceConnection connection;
    connection.portName = "/dev/no-such-serial-port";
    StdoutCapture capture;
    // A port that cannot be opened must fail Connect, print exactly these two lines and leave the
    // handle null.
    EXPECT_EQ(platform.Connect(connection), DROVO_CONNECT_FAILED);
    EXPECT_EQ(capture.Finish(),
              "[TI:D] Break from Serial 0 /dev/no-such-serial-port\n"
              "[TI:D] ERROR PlatformSerial::Connect PlatformSerial 110\n");
    EXPECT_EQ(connection.handle, nullptr);
}

// Each step of resend, probe and close runs as soon as its condition holds. The closing step
// follows an unanswered probe on the next cycle: in testing mode a command queued 100 ms after
// the probe (half the silence limit) is sent, not discarded by a closing step run late.
TEST_F(SerialDevice, TheClosingStepFollowsAnUnansweredProbeOnTheNextCycle) {
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(
        PollUntil([&] { return Inside(m_device).m_iFirmwareMajor() >= 0 && m_device->IsIdle(); }));
    // With this cleared, the two refusals below do not close the device.
    Inside(m_device).m_bCloseOnNak() = 0;
    m_sim.ReplyNextWith(drovo_sim::reply::Refuse(0x11, 5));
    m_sim.ReplyNextWith(drovo_sim::reply::Refuse(0x11, 5));
    m_sim.ReplyNextWith({});  // the probe goes unanswered
    // Expected traffic from base: the first pulse, refused; the second pulse, refused; then the
    // unanswered probe.
    const size_t base = m_sim.PacketCount();
    ASSERT_EQ(m_device->AddToList(Pulse(0, 1, 100)), 0);
    // In testing mode the resend step only empties the list.
    ASSERT_TRUE(
        PollUntil([&] { return Inside(m_device).ls_trialCounter() == 1 && m_device->IsIdle(); }));
    ASSERT_EQ(m_device->AddToList(Pulse(0, 2, 100)), 0);
    ASSERT_TRUE(m_sim.WaitForPackets(base + 3, std::chrono::seconds(10)));
    EXPECT_TRUE(m_sim.Packets()[base + 2].Has(0x42));
    // Half the silence limit passes after the probe; the third pulse must still go out as packet
    // base+3, and nothing may be counted as dropped unsent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(m_device->AddToList(Pulse(0, 3, 100)), 0);
    ASSERT_TRUE(m_sim.WaitForPackets(base + 4, std::chrono::seconds(2)))
        << "the command was discarded";
    EXPECT_EQ(m_sim.Packets()[base + 3].raw,
              (Bytes{0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x03, 0x0A, 0xFF}));
    EXPECT_EQ(Inside(m_device).m_Stats().Snapshot().actionsDroppedUnsent, 0u);
}

// A first error while Connect still waits on its firmware request holds the resend back; the
// resend goes out as soon as Connect stops waiting, not after a silence limit.
TEST_F(SerialDevice, AResendHeldBackDuringConnectGoesOutWhenConnectReturns) {
    // The firmware request is refused once, yet Connect still returns 0.
    m_sim.ReplyNextWith(drovo_sim::reply::Refuse(0x42, 5));
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(m_sim.WaitForPackets(2, std::chrono::seconds(2)))
        << "the held-back resend did not go out";
    const std::vector<drovo_sim::SimPacket> packets = m_sim.Packets();
    // The resend repeats the first request byte for byte.
    EXPECT_EQ(packets[1].raw, packets[0].raw);
    // The answer to the resend clears the error count once the worker has taken all of it.
    EXPECT_TRUE(PollUntil([&] {
        return Inside(m_device).m_iFirmwareMajor() >= 0 && Inside(m_device).trialCounter() == 0;
    }));
}

}  // namespace
