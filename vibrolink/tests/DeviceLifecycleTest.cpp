/*
 * Drives a Device through a scripted platform and checks its connect, queuing, batching, stop and
 * teardown behaviour as seen on the wire, in callbacks and in traced output. Most tests use the
 * ConnectedDeviceTest fixture: m_platform records every write, answers through an auto-reply hook
 * or through replies the test feeds, and counts closes, while Inside(m_device) reads private
 * fields the public API hides. The device reads and writes on its own thread, so assertions wait
 * through PollUntil and WaitForWrites rather than checking at once. Parameterized suites pair each
 * connect failure with its exact trace and code, and each read or write failure with the stop
 * reason it sets. A registry predicate and a throwing platform are swapped in for the Bluetooth
 * and thread-failure cases and restored afterwards.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ActionRecord.h"
#include "DeviceTestAccess.h"
#include "DeviceTestHooks.h"
#include "DeviceTestSupport.h"
#include "DrovoErrorCodes.h"
#include "DrovoWire.h"
#include "RegistryKeys.h"
#include "StdoutCapture.h"
#include "TraceText.h"

namespace {

using namespace std::chrono_literals;

// Expected first packet on connect; its last byte must stay the DrovoWire checksum of the seven
// before it.
const Bytes kFirmwareRequest = {0x02, 0x0A, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA3};
// Expected wire form of MakePulse(1, 100) when it is the first action written after connect.
const Bytes kPulseExample = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};

TEST(FirmwareRequest, IsFramedWithTimeFactorTen) {
    EXPECT_EQ(DrovoWireChecksum(kFirmwareRequest.data(), 7), kFirmwareRequest[7]);
}

TEST_F(ConnectedDeviceTest, ConnectReturnsOnlyAfterTheFirstWriteAndAGoodRead) {
    // With no auto-reply the platform stays silent, so Connect blocks on its own thread until the
    // test feeds the reply.
    m_platform.SetAutoReply(nullptr);
    // Cleared first so the later check proves Connect itself raises the flag while it waits for
    // the firmware answer.
    Inside(m_device).m_bCloseOnNak() = 0;
    auto connect = std::async(std::launch::async, [this] { return Connect(); });
    ASSERT_TRUE(m_platform.WaitForWrites(1));
    EXPECT_EQ(m_platform.Writes()[0], kFirmwareRequest);
    EXPECT_EQ(Inside(m_device).m_bCloseOnNak(), 1);
    EXPECT_EQ(Inside(m_device).m_bFirmwareRequestPending(), 1);
    // Connect must still be blocked 50 ms after the first write, because only a good read lets it
    // return.
    EXPECT_EQ(connect.wait_for(50ms), std::future_status::timeout);
    // The firmware reply; its last two bytes reappear below as minor 3 and major 0x22.
    m_platform.Feed(MakeReply(0xC8, {0x42, 0x03, 0x22}));
    EXPECT_EQ(connect.get(), 0);
    EXPECT_EQ(Inside(m_device).m_iConnected(), 1);
    EXPECT_EQ(Inside(m_device).m_bFirmwareRequestPending(), 0);
    EXPECT_EQ(Inside(m_device).m_bCloseOnNak(), 0);
    EXPECT_STREQ(Inside(m_device).m_pPortName(), "COM7");
    // The firmware numbers are stored by the device thread and may land after Connect returns, so
    // they are polled.
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iFirmwareMajor() == 0x22; }));
    EXPECT_EQ(Inside(m_device).m_iFirmwareMinor(), 3);
    EXPECT_EQ(m_device->GetMaxActions(), 192);
}

TEST_F(ConnectedDeviceTest, PulsesQueuedWhileABatchIsInFlightLeaveTogetherAfterTheAck) {
    ASSERT_EQ(Connect(), 0);
    // Waits for the firmware exchange to settle before silencing the platform, so the next write
    // is the first action.
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    m_platform.SetAutoReply(nullptr);

    ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    // Write 0 is the firmware request; write 1 is the lone pulse, which now waits for its ack.
    ASSERT_TRUE(m_platform.WaitForWrites(2));
    EXPECT_EQ(m_platform.Writes()[1], kPulseExample);

    Action* run[] = {MakePulse(1, 100), MakeGain(2, 200, 5)};
    ASSERT_EQ(m_device->AddToList(run, 2), 0);
    // While that ack is missing both new actions stay queued: no third write may appear within 100
    // ms.
    EXPECT_FALSE(m_platform.WaitForWrites(3, 100));
    // The ack releases the queue, and both queued actions leave in one packet whose third byte
    // counts two actions.
    m_platform.Feed(MakeAck(0x11));
    ASSERT_TRUE(m_platform.WaitForWrites(3));
    EXPECT_EQ(m_platform.Writes()[2], (Bytes{0x02, 0x0A, 0x02, 0x08, 0x00, 0x11, 0x00, 0x01, 0x0A,
                                             0x20, 0x05, 0x02, 0xC8, 0x1D}));
    // The action list is empty once the batch is sent.
    EXPECT_EQ(Inside(m_device).m_iActionCount(), 0);
}

TEST_F(ConnectedDeviceTest, TactorStateCallbackHearsOfEveryQueuedPulseBeforeTheBatch) {
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    m_platform.SetAutoReply(nullptr);
    ASSERT_EQ(m_device->AddToList(MakeGain(1, 50)), 0);
    // The outgoing-data callback runs just after the write returns; let it finish first.
    ASSERT_TRUE(PollUntil([] { return CallbackLog::Events(CallbackEvent::OUTGOING).size() == 2; }));
    // Clearing the log here leaves only the batch's callbacks to scan below.
    CallbackLog::Reset();

    Action* run[] = {MakePulse(1, 100), MakeGain(2, 200), MakePulse(3, 250, 2),
                     MakePulse(5, 10, 255)};
    ASSERT_EQ(m_device->AddToList(run, 4), 0);
    // The batch waits behind the unacknowledged gain until this ack arrives.
    m_platform.Feed(MakeAck(0x20));
    ASSERT_TRUE(m_platform.WaitForWrites(3));
    // The outgoing callback runs after the write returns, so it is awaited before the log is read.
    ASSERT_TRUE(PollUntil([] { return !CallbackLog::Events(CallbackEvent::OUTGOING).empty(); }));

    std::vector<CallbackEvent> events = CallbackLog::Events();
    std::vector<std::vector<int32_t>> pulses;
    // Only tactor-state events logged before the batch's outgoing event count, proving each pulse
    // was reported before the packet left.
    for (const CallbackEvent& event : events) {
        if (event.kind == CallbackEvent::OUTGOING)
            break;
        if (event.kind != CallbackEvent::TACTOR_STATE)
            continue;
        EXPECT_EQ(event.id, 3);
        pulses.push_back({event.values[0], event.values[1], event.values[2]});
    }
    // Three pulses give three triples and the gain gives none; each triple is the pulse's second
    // argument, its first, and its third times ten, so MakePulse(3, 250, 2) gives {250, 3, 20} and
    // MakePulse(1, 100) gives {100, 1, 0}.
    EXPECT_EQ(pulses,
              (std::vector<std::vector<int32_t>>{{100, 1, 0}, {250, 3, 20}, {10, 5, 2550}}));
    EXPECT_EQ(CallbackLog::Events(CallbackEvent::TACTOR_STATE).size(), 3u);
}

TEST_F(ConnectedDeviceTest, DeviceThatStopsOnItsOwnSaysSoOnceBeforeItsPortCloses) {
    ASSERT_EQ(Connect(), 0);
    // Starts at -1 so a missing stop notice fails the check; the hook stores the close count seen
    // when the length -1 notice arrives.
    std::atomic<int32_t> closesWhenTold{-1};
    CallbackLog::SetOnResponse([&](int32_t, const uint8_t*, int32_t length) {
        if (length == -1)
            closesWhenTold = m_platform.CloseCount();
    });
    // A failed read ends the device thread as though the device had stopped on its own.
    m_platform.QueueReadError(DROVO_FAILED_TO_READ);
    ASSERT_TRUE(PollUntil([this] { return m_platform.CloseCount() == 1; }));
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_bThreadRunning() == 0; }));
    EXPECT_EQ(Inside(m_device).m_iConnected(), 0);
    EXPECT_EQ(Inside(m_device).m_ID(), -1);
    EXPECT_EQ(Inside(m_device).m_pPortName(), nullptr);
    // Zero closes at notice time means the client heard of the stop before the port was closed.
    EXPECT_EQ(closesWhenTold, 0);
    // The stop notice must appear exactly once in both the response and hapset logs, with id 3 and
    // no bytes.
    for (auto kind : {CallbackEvent::RESPONSE, CallbackEvent::HAPSET}) {
        int stops = 0;
        for (const CallbackEvent& event : CallbackLog::Events(kind)) {
            if (event.length != -1)
                continue;
            ++stops;
            EXPECT_EQ(event.id, 3);
            EXPECT_TRUE(event.bytes.empty());
        }
        EXPECT_EQ(stops, 1);
    }
}

TEST_F(ConnectedDeviceTest, ClientCloseGivesNoStopNotice) {
    ASSERT_EQ(Connect(), 0);
    ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    ASSERT_TRUE(m_platform.WaitForWrites(2));
    // Destroying the device closes the port before reset returns, and a client-driven close must
    // not send the length -1 notice.
    m_device.reset();
    EXPECT_EQ(m_platform.CloseCount(), 1);
    for (const CallbackEvent& event : CallbackLog::Events(CallbackEvent::RESPONSE)) {
        EXPECT_NE(event.length, -1);
    }
}

TEST_F(ConnectedDeviceTest, BatchPastOnePacketGoesOutInTwoAndTheDeviceStaysOpen) {
    // Every write is acked, so both packets of the split batch go out without the test feeding
    // replies.
    m_platform.SetAutoReply(ScriptedPlatform::AckEverything(0x22));
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iFirmwareMajor() == 0x22; }));
    // 102 ramps make 1020 payload bytes, a packet of 1026: the last ramp waits for the next.
    std::vector<Action*> ramps;
    for (int i = 0; i < 102; ++i)
        ramps.push_back(MakeRamp(1));
    ASSERT_EQ(m_device->AddToList(ramps.data(), 102), 0);
    ASSERT_TRUE(m_platform.WaitForWrites(3));
    const std::vector<Bytes> writes = m_platform.Writes();
    // 101 ramps of 10 bytes plus 6 framing bytes make 1016, with 101 in the count byte; the
    // leftover ramp goes alone in a packet of 10 plus 6.
    EXPECT_EQ(writes[1].size(), 1016u);
    EXPECT_EQ(writes[1][2], 101);
    EXPECT_EQ(writes[2].size(), 16u);
    EXPECT_EQ(writes[2][2], 1);
    // Splitting is not an error: the device stays connected, with no last error and no close.
    EXPECT_EQ(Inside(m_device).m_iConnected(), 1);
    EXPECT_EQ(Inside(m_device).m_iLastError(), 0);
    EXPECT_EQ(m_platform.CloseCount(), 0);
}

// A platform whose reads start throwing once asked to.
class ThrowingPlatform : public ScriptedPlatform {
  public:
    // Throws only once m_throw is set and otherwise reads as the scripted platform, so Connect can
    // succeed first.
    int32_t Read(DeviceConnection& connection, int32_t wanted, uint8_t* buffer, int32_t* count,
                 int32_t mode) override {
        if (m_throw)
            throw std::runtime_error("read exploded");
        return ScriptedPlatform::Read(connection, wanted, buffer, count, mode);
    }
    // Atomic because the test thread sets it while the device thread reads it.
    std::atomic<bool> m_throw{false};
};

TEST(UpdateThreadFailure, ExceptionIsCaughtAndTheConnectionClosedQuietly) {
    CallbackLog::Reset();
    ThrowingPlatform platform;
    platform.SetAutoReply(ScriptedPlatform::AckEverything());
    // Serial connections now go through the throwing platform; the one it replaces is kept for
    // restoring at the end.
    PlatformInterface* previous = InstallPlatformForTesting(PLATFORM_TYPE_SERIAL, &platform);
    DevicePtr device = NewDevice();
    CancelFlag cancel{0};
    ASSERT_EQ(device->Connect("COM7", PLATFORM_TYPE_SERIAL, &CallbackLog::Response, &cancel), 0);
    // Capture starts before the throw is armed so the device thread's error trace is caught.
    StdoutCapture capture;
    platform.m_throw = true;
    ASSERT_TRUE(PollUntil([&] { return platform.CloseCount() == 1; }));
    ASSERT_TRUE(PollUntil([&] { return Inside(device).m_bThreadRunning() == 0; }));
    // A read already under way may trace before the next one throws.
    const std::string output = capture.Finish();
    const std::string line = "[TI:D] ERROR UpdateThread Device 501\n";
    ASSERT_GE(output.size(), line.size());
    EXPECT_EQ(output.substr(output.size() - line.size()), line);
    // The caught exception is recorded as an internal error, the device is disconnected, and no
    // stop notice is sent.
    EXPECT_EQ(Inside(device).m_iLastError(), DROVO_INTERNAL_ERROR);
    EXPECT_EQ(Inside(device).m_iConnected(), 0);
    for (const CallbackEvent& event : CallbackLog::Events(CallbackEvent::RESPONSE)) {
        EXPECT_NE(event.length, -1);
    }
    // The device is destroyed before the previous platform is reinstalled.
    device.reset();
    InstallPlatformForTesting(PLATFORM_TYPE_SERIAL, previous);
}

TEST_F(ConnectedDeviceTest, DestroyFromItsOwnCallbackLetsTheThreadRelease) {
    ASSERT_EQ(Connect(), 0);
    // The firmware answer must be through the callbacks before the hook is set.
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    // Ownership leaves the fixture so the callback can destroy the device without a second delete
    // at teardown.
    Device* device = m_device.release();
    // The first later response carrying bytes destroys the device from inside its own thread's
    // callback.
    CallbackLog::SetOnResponse([device](int32_t, const uint8_t*, int32_t length) {
        if (length > 0)
            Device::Destroy(device);
    });
    ASSERT_EQ(device->AddToList(MakePulse(1, 100)), 0);
    // The close shows the destroy completed even though it was called on the device thread.
    ASSERT_TRUE(PollUntil([this] { return m_platform.CloseCount() == 1; }));
    // Give the thread time to leave after closing the port, so the leak check sees it gone.
    std::this_thread::sleep_for(100ms);
    // A destroy from the callback counts as a client close, so no stop notice appears.
    for (const CallbackEvent& event : CallbackLog::Events(CallbackEvent::RESPONSE)) {
        EXPECT_NE(event.length, -1);
    }
}

// Client bytes from several threads at once all reach the port on the device's own thread, one
// write at a time, each reported before its WriteToBoard returns.
TEST_F(ConnectedDeviceTest, WriteToBoardFromSeveralThreadsWritesOnTheDeviceThreadOnly) {
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    // A 1 ms delay in each write widens the window in which overlapping writes would show up.
    m_platform.SetWriteDelayMs(1);
    // Writes made by connect are excluded from the count.
    const size_t before = m_platform.Writes().size();
    std::atomic<int32_t> failures{0};
    std::atomic<int32_t> unreported{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // Snapshot of outgoing events, so each call can be checked to have reported its
                // bytes before returning.
                const size_t seen = CallbackLog::Events(CallbackEvent::OUTGOING).size();
                if (m_device->WriteToBoard(kFirmwareRequest.data(), 8) < 0)
                    ++failures;
                if (CallbackLog::Events(CallbackEvent::OUTGOING).size() <= seen)
                    ++unreported;
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(unreported.load(), 0);
    // Three threads of ten writes give 30 writes, made one at a time on a single thread.
    EXPECT_EQ(m_platform.Writes().size() - before, 30u);
    EXPECT_EQ(m_platform.MaxConcurrentWrites(), 1);
    EXPECT_EQ(m_platform.WriterThreads().size(), 1u) << "a write ran off the device's thread";
}

// A write handed to a device whose thread has ended fails without touching the port.
TEST_F(ConnectedDeviceTest, WriteToBoardAfterTheThreadEndedFails) {
    ASSERT_EQ(Connect(), 0);
    // Stopping ends the device thread, which closes the port.
    m_device->RequestStop();
    ASSERT_TRUE(PollUntil([this] { return m_platform.CloseCount() == 1; }));
    const size_t before = m_platform.Writes().size();
    // Fails with -1 and records no new write.
    EXPECT_EQ(m_device->WriteToBoard(kFirmwareRequest.data(), 8), -1);
    EXPECT_EQ(m_platform.Writes().size(), before);
}

TEST_F(ConnectedDeviceTest, SilentControllerFailsTheConnect) {
    // No reply ever arrives, so Connect fails and must leave no firmware request pending.
    m_platform.SetAutoReply(nullptr);
    StdoutCapture capture;
    EXPECT_EQ(Connect(), DROVO_CONNECT_FAILED);
    std::string output = capture.Finish();
    // The thread may trace its last read between the lines of the connecting thread.
    EXPECT_TRUE(ContainsInOrder(output, {"[TI:D] Setting Connection to -1 !\n",
                                         "[TI:D] connect is returning -1 m_iConnected !=1\n",
                                         "[TI:D] ERROR Device::Connect Device 275\n"}))
        << output;
    EXPECT_EQ(Inside(m_device).m_iLastError(), DROVO_CONNECT_FAILED);
    EXPECT_EQ(Inside(m_device).m_bFirmwareRequestPending(), 0);
}

TEST_F(ConnectedDeviceTest, CancelWhileWaitingForTheFirstWrite) {
    std::atomic<bool> connectReturned{false};
    // Runs when the first packet is written: it sets the cancel flag and holds that write until
    // Connect has returned, so Connect sees the cancel while still waiting for the write.
    m_platform.SetAutoReply([&](const Bytes&) {
        m_cancel = 1;
        PollUntil([&] { return connectReturned.load(); });
        return Bytes();
    });
    StdoutCapture capture;
    EXPECT_EQ(Connect(), DROVO_CONNECT_FAILED);
    // Releases the held write now that Connect is done.
    connectReturned = true;
    EXPECT_EQ(capture.Finish(), "[TI:D] ERROR Device::Connect Device 243\n");
    EXPECT_EQ(Inside(m_device).m_iLastError(), DROVO_CONNECT_FAILED);
}

TEST_F(ConnectedDeviceTest, CancelWhileWaitingForAGoodRead) {
    m_platform.SetAutoReply(nullptr);
    m_platform.SetIdleReadError(DROVO_BAD_PARAMETER);  // reads fail without counting silence
    auto connect = std::async(std::launch::async, [this] { return Connect(); });
    // One packet sent means the first write finished and Connect is now waiting for a good read.
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iPacketsSent() == 1; }));
    StdoutCapture capture;
    m_cancel = 1;
    EXPECT_EQ(connect.get(), DROVO_CONNECT_FAILED);
    // Searched for anywhere in the normalized output, since other traces may surround it.
    EXPECT_EQ(NormalizeTraces(capture.Finish()).find("[TI:D] ERROR Device::Connect Device 256\n") !=
                  std::string::npos,
              true);
    EXPECT_EQ(Inside(m_device).m_iLastError(), DROVO_CONNECT_FAILED);
}

// One connect failure case: how to prepare the platform, the arguments passed to Connect, and the
// exact trace and code expected.
struct ConnectFailure {
    const char* name;
    // Runs before Connect to make the platform or thread start fail; it does nothing where the
    // arguments alone are bad.
    std::function<void(ScriptedPlatform&)> prepare;
    const char* portName;
    int32_t platformType;
    // When false, Connect receives a null cancel flag.
    bool withCancelFlag;
    // Compared after WithoutTimeStamps, which leaves the [time] marker in place of a stamp.
    std::string output;
    int32_t code;
};

// Lets the test framework print a case by its name.
void PrintTo(const ConnectFailure& c, std::ostream* os) {
    *os << c.name;
}

class ConnectFailureTest : public ConnectedDeviceTest,
                           public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailureTest, LogsItsLineAndCode) {
    const ConnectFailure& c = GetParam();
    c.prepare(m_platform);
    StdoutCapture capture;
    EXPECT_EQ(m_device->Connect(c.portName, c.platformType, &CallbackLog::Response,
                                c.withCancelFlag ? &m_cancel : nullptr),
              c.code);
    EXPECT_EQ(WithoutTimeStamps(capture.Finish()), c.output);
    EXPECT_EQ(Inside(m_device).m_iLastError(), c.code);
    EXPECT_EQ(Inside(m_device).m_pPortName(), nullptr);
    // Allows both 0 and -1; a failed thread start leaves -1, as the later test checks.
    EXPECT_LE(Inside(m_device).m_iConnected(), 0);
}

// One character past the longest accepted port name: 511 is accepted, 512 rejected.
const std::string kLongName(512, 'A');

// Covers a missing cancel flag, a missing or too long port name, a platform type with no platform,
// a port the platform refuses, and a thread that fails to start.
INSTANTIATE_TEST_SUITE_P(
    Failures, ConnectFailureTest,
    ::testing::Values(
        ConnectFailure{"NoCancelFlag", [](ScriptedPlatform&) {}, "COM7", 1, false,
                       "[TI:D] ERROR Device::Connect Device 155\n", DROVO_BAD_PARAMETER},
        ConnectFailure{"NoPortName", [](ScriptedPlatform&) {}, nullptr, 1, true,
                       "[TI:D] ERROR Device::Connect Device 160\n", DROVO_BAD_PARAMETER},
        ConnectFailure{"PortNameOf512", [](ScriptedPlatform&) {}, kLongName.c_str(), 1, true,
                       "[TI:D] ERROR Device::Connect Device 166\n", DROVO_BAD_PARAMETER},
        ConnectFailure{"NoPlatformForType", [](ScriptedPlatform&) {}, "COM7", 4, true,
                       "[time]\t[PI] Error finding platform interface for type 4. That type is "
                       "unsupported on this platform.\n"
                       "[TI:D] Failed to get platform interface!\n"
                       "[TI:D] ERROR Device::Connect Device 179\n",
                       DROVO_BAD_PARAMETER},
        ConnectFailure{"PlatformRefusesThePort",
                       [](ScriptedPlatform& p) { p.SetConnectResult(-1, DROVO_FAILED_TO_READ); },
                       "COM7", 1, true,
                       "[TI:D] ERROR Device::Connect Device 189\n[TI:D] Connect Error: -1.\n",
                       DROVO_CONNECT_FAILED},
        ConnectFailure{"ThreadDoesNotStart",
                       [](ScriptedPlatform&) { FailNextDeviceThreadStartForTesting(); }, "COM7", 1,
                       true,
                       "[TI:D] Error Creating Thread\n[TI:D] ERROR Device::Connect Device 213\n",
                       DROVO_THREAD_START_FAILED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectedDeviceTest, FailedThreadStartClosesThePortItOpened) {
    // A thread that fails after the port opened must close that port again and clear the handle.
    FailNextDeviceThreadStartForTesting();
    StdoutCapture capture;
    EXPECT_EQ(Connect(), DROVO_THREAD_START_FAILED);
    capture.Finish();
    EXPECT_EQ(m_platform.CloseCount(), 1);
    EXPECT_EQ(Inside(m_device).m_Connection().handle, nullptr);
    EXPECT_EQ(Inside(m_device).m_iConnected(), -1);
}

TEST_F(ConnectedDeviceTest, PortNameOf511CharactersIsAccepted) {
    const std::string name(511, 'B');
    EXPECT_EQ(Connect(name.c_str()), 0);
    EXPECT_EQ(Inside(m_device).m_pPortName(), name);
}

// Paths the registry layer was asked about, and the one key that exists.
std::mutex g_registryMutex;
// Every path passed to the predicate, in call order, guarded by g_registryMutex.
std::vector<std::string> g_registryPaths;
// Records each path and reports only the COM12 Bluetooth key as present.
bool BluetoothCom12Exists(const char* path) {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_registryPaths.push_back(path);
    return std::string(path) == "software\\toshiba\\bluetoothstack\\v1.0\\localcom\\COM12";
}

class BluetoothPortTest : public ConnectedDeviceTest {
  protected:
    // The path log is emptied and the predicate installed after the base set-up; tear-down clears
    // it again after the base tear-down.
    void SetUp() override {
        ConnectedDeviceTest::SetUp();
        g_registryPaths.clear();
        SetRegistryKeyPredicateForTesting(&BluetoothCom12Exists);
    }
    void TearDown() override {
        ConnectedDeviceTest::TearDown();
        SetRegistryKeyPredicateForTesting(nullptr);
    }
};

TEST_F(BluetoothPortTest, BluetoothPortWaitsBeforeTheFirstPacketAndAfterClosing) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Connect("\\\\.\\COM12"), 0);
    // A port found under the Bluetooth key makes Connect take at least one second, and destroying
    // the device at least 300 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    start = std::chrono::steady_clock::now();
    m_device.reset();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Two lookups, both with the device prefix dropped from the port name.
    EXPECT_EQ(g_registryPaths, std::vector<std::string>(
                                   2, "software\\toshiba\\bluetoothstack\\v1.0\\localcom\\COM12"));
}

TEST_F(BluetoothPortTest, OtherPortsAreLookedUpByTheirWholeName) {
    ASSERT_EQ(Connect("COM7"), 0);
    ASSERT_FALSE(g_registryPaths.empty());
    // A name without the device prefix is appended whole.
    EXPECT_EQ(g_registryPaths[0], "software\\toshiba\\bluetoothstack\\v1.0\\localcom\\COM7");
}

}  // namespace

// Why a device whose port failed stopped: a read or write that the module marked gone (the
// port went away: ENODEV, ENXIO, EIO or a hang-up) stops it as PORT_GONE, so that automatic
// reconnection applies; any other failure of the same call stays IO_ERROR.
struct PortFailure {
    const char* name;
    // True fails the next write, false the next read.
    bool onWrite;
    // Whether the platform marks the failure as the port having gone.
    bool gone;
    // The value StopReason() must report after the failure.
    int32_t reason;
};

class PortFailureTest : public ConnectedDeviceTest,
                        public ::testing::WithParamInterface<PortFailure> {};

TEST_P(PortFailureTest, StopsWithTheReasonTheFailureMeans) {
    const PortFailure& failure = GetParam();
    ASSERT_EQ(Connect(), 0);
    if (failure.onWrite) {
        // The write failure is set up first; the queued pulse then makes the device write.
        m_platform.SetWriteFailureMeansGone(failure.gone);
        m_platform.SetWriteResult(-1);
        ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    } else if (failure.gone) {
        m_platform.QueueReadErrorPortGone(DROVO_FAILED_TO_READ);
    } else {
        m_platform.QueueReadError(DROVO_FAILED_TO_READ);
    }
    // Either failure ends the device thread and closes the port once before the reason is read.
    ASSERT_TRUE(PollUntil([this] { return m_platform.CloseCount() == 1; }));
    EXPECT_EQ(m_device->StopReason(), failure.reason);
}

// All four combinations of read or write with gone or not gone.
INSTANTIATE_TEST_SUITE_P(
    ReadOrWrite, PortFailureTest,
    ::testing::Values(PortFailure{"ReadGone", false, true, VIBROLINK_STOPPED_PORT_GONE},
                      PortFailure{"ReadFailed", false, false, VIBROLINK_STOPPED_IO_ERROR},
                      PortFailure{"WriteGone", true, true, VIBROLINK_STOPPED_PORT_GONE},
                      PortFailure{"WriteFailed", true, false, VIBROLINK_STOPPED_IO_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });
