// The simulated controller, driven through the serial module as a host would drive it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DrovoErrorCodes.h"
#include "DrovoSerial.h"
#include "SimController.h"

namespace {

using Bytes = std::vector<uint8_t>;
using drovo_sim::SimController;
namespace reply = drovo_sim::reply;

// Fixture that connects the serial module to a fresh SimController's pseudo-terminal, so each test
// talks to the simulator through the same calls a host program would make.
class SimHost : public ::testing::Test {
  protected:
    // If the simulator could not open its port, the test stops here before serial_Connect is tried
    // on an unusable name.
    void SetUp() override {
        ASSERT_TRUE(m_sim.Ok());
        m_port = serial_Connect(m_sim.PortName().c_str());
        ASSERT_NE(m_port, nullptr);
    }
    // Closes only a port that actually connected. It passes m_record, so a read left pending by
    // Receive is ended together with the port.
    void TearDown() override {
        if (m_port) {
            serial_Close(m_port, &m_record, nullptr);
        }
    }

    // serial_Write must report that every byte was accepted; a short write fails the test at once.
    void Send(const Bytes& bytes) {
        ASSERT_EQ(serial_Write(m_port, nullptr, bytes.data(), static_cast<int32_t>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }

    // Reads until `count` bytes have come, the port fails, or `limit` passes.
    Bytes Receive(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // mode stays 0 for a fresh read. After a DROVO_READ_PENDING result it becomes 1, so the
        // next serial_Read continues the pending read through m_record instead of starting a new
        // one.
        Bytes got;
        int32_t mode = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            uint8_t buffer[512];
            int32_t n = 0;
            int want = static_cast<int>(count - got.size());
            int result = serial_Read(m_port, &m_record, want, buffer, &n, mode);
            int error = result < 0 ? serial_GetLastDrovoError() : 0;
            // A partial read still delivers n bytes, so they are kept just like those from a full
            // success. With no error, n is trusted as the byte count.
            if (result == 0 || error == DROVO_PARTIAL_READ) {
                got.insert(got.end(), buffer, buffer + n);
            }
            // A failed read means the port is gone, for example after HangUp. It is recorded for
            // the hang-up tests and the loop ends rather than waiting out the limit.
            if (error == DROVO_FAILED_TO_READ) {
                m_failed = true;
                break;
            }
            mode = error == DROVO_READ_PENDING ? 1 : 0;
            // Nothing ready yet: pause 1 ms so the loop polls instead of spinning until the
            // deadline.
            if (error == DROVO_NO_READ || error == DROVO_READ_PENDING) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return got;
    }

    SimController m_sim;
    DrovoSerialHandle m_port = nullptr;
    DrovoIoRecord m_record = {};
    // Set only by Receive when a read fails; never reset within a test.
    bool m_failed = false;
};

TEST_F(SimHost, DecodesHostPacketsAndAnswersThem) {
    struct Case {
        Bytes packet;
        const char* line;
        Bytes answer;
    };
    // The fifth case is the first with its last byte changed from FD to FE, so only its checksum
    // differs and it is refused with code 2. The sixth has command 0x77, which the decoder cannot
    // read, so it is refused with code 4.
    const Case cases[] = {
        {{0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD},
         "tf 10, 1 action, 4 payload bytes, checksum ok: Pulse delay 0 [01 0A]",
         reply::Acknowledge(0x11)},
        {{0x02, 0x0A, 0x02, 0x08, 0x00, 0x11, 0x00, 0x01, 0x0A, 0x20, 0x05, 0x02, 0xC8, 0x1D},
         "tf 10, 2 actions, 8 payload bytes, checksum ok: Pulse delay 0 [01 0A]; "
         "SetGain delay 5 [02 C8]",
         reply::Acknowledge(0x11)},
        {{0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA9},
         "tf 0, 1 action, 2 payload bytes, checksum ok: ReadFirmwareVersion delay 0 []",
         {0x02, 0xC8, 0x03, 0x42, 0x05, 0x22, 0x46}},
        {{0x02, 0x0A, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00, 0x07, 0xE2},
         "tf 10, 2 actions, 5 payload bytes, checksum ok: Stop delay 0 []; Stop delay 0 [07]",
         reply::Acknowledge(0x01)},
        {{0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFE},
         "tf 10, 1 action, 4 payload bytes, checksum BAD: Pulse delay 0 [01 0A]",
         reply::Refuse(0x11, 2)},
        {{0x02, 0x0A, 0x01, 0x02, 0x00, 0x77, 0x00, 0x96},
         "tf 10, 1 action, 2 payload bytes, checksum ok: undecodable [02 0A 01 02 00 77 00 96]",
         reply::Refuse(0x77, 4)},
    };
    // Packets accumulate over the loop, so the i-th wait is for i + 1 packets in total, and
    // Packets()[i] is the packet this iteration sent.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        Send(c.packet);
        ASSERT_TRUE(m_sim.WaitForPackets(i + 1, std::chrono::seconds(5)));
        drovo_sim::SimPacket packet = m_sim.Packets()[i];
        EXPECT_EQ(packet.raw, c.packet);
        EXPECT_EQ(packet.Describe(), c.line);
        // Only the answer's own length is read, so any extra byte left over would spoil the next
        // case's comparison.
        EXPECT_EQ(Receive(c.answer.size()), c.answer) << c.line;
    }
}

// The two bytes in front are not 0x02, so the decoder must step past them to the start byte and
// still find the packet whole with a correct checksum.
TEST_F(SimHost, JunkBeforeAPacketIsSkipped) {
    Send({0x55, 0xAA, 0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD});
    ASSERT_TRUE(m_sim.WaitForPackets(1, std::chrono::seconds(5)));
    EXPECT_TRUE(m_sim.Packets()[0].checksumOk);
}

TEST_F(SimHost, AnswersConfiguredFirmwareAndSegments) {
    m_sim.SetFirmware(0x05, 0x10);
    m_sim.SetSegments({4, 8});
    // Firmware request and segment-list request in one packet: both answers, in order.
    Bytes packet = {0x02, 0x0A, 0x02, 0x04, 0x00, 0x42, 0x00, 0x45, 0x00, 0x00};
    // The placeholder checksum byte is overwritten with the XOR of the packet's other bytes and
    // 0xEA, the same rule the fixed packets follow.
    packet.back() = 0x02 ^ 0x0A ^ 0x02 ^ 0x04 ^ 0x42 ^ 0x45 ^ 0xEA;
    Send(packet);
    Bytes expected = reply::Firmware(0x05, 0x10);
    // The segment-list reply carries each segment's last value, 4 and 8 as set above, after the
    // 0x45 command byte. Its checksum is built by the same rule, which starts with the reply's own
    // 0x02.
    Bytes segments = {
        0x02, 0xC8, 0x03, 0x45, 0x04, 0x08, 0x02 ^ 0xC8 ^ 0x03 ^ 0x45 ^ 0x04 ^ 0x08 ^ 0xEA};
    expected.insert(expected.end(), segments.begin(), segments.end());
    EXPECT_EQ(Receive(expected.size()), expected);
}

// Three one-shot replies are queued, and four identical pulses then take them in the order they
// were queued. The fourth pulse finds the queue empty and gets the ordinary acknowledgement.
TEST_F(SimHost, InjectedRepliesReplaceTheNormalOnesInOrder) {
    const Bytes pulse = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
    m_sim.RefuseNext(16);
    m_sim.FaultListNext({{3, 1, 0x05}, {4, 2, 0x80}});
    m_sim.ReplyNextWith({0x02, 0xEE, 0x02, 0x00, 0x00, 0x06});
    Bytes expected = reply::Refuse(0x11, 16);
    Bytes faults = reply::FaultList(0x11, {{3, 1, 0x05}, {4, 2, 0x80}});
    // Pins reply::FaultList's layout byte for byte: the length byte 9 covers three header bytes
    // plus three bytes for each of the two faults.
    EXPECT_EQ(faults, (Bytes{0x02, 0xC4, 0x09, 0x11, 0x0A, 0x02, 0x03, 0x01, 0x05, 0x04, 0x02, 0x80,
                             0x02 ^ 0xC4 ^ 0x09 ^ 0x11 ^ 0x0A ^ 0x02 ^ 0x03 ^ 0x01 ^ 0x05 ^ 0x04 ^
                                 0x02 ^ 0x80 ^ 0xEA}));
    expected.insert(expected.end(), faults.begin(), faults.end());
    expected.insert(expected.end(), {0x02, 0xEE, 0x02, 0x00, 0x00, 0x06});
    Bytes acknowledge = reply::Acknowledge(0x11);
    expected.insert(expected.end(), acknowledge.begin(), acknowledge.end());
    for (int i = 0; i < 4; ++i) {
        Send(pulse);
    }
    EXPECT_EQ(Receive(expected.size()), expected);
}

// A silent controller still decodes and records the packet. The 200 ms read shows that no byte,
// not even one, comes back.
TEST_F(SimHost, SilentControllerRecordsButDoesNotAnswer) {
    m_sim.SetSilent(true);
    Send({0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD});
    ASSERT_TRUE(m_sim.WaitForPackets(1, std::chrono::seconds(5)));
    EXPECT_TRUE(Receive(1, std::chrono::milliseconds(200)).empty());
}

// Every report is preceded by its own copy of the junk prefix and goes out a few bytes at a time.
// Receive therefore has to gather the whole sequence from several reads.
TEST_F(SimHost, ReportsGoOutInChunksAfterJunk) {
    m_sim.SetJunkPrefix({0x99, 0x98});
    m_sim.SetChunking(3, std::chrono::milliseconds(5));
    m_sim.SendBeltChange(0x70);
    m_sim.SendControllerError();
    Bytes expected = {0x99, 0x98};
    Bytes belt = reply::BeltChange(0x70);
    expected.insert(expected.end(), belt.begin(), belt.end());
    expected.insert(expected.end(), {0x99, 0x98});
    Bytes error = reply::ControllerError();
    expected.insert(expected.end(), error.begin(), error.end());
    EXPECT_EQ(Receive(expected.size()), expected);
}

// After a hang-up even the first read fails, and the byte count is irrelevant because nothing
// arrives.
TEST_F(SimHost, HangUpFailsTheHostsReads) {
    m_sim.HangUp();
    EXPECT_TRUE(Receive(6).empty());
    EXPECT_TRUE(m_failed);
    m_sim.SendBeltChange(0x71);  // nothing left to send on: dropped quietly
}

// The counted injections leave a connect's firmware and segment requests alone, and count
// packets from the first one received.
TEST_F(SimHost, CountedInjectionsSkipTheOpeningExchange) {
    // The firmware request uses transfer frame 0, like the request a connect sends. It must be
    // answered normally even though refusals are armed.
    const Bytes firmware = {0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA9};
    const Bytes pulse = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
    // Armed together: the next two commands are refused with code 14, the one after that gets a
    // controller error, and the controller goes silent after five packets. The expected bytes show
    // the firmware packet counts toward silence but not toward the command injections.
    m_sim.RefuseCommands(2, 14);
    m_sim.ControllerErrorForNextCommand();
    m_sim.SetSilentAfter(5);
    for (const Bytes* packet : {&firmware, &pulse, &pulse, &pulse, &pulse, &pulse}) {
        Send(*packet);
    }
    Bytes expected = reply::Firmware(0x22, 0x05);
    for (const Bytes& next : {reply::Refuse(0x11, 14), reply::Refuse(0x11, 14),
                              reply::ControllerError(), reply::Acknowledge(0x11)}) {
        expected.insert(expected.end(), next.begin(), next.end());
    }
    EXPECT_EQ(Receive(expected.size()), expected);
    // Six packets recorded (firmware plus five pulses) but only five answers received, so the
    // fifth pulse met the silence.
    ASSERT_TRUE(m_sim.WaitForPackets(6, std::chrono::seconds(5)));
    EXPECT_TRUE(Receive(1, std::chrono::milliseconds(200)).empty());  // the sixth: silence
}

// The counted packet itself is still answered; only afterwards does the port drop, so the second
// read fails.
TEST_F(SimHost, HangsUpAfterTheCountedPacket) {
    m_sim.HangUpAfter(1);
    Send({0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD});
    EXPECT_EQ(Receive(6), reply::Acknowledge(0x11));
    EXPECT_TRUE(Receive(6).empty());
    EXPECT_TRUE(m_failed);
}

// One packet asks for the battery level (0x3A) and a self-test (0x30). Unconfigured, it gets a
// single acknowledgement naming its first command, which is exactly the six bytes read here.
TEST_F(SimHost, AnswersBatteryAndSelfTestWhenConfigured) {
    Bytes packet = {0x02, 0x0A, 0x02, 0x04, 0x00, 0x3A, 0x00, 0x30, 0x00, 0x00};
    packet.back() = drovo_sim::SimChecksum(packet.data(), packet.size() - 1);
    Send(packet);  // by default both are only acknowledged
    EXPECT_EQ(Receive(6), reply::Acknowledge(0x3A));
    m_sim.SetBatteryLevel(87);
    m_sim.SetSelfTestResult(0);
    Send(packet);
    // Once configured, each request gets its own data reply, in packet order. A self-test result
    // of 0 is reported as a plain data byte.
    Bytes expected = reply::Make(reply::kData, {0x3A, 87});
    Bytes passed = reply::Make(reply::kData, {0x30, 0});
    expected.insert(expected.end(), passed.begin(), passed.end());
    EXPECT_EQ(Receive(expected.size()), expected);
    // A nonzero self-test result is reported instead as a one-entry fault list carrying that
    // result as its code.
    m_sim.SetSelfTestResult(0x05);
    Send(packet);
    expected = reply::Make(reply::kData, {0x3A, 87});
    Bytes faults = reply::FaultList(0x30, {{1, 1, 0x05}});
    expected.insert(expected.end(), faults.begin(), faults.end());
    EXPECT_EQ(Receive(expected.size()), expected);
}

// Every reply builder must produce a frame that starts with 0x02, has length byte + 4 bytes in
// total and ends in its checksum, including an empty fault list and an empty segment list.
TEST(SimReplies, EveryReplyIsAtLeastSixBytesWithAValidChecksum) {
    const Bytes replies[] = {reply::Acknowledge(0x11), reply::Refuse(0x11, 20),
                             reply::FaultList(0, {}),  reply::Firmware(2, 5),
                             reply::Segments({}),      reply::BeltChange(0x71),
                             reply::ControllerError(), reply::Make(0x50, {})};
    for (const Bytes& bytes : replies) {
        ASSERT_GE(bytes.size(), 6u);
        EXPECT_EQ(bytes[0], 0x02);
        EXPECT_EQ(bytes.size(), bytes[2] + 4u);
        EXPECT_EQ(drovo_sim::SimChecksum(bytes.data(), bytes.size() - 1), bytes.back());
    }
}

// The observer is called on the simulator's own thread, so the counter it bumps is atomic. Only
// packets that contain the pulse command 0x11 are counted.
TEST(SimObserver, SeesEveryPacketOnTheWorkerThread) {
    SimController sim;
    std::atomic<int> seen{0};
    sim.SetPacketObserver([&](const drovo_sim::SimPacket& packet) {
        if (packet.Has(0x11)) {
            ++seen;
        }
    });
    DrovoSerialHandle port = serial_Connect(sim.PortName().c_str());
    ASSERT_NE(port, nullptr);
    const uint8_t pulse[] = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
    serial_Write(port, nullptr, pulse, sizeof pulse);
    serial_Write(port, nullptr, pulse, sizeof pulse);
    ASSERT_TRUE(sim.WaitForPackets(2, std::chrono::seconds(5)));
    // The observer runs after the packet is recorded; give it a moment to finish.
    for (int i = 0; i < 500 && seen < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(seen, 2);
    serial_Close(port, nullptr, nullptr);
}

// Delayed replies wait their time and keep their packets' order, as a slow link delivers them.
TEST_F(SimHost, DelayedRepliesComeLateAndInOrder) {
    // Both delays are 150 ms. The firmware request uses transfer frame 0x0A, unlike the opening
    // exchange, so the delay applies to it as to any other packet.
    m_sim.SetReplyDelay(std::chrono::milliseconds(150), std::chrono::milliseconds(150));
    const Bytes firmware = {0x02, 0x0A, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA3};
    const Bytes pulse = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
    const auto sent = std::chrono::steady_clock::now();
    Send(firmware);
    Send(pulse);
    // At 100 ms, before the 150 ms delay has passed, not a single byte may have arrived.
    EXPECT_TRUE(Receive(1, std::chrono::milliseconds(100)).empty()) << "answered at once";
    Bytes expected = reply::Firmware(0x22, 0x05);
    const Bytes ack = reply::Acknowledge(0x11);
    expected.insert(expected.end(), ack.begin(), ack.end());
    EXPECT_EQ(Receive(expected.size()), expected);
    // Measured from before the first send, so this holds however the two replies shared out the
    // delay.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(150));
}

}  // namespace
