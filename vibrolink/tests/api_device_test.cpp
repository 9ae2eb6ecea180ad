// The device path end to end through the exported functions: several controllers at once,
// writes racing a close, and where callbacks run. Simulated controllers on pseudo-terminals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "Poll.h"
#include "SimController.h"

namespace {

using Bytes = std::vector<uint8_t>;
using drovo_sim::SimController;
using drovo_sim::SimPacket;

// Replies per device ID, and the stop notices, as the device threads delivered them.
std::mutex g_lock;
std::map<int32_t, std::vector<Bytes>> g_replies;
std::map<int32_t, int> g_stops;

void OnReply(int32_t id, const uint8_t* packet, int32_t length) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (packet)
        g_replies[id].emplace_back(packet, packet + length);
    else
        ++g_stops[id];
}

size_t ReplyCount(int32_t id) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_replies[id].size();
}

int StopCount(int32_t id) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_stops[id];
}

bool WaitFor(const std::function<bool()>& condition) {
    return PollUntil(condition, std::chrono::seconds(20));
}

class DeviceApiTest : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        std::lock_guard<std::mutex> hold(g_lock);
        g_replies.clear();
        g_stops.clear();
    }

    // Connects to sim and waits until the firmware and segment-list requests are answered.
    static int32_t ConnectTo(SimController& sim) {
        EXPECT_TRUE(sim.Ok());
        int32_t id = Connect(sim.PortName().c_str(), 1, OnReply);
        EXPECT_GE(id, 0) << GetLastDrovoError();
        EXPECT_TRUE(WaitFor([&] { return ReplyCount(id) >= 2; }));
        return id;
    }

    // Sends one pulse and waits for its acknowledgement. False when it did not come.
    static ::testing::AssertionResult PulseAndWait(int32_t id, int32_t tactor) {
        const size_t before = ReplyCount(id);
        if (Pulse(id, tactor, 100, 0) != 0)
            return ::testing::AssertionFailure() << "refused with " << GetLastDrovoError();
        if (!WaitFor([&] { return ReplyCount(id) > before; }))
            return ::testing::AssertionFailure() << "no reply";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(DeviceApiTest, AControllerHangingUpCostsTheOtherDeviceNoReply) {
    SimController steady;
    SimController failing;
    // Replies in pieces keep both readers inside pending reads most of the time.
    steady.SetChunking(3, std::chrono::milliseconds(2));
    failing.SetChunking(3, std::chrono::milliseconds(2));
    const int32_t steadyId = ConnectTo(steady);
    const int32_t failingId = ConnectTo(failing);
    // Idle devices beside them, each with its own reader failing on a quiet line now and then.
    std::vector<std::unique_ptr<SimController>> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(std::make_unique<SimController>());
        ConnectTo(*idle.back());
    }
    const size_t steadyBefore = steady.PacketCount();

    std::atomic<bool> stop{false};
    std::thread noise([&] {
        while (!stop && Pulse(failingId, 2, 100, 0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    constexpr int kPulses = 120;
    int answered = 0;
    for (int i = 0; i < kPulses; ++i) {
        if (i == kPulses / 3)
            failing.HangUp();
        const ::testing::AssertionResult result = PulseAndWait(steadyId, 1 + i % 8);
        EXPECT_TRUE(result) << "pulse " << i;
        if (!result)
            break;
        ++answered;
    }
    stop = true;
    noise.join();
    ASSERT_EQ(answered, kPulses);

    ASSERT_TRUE(WaitFor([&] { return StopCount(failingId) == 1; }));
    EXPECT_EQ(StopCount(steadyId), 0);
    // Every pulse went out once: a lost reply would have brought a resend.
    EXPECT_EQ(steady.PacketCount() - steadyBefore, static_cast<size_t>(kPulses));
    SetLastDrovoError(0);
    EXPECT_EQ(UpdateTI(), 0);
    EXPECT_EQ(Pulse(failingId, 1, 100, 0), -1);
    SetLastDrovoError(0);
    EXPECT_TRUE(PulseAndWait(steadyId, 1));
}

TEST_F(DeviceApiTest, AWriteStalledByTheControllerFailsAtTheCloseAndNothingLandsElsewhere) {
    SimController sim;
    const int32_t id = ConnectTo(sim);
    SetKillOnNaks(1);
    sim.SetReading(false);
    std::atomic<int32_t> writeResult{1};
    std::thread writer([&] {
        const Bytes large(1 << 20, 0x5A);
        writeResult = WriteToBoard(id, large.data(), static_cast<int32_t>(large.size()));
    });
    // The terminal's buffer fills at once; then the write waits for a controller that never
    // reads again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(writeResult.load(), 1);
    sim.SendControllerError();
    ASSERT_TRUE(WaitFor([&] { return StopCount(id) == 1; }));
    // The device closes its port right after the stop notice; the next open in the process is
    // likely to get the same descriptor number.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char path[] = "/tmp/drovo_reused_descriptor_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    writer.join();
    struct stat info = {};
    ASSERT_EQ(fstat(file, &info), 0);
    close(file);
    unlink(path);
    EXPECT_EQ(info.st_size, 0) << "controller-bound bytes went into an unrelated file";
    EXPECT_EQ(writeResult.load(), -1);
    EXPECT_EQ(GetLastDrovoError(), 202012);
}

// What the outgoing-data callback saw: the thread it ran on and the first byte of each write.
std::mutex g_outgoingLock;
std::vector<std::pair<std::thread::id, uint8_t>> g_outgoing;  // (thread, first byte)
std::atomic<int32_t> g_nestedResult{1};

void OnOutgoing(int32_t id, const uint8_t* bytes, int32_t length) {
    {
        std::lock_guard<std::mutex> hold(g_outgoingLock);
        g_outgoing.emplace_back(std::this_thread::get_id(), length > 0 ? bytes[0] : 0);
    }
    // A call back into the kit from the WriteToBoard report (the first) must not deadlock,
    // although the caller of WriteToBoard is waiting for this report.
    if (g_nestedResult == 1)
        g_nestedResult = Pulse(id, 3, 100, 0);
}

TEST_F(DeviceApiTest, WriteToBoardReportsItsBytesOnTheDevicesThreadBeforeReturning) {
    SimController sim;
    const int32_t id = ConnectTo(sim);
    {
        std::lock_guard<std::mutex> hold(g_outgoingLock);
        g_outgoing.clear();
    }
    SetOutgoingDataCallback(OnOutgoing);
    // A framed wait command, which the controller acknowledges.
    const uint8_t raw[] = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x00, 0x0A, 0xFC};
    ASSERT_EQ(WriteToBoard(id, raw, sizeof raw), static_cast<int32_t>(sizeof raw));
    {
        std::lock_guard<std::mutex> hold(g_outgoingLock);
        // The first report is the caller's. The device may already have reported the pulse
        // queued from it, once the controller answered, if this thread was held up meanwhile.
        ASSERT_GE(g_outgoing.size(), 1u) << "reported before WriteToBoard returned";
        EXPECT_NE(g_outgoing[0].first, std::this_thread::get_id());
        EXPECT_EQ(g_outgoing[0].second, 0x02);
    }
    EXPECT_EQ(g_nestedResult.load(), 0);
    // Packets the device sends itself are reported on the same thread, its own.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(g_outgoingLock);
        return g_outgoing.size() >= 2;
    }));
    std::lock_guard<std::mutex> hold(g_outgoingLock);
    EXPECT_EQ(g_outgoing[1].first, g_outgoing[0].first);
}

TEST_F(DeviceApiTest, AReplyIn3BytePieces30MsApartIsAssembled) {
    SimController sim;
    sim.SetChunking(3, std::chrono::milliseconds(30));
    const int32_t id = ConnectTo(sim);  // the firmware and segment replies come in pieces too
    EXPECT_TRUE(PulseAndWait(id, 1));
    std::lock_guard<std::mutex> hold(g_lock);
    EXPECT_EQ(g_replies[id].back(), drovo_sim::reply::Acknowledge(0x11));
    EXPECT_EQ(g_stops[id], 0);
}

TEST_F(DeviceApiTest, AnIdleConnectedDevicePrintsNothing) {
    SimController sim;
    const int32_t id = ConnectTo(sim);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    StdoutCapture capture;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(capture.Finish(), "");
}

TEST_F(DeviceApiTest, ACommandQueuedToAnIdleDeviceIsWrittenAtOnce) {
    SimController sim;
    const int32_t id = ConnectTo(sim);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    // Long enough idle that a worker waking on a clock would be asleep mid-period.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(ResetDeviceStats(id), 0);
    ASSERT_TRUE(PulseAndWait(id, 2));
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_EQ(stats.commandsQueued, 1u);
    EXPECT_EQ(stats.packetsWritten, 1u);
    EXPECT_EQ(stats.acknowledgements, 1u);
    // An idle worker has no timer at all (the idle-device test shows it never wakes): the
    // command reached the wire because the caller wrote it or queuing it woke the worker.
}

// A device that gives up is no longer found by its ID once it has stopped, so its telemetry
// (the resend that put its last packet on the wire twice) is only to be had from its stop
// notice, where the ID still names it.
std::mutex g_stopStatsLock;
int g_stopStatsResult = 1;
DrovoDeviceStats g_stopStats{};

void TakeStatsWhenStopping(int32_t id, const uint8_t*, int32_t length) {
    if (length >= 0)
        return;
    DrovoDeviceStats stats{};
    const int result = GetDeviceStats(id, &stats);
    std::lock_guard<std::mutex> hold(g_stopStatsLock);
    g_stopStatsResult = result;
    g_stopStats = stats;
}

TEST_F(DeviceApiTest, TheStopNoticeOfADeviceThatGaveUpStillReachesItsTelemetry) {
    SetKillOnNaks(1);
    SimController sim;
    const int32_t id = Connect(sim.PortName().c_str(), 1, TakeStatsWhenStopping);
    ASSERT_GE(id, 0) << GetLastDrovoError();
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    ASSERT_EQ(ResetDeviceStats(id), 0);
    sim.SetSilent(true);
    ASSERT_EQ(Pulse(id, 1, 100, 0), 0);
    // Silence brings a resend, then a firmware probe, then the device gives up.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> hold(g_stopStatsLock);
        return g_stopStatsResult != 1;
    }));
    {
        std::lock_guard<std::mutex> hold(g_stopStatsLock);
        EXPECT_EQ(g_stopStatsResult, 0);
        EXPECT_EQ(g_stopStats.resends, 1u);
        EXPECT_EQ(g_stopStats.packetsWritten, 3u);  // the pulse, its resend, the probe
    }
    // On the wire after the opening exchange: the pulse twice, then the probe.
    std::vector<SimPacket> packets;
    ASSERT_TRUE(WaitFor([&] {
        packets = sim.Packets();
        return !packets.empty() && packets.back().Has(0x42) && packets.size() > 3;
    }));
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                            [](const SimPacket& packet) { return packet.Has(0x11); }),
              2);
    DrovoDeviceStats after{};
    ASSERT_TRUE(WaitFor([&] { return GetDeviceStats(id, &after) == -1; }));
    EXPECT_EQ(GetLastDrovoError(), 202002);
    SetKillOnNaks(0);
}

TEST_F(DeviceApiTest, CapacityAndWaitsFollowTheList) {
    SimController sim;
    sim.SetFirmware(0x30, 0x01);  // 64-record controller: 63 actions fit the list
    const int32_t id = ConnectTo(sim);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    EXPECT_EQ(GetActionCapacity(id), 63);
    sim.SetSilent(true);
    ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // written, then unanswered: the list fills behind it
    ASSERT_TRUE(WaitFor([&] { return sim.PacketCount() >= 3; }));
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(Pulse(id, 1, 100, 0), 0);
    EXPECT_EQ(GetActionCapacity(id), 0);
    EXPECT_EQ(WaitForActionCapacity(id, 1, 20), -1);
    EXPECT_EQ(GetLastDrovoError(), 204012);
    EXPECT_EQ(WaitDeviceIdle(id, 20), -1);
    EXPECT_EQ(GetLastDrovoError(), 204012);
    SetLastDrovoError(0);
    sim.SetSilent(false);
    sim.Send(drovo_sim::reply::Acknowledge(0x11));
    EXPECT_EQ(WaitForActionCapacity(id, 63, 10000), 0);
    EXPECT_EQ(WaitDeviceIdle(id, 10000), 0);
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_GE(stats.acknowledgements, 2u);
    EXPECT_GT(stats.writtenToAckMaxUs, 0u);
    struct Refused {
        const char* what;
        int32_t result;
    };
    const Refused refused[] = {
        {"stats of an unknown ID", GetDeviceStats(99, &stats)},
        {"stats into NULL", GetDeviceStats(id, nullptr)},
        {"reset of an unknown ID", ResetDeviceStats(99)},
        {"capacity of an unknown ID", GetActionCapacity(99)},
        {"more room than the list has", WaitForActionCapacity(id, 64, 10)},
        {"negative time-out", WaitDeviceIdle(id, -1)},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(r.result, -1) << r.what;
    }
    EXPECT_EQ(GetLastDrovoError(), 202002);
}

// A client streaming commands must be able to account for each one: on the wire, or counted as
// dropped, whether on a full list or discarded unsent when the device gave up on a reply.
TEST_F(DeviceApiTest, TelemetryCountsEveryActionThatNeverReachedTheWire) {
    SimController sim;
    sim.SetFirmware(0x30, 0x01);  // 63 actions fit the list
    const int32_t id = ConnectTo(sim);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    ASSERT_EQ(ResetDeviceStats(id), 0);
    sim.SetSilent(true);
    ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // written, then unanswered
    ASSERT_TRUE(WaitFor([&] { return sim.PacketCount() >= 3; }));
    for (int i = 0; i < 68; ++i)
        ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // the last 5 find the list full yet answer 0
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_EQ(stats.commandsQueued, 64u);
    EXPECT_EQ(stats.actionsDroppedListFull, 5u);
    EXPECT_EQ(stats.actionsDroppedUnsent, 0u);
    ASSERT_TRUE(WaitFor([&] {
        return GetDeviceStats(id, &stats) == 0 && stats.actionsDroppedUnsent > 0;
    }));
    EXPECT_EQ(stats.actionsDroppedUnsent, 63u);
    EXPECT_EQ(stats.actionsDroppedListFull, 5u);
    EXPECT_EQ(GetActionCapacity(id), 63);
}

// What the dropped-actions callback was told, and on which threads.
std::mutex g_dropLock;
int64_t g_droppedListFull = 0;
int64_t g_droppedUnsent = 0;
bool g_droppedOnCallersThread = false;
std::thread::id g_streamingThread;

void OnDropped(int32_t, int32_t listFull, int32_t unsent) {
    std::lock_guard<std::mutex> hold(g_dropLock);
    g_droppedListFull += listFull;
    g_droppedUnsent += unsent;
    g_droppedOnCallersThread |= std::this_thread::get_id() == g_streamingThread;
}

// The same losses as above, told to the client as they happen instead of found by polling.
TEST_F(DeviceApiTest, EveryDroppedActionIsToldWithoutPolling) {
    {
        std::lock_guard<std::mutex> hold(g_dropLock);
        g_droppedListFull = g_droppedUnsent = 0;
        g_droppedOnCallersThread = false;
        g_streamingThread = std::this_thread::get_id();
    }
    ASSERT_EQ(SetDroppedActionsCallback(OnDropped), 0);
    SimController sim;
    sim.SetFirmware(0x30, 0x01);  // 63 actions fit the list
    const int32_t id = ConnectTo(sim);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    sim.SetSilent(true);
    ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // written, then unanswered
    ASSERT_TRUE(WaitFor([&] { return sim.PacketCount() >= 3; }));
    for (int i = 0; i < 68; ++i)
        ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // 63 queued, then discarded unsent; 5 find it full
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> hold(g_dropLock);
        return g_droppedListFull == 5 && g_droppedUnsent == 63;
    }));
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_EQ(stats.actionsDroppedListFull, 5u);
    EXPECT_EQ(stats.actionsDroppedUnsent, 63u);
    ASSERT_EQ(SetDroppedActionsCallback(nullptr), 0);
    std::lock_guard<std::mutex> hold(g_dropLock);
    EXPECT_FALSE(g_droppedOnCallersThread) << "told on the device's thread";
}

// A call on a device that stopped answers 202002, as for a bad ID; the stop reason tells them
// apart, and says why the device stopped.
TEST_F(DeviceApiTest, TheStopReasonSaysWhyADeviceStopped) {
    struct Case {
        const char* what;
        std::function<void(SimController&, int32_t)> stop;
        int32_t reason;
    };
    const Case cases[] = {
        {"controller falls silent",
         [](SimController& sim, int32_t id) {
             sim.SetSilent(true);
             Pulse(id, 1, 100, 0);
         },
         VIBROLINK_STOPPED_SILENT},
        {"controller reports its own error",
         [](SimController& sim, int32_t id) {
             sim.ControllerErrorForNextCommand();
             Pulse(id, 1, 100, 0);
         },
         VIBROLINK_STOPPED_REFUSALS},
        {"controller hangs up", [](SimController& sim, int32_t) { sim.HangUp(); },
         VIBROLINK_STOPPED_PORT_GONE},
        {"client closes it", [](SimController&, int32_t id) { ASSERT_EQ(Close(id), 0); },
         VIBROLINK_STOPPED_CLOSED},
    };
    SetKillOnNaks(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimController sim;
        const int32_t id = ConnectTo(sim);
        ASSERT_GE(id, 0);
        EXPECT_EQ(GetDeviceStopReason(id), VIBROLINK_DEVICE_RUNNING);
        c.stop(sim, id);
        ASSERT_TRUE(WaitFor([&] { return Pulse(id, 1, 100, 0) == -1; }));
        EXPECT_EQ(GetLastDrovoError(), 202002);
        EXPECT_EQ(GetDeviceStopReason(id), c.reason);
        // Still known once the update has removed the device.
        SetLastDrovoError(0);
        ASSERT_EQ(UpdateTI(), 0);
        EXPECT_EQ(GetDeviceStopReason(id), c.reason);
        SetLastDrovoError(0);
    }
    SetKillOnNaks(0);
    // The ID given again belongs to a running device; an ID never given is a bad argument.
    SimController sim;
    const int32_t id = ConnectTo(sim);
    EXPECT_EQ(GetDeviceStopReason(id), VIBROLINK_DEVICE_RUNNING);
    EXPECT_EQ(GetDeviceStopReason(64), -1);
    EXPECT_EQ(GetLastDrovoError(), 202002);
    EXPECT_EQ(GetDeviceStopReason(-1), -1);
}

// How often each pulse (tactor, duration in 10 ms units) reached the controller.
std::map<std::pair<int, int>, int> PulsesOnTheWire(const SimController& sim) {
    std::map<std::pair<int, int>, int> seen;
    for (const SimPacket& packet : sim.Packets()) {
        for (const drovo_sim::SimAction& action : packet.actions) {
            if (action.command == 0x11 && action.data.size() == 2)
                ++seen[{action.data[0], action.data[1]}];
        }
    }
    return seen;
}

size_t SegmentRequests(const SimController& sim) {
    const std::vector<SimPacket> packets = sim.Packets();
    return std::count_if(packets.begin(), packets.end(),
                         [](const SimPacket& packet) { return packet.Has(0x45); });
}

// A framed one-pulse packet (100 ms on tactor), as a client would hand it to WriteToBoard.
Bytes FramedPulse(uint8_t tactor) {
    Bytes packet = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, tactor, 0x0A};
    packet.push_back(drovo_sim::SimChecksum(packet.data(), packet.size()));
    return packet;
}

// Bytes written with WriteToBoard that the controller never answers are timed out like any
// packet, counted from their own write; with kill-on-naks the silence repeats those bytes, not
// an older packet, and nothing already answered goes out again.
TEST_F(DeviceApiTest, AnUnansweredWriteToBoardIsTimedOutAndOnlyItIsRepeated) {
    for (uint8_t killOnNaks : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "kill-on-naks " << int(killOnNaks));
        SetKillOnNaks(killOnNaks);
        SimController sim;
        const int32_t id = ConnectTo(sim);
        ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
        ASSERT_TRUE(PulseAndWait(id, 1));
        ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
        sim.ReplyNextWith({});  // the written bytes go unanswered; a repeat is answered
        const Bytes raw = FramedPulse(5);
        ASSERT_GE(WriteToBoard(id, raw.data(), static_cast<int32_t>(raw.size())), 0);
        EXPECT_EQ(WaitDeviceIdle(id, 10000), 0) << GetLastDrovoError();
        ASSERT_EQ(Pulse(id, 2, 100, 0), 0);
        EXPECT_EQ(WaitDeviceIdle(id, 10000), 0) << GetLastDrovoError();
        const std::map<std::pair<int, int>, int> expected = {
            {{1, 10}, 1}, {{5, 10}, 1 + killOnNaks}, {{2, 10}, 1}};
        EXPECT_EQ(PulsesOnTheWire(sim), expected);
        EXPECT_EQ(SegmentRequests(sim), 1u);  // the opening exchange's only
        DrovoDeviceStats stats{};
        ASSERT_EQ(GetDeviceStats(id, &stats), 0);
        EXPECT_EQ(stats.actionsDroppedUnsent, 0u);
        EXPECT_EQ(stats.resends, killOnNaks);
        ASSERT_EQ(Close(id), 0);
    }
    SetKillOnNaks(0);
}

// The silence limit of bytes written with WriteToBoard starts at their write, even when the
// last reply came a while before it: an answer 120 ms after the write is in time.
TEST_F(DeviceApiTest, AWriteToBoardAnsweredWithinTheLimitIsNotResent) {
    SetKillOnNaks(1);
    SimController sim;
    const int32_t id = ConnectTo(sim);
    ASSERT_TRUE(PulseAndWait(id, 1));
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sim.SetReplyDelay(std::chrono::milliseconds(120), std::chrono::milliseconds(120));
    const Bytes raw = FramedPulse(5);
    ASSERT_GE(WriteToBoard(id, raw.data(), static_cast<int32_t>(raw.size())), 0);
    // A command queued meanwhile wakes the worker 220 ms after the last reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    ASSERT_EQ(Pulse(id, 2, 100, 0), 0);
    EXPECT_EQ(WaitDeviceIdle(id, 10000), 0) << GetLastDrovoError();
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_EQ(stats.resends, 0u);
    const std::map<std::pair<int, int>, int> expected = {{{1, 10}, 1}, {{5, 10}, 1}, {{2, 10}, 1}};
    EXPECT_EQ(PulsesOnTheWire(sim), expected);
    SetKillOnNaks(0);
}

// What the host wrote and heard, in the order its worker did it: both callbacks run there.
struct Exchange {
    std::mutex lock;
    Bytes lastWrite;
    size_t writes = 0;
    size_t replies = 0;
    size_t writtenAhead = 0;  // new packets written while an earlier one was unanswered
};
Exchange g_exchange;

void CountReply(int32_t id, const uint8_t* packet, int32_t length) {
    OnReply(id, packet, length);
    if (!packet)
        return;
    std::lock_guard<std::mutex> hold(g_exchange.lock);
    ++g_exchange.replies;
}

void CountWrite(int32_t, const uint8_t* bytes, int32_t length) {
    std::lock_guard<std::mutex> hold(g_exchange.lock);
    const Bytes written(bytes, bytes + length);
    // The controller answers every packet once. A resend goes out before the first copy's
    // answer by design; anything else written before all answers are in was sent ahead, and
    // the host would take an earlier packet's answer for its own.
    if (written != g_exchange.lastWrite && g_exchange.replies < g_exchange.writes)
        ++g_exchange.writtenAhead;
    g_exchange.lastWrite = written;
    ++g_exchange.writes;
}

// A controller whose replies come just over the silence limit as often as just under it (a slow
// wireless link): a resent packet's first answer is told from the next packet's, nothing is
// sent ahead, and every pulse is on the wire, counted as resent, or counted as dropped.
TEST_F(DeviceApiTest, RepliesJustPastTheSilenceLimitAreCreditedToTheirOwnPackets) {
    SetKillOnNaks(1);
    SimController sim;
    sim.SetReplyDelay(std::chrono::milliseconds(190), std::chrono::milliseconds(210));
    const int32_t id = Connect(sim.PortName().c_str(), 1, CountReply);
    ASSERT_GE(id, 0) << GetLastDrovoError();
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    ASSERT_EQ(ResetDeviceStats(id), 0);
    {
        std::lock_guard<std::mutex> hold(g_exchange.lock);
        g_exchange.lastWrite.clear();
        g_exchange.writes = g_exchange.replies = g_exchange.writtenAhead = 0;
    }
    SetOutgoingDataCallback(CountWrite);
    constexpr int kPulses = 120;
    for (int i = 0; i < kPulses; ++i) {
        ASSERT_EQ(Pulse(id, i % 60 + 1, 100 + 10 * (i / 60), 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(WaitDeviceIdle(id, 20000), 0) << GetLastDrovoError();
    DrovoDeviceStats stats{};
    uint64_t actionsResent = 0;
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    ASSERT_EQ(GetDeviceActionsResent(id, &actionsResent), 0);
    size_t unique = 0;
    size_t onTheWire = 0;
    for (const auto& [pulse, times] : PulsesOnTheWire(sim)) {
        ++unique;
        onTheWire += times;
    }
    {
        std::lock_guard<std::mutex> hold(g_exchange.lock);
        EXPECT_EQ(g_exchange.writtenAhead, 0u);
    }
    EXPECT_EQ(stats.commandsQueued, static_cast<uint64_t>(kPulses));
    EXPECT_EQ(unique + stats.actionsDroppedUnsent, static_cast<uint64_t>(kPulses));
    EXPECT_EQ(onTheWire - unique, actionsResent);  // the pulses that ran twice
    EXPECT_GT(stats.resends, 0u) << "no reply came late: the test shows nothing";
    std::printf("resends %llu, actions resent %llu, dropped unsent %llu, "
                "written to answer p50 %u us\n",
                static_cast<unsigned long long>(stats.resends),
                static_cast<unsigned long long>(actionsResent),
                static_cast<unsigned long long>(stats.actionsDroppedUnsent),
                stats.writtenToAckP50Us);
    EXPECT_EQ(GetDeviceActionsResent(99, &actionsResent), -1);
    EXPECT_EQ(GetDeviceActionsResent(id, nullptr), -1);
    ASSERT_EQ(ResetDeviceStats(id), 0);
    ASSERT_EQ(GetDeviceActionsResent(id, &actionsResent), 0);
    EXPECT_EQ(actionsResent, 0u);
    EXPECT_EQ(GetLastDrovoError(), 202002);
    SetKillOnNaks(0);
}

// Sends pulses to id, each after the last was answered, until stop is set.
std::thread StreamPulses(int32_t id, const std::atomic<bool>& stop) {
    return std::thread([id, &stop] {
        while (!stop) {
            if (Pulse(id, 1, 10, 0) != 0 || WaitDeviceIdle(id, 5000) != 0)
                return;
        }
    });
}

// One controller stops reading while a WriteToBoard to it is in progress: a second device keeps
// streaming and a third closes, both before that write gives up.
TEST_F(DeviceApiTest, AStalledWriteHoldsUpNeitherOtherDevicesNorAClose) {
    SimController stalled;
    SimController streaming;
    SimController closing;
    const int32_t stalledId = ConnectTo(stalled);
    const int32_t streamingId = ConnectTo(streaming);
    const int32_t closingId = ConnectTo(closing);
    stalled.SetReading(false);
    std::atomic<int32_t> writeResult{1};
    std::thread writer([&] {
        const Bytes large(1 << 20, 0x5A);
        writeResult = WriteToBoard(stalledId, large.data(), static_cast<int32_t>(large.size()));
    });
    // The terminal's buffer fills at once; the write then waits out its limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::atomic<bool> stop{false};
    std::thread streamer = StreamPulses(streamingId, stop);
    const size_t before = streaming.PacketCount();
    EXPECT_EQ(Close(closingId), 0);
    EXPECT_TRUE(
        WaitFor([&] { return streaming.PacketCount() >= before + 20 || writeResult != 1; }));
    EXPECT_EQ(writeResult.load(), 1) << "the close and the stream waited for the stalled write";
    EXPECT_GE(streaming.PacketCount(), before + 20);
    stop = true;
    streamer.join();
    writer.join();
    EXPECT_EQ(writeResult.load(), -1);
    EXPECT_EQ(GetLastDrovoError(), 202012);
}

std::atomic<int32_t> g_blockedId{-1};
std::atomic<SimController*> g_otherSim{nullptr};
std::atomic<int64_t> g_packetsWhileBlocked{-1};

// Blocks for a second on the first packet of g_blockedId, counting what the other controller
// received meanwhile.
void BlockOnce(int32_t id, const uint8_t*, int32_t) {
    int32_t expected = id;
    if (!g_blockedId.compare_exchange_strong(expected, -1))
        return;
    const size_t before = g_otherSim.load()->PacketCount();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    g_packetsWhileBlocked = static_cast<int64_t>(g_otherSim.load()->PacketCount() - before);
}

TEST_F(DeviceApiTest, AnOutgoingCallbackThatBlocksHoldsUpOnlyItsOwnDevice) {
    SimController blocked;
    SimController streaming;
    const int32_t blockedId = ConnectTo(blocked);
    const int32_t streamingId = ConnectTo(streaming);
    g_otherSim = &streaming;
    g_packetsWhileBlocked = -1;
    SetOutgoingDataCallback(BlockOnce);
    std::atomic<bool> stop{false};
    std::thread streamer = StreamPulses(streamingId, stop);
    g_blockedId = blockedId;
    const uint8_t raw[] = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x00, 0x0A, 0xFC};
    EXPECT_EQ(WriteToBoard(blockedId, raw, sizeof raw), static_cast<int32_t>(sizeof raw));
    stop = true;
    streamer.join();
    EXPECT_GE(g_packetsWhileBlocked.load(), 20);
}

}  // namespace
