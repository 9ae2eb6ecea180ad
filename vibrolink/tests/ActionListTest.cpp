/*
 * Tests the device's action list: records queue against a firmware-dependent limit, split into
 * batches sharing one time factor, and are framed into a single packet. Each test builds a device
 * with NewDevice and reaches its private state through Inside. It calls TakeNextBatch, AddToList,
 * CreateActionList or ClearActionList directly, with no device thread running. StdoutCapture pins
 * the exact line each refusal logs, and FramingTest's ScriptedPlatform records every write. Table
 * rows print by name, so a failure shows which rule broke.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "ActionRecord.h"
#include "DeviceTestAccess.h"
#include "DeviceTestSupport.h"
#include "DrovoErrorCodes.h"
#include "DrovoWire.h"
#include "StdoutCapture.h"

namespace {

// Queues records straight into the list, as they stand after earlier appends.
void Queue(Device& device, const std::vector<Action*>& actions) {
    // Bypassing AddToList also bypasses its checks, which lets rows queue more records than the
    // limit or a null slot.
    std::lock_guard<std::mutex> lock(Inside(device).m_Lock());
    for (Action* action : actions)
        Inside(device).m_pActions()[Inside(device).m_iActionCount()++] = action;
}

struct BatchCase {
    const char* name;
    // -1 and 0x30 give the same 63-record list limit in ListLimitTest.
    int32_t firmwareMajor;
    // Records by name: a letter and its time factor; "S" records are standalone.
    std::vector<std::pair<std::string, uint32_t>> records;
    std::vector<std::vector<std::string>> batches;  // the batches taken one after the other
};

void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

class BatchRuleTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchRuleTest, TakesBatchesInOrder) {
    const BatchCase& c = GetParam();
    DevicePtr device = NewDevice();
    Inside(device).m_iFirmwareMajor() = c.firmwareMajor;
    // Maps each record back to its name, so batches compare as strings rather than pointers.
    std::map<Action*, std::string> names;
    std::vector<Action*> records;
    for (const auto& [name, timeFactor] : c.records) {
        // Pulses differ from one another only in their time factor.
        Action* action =
            name[0] == 'S' ? MakeStandalone(timeFactor) : MakePulse(1, 100, 0, timeFactor);
        names[action] = name;
        records.push_back(action);
    }
    Queue(*device, records);
    for (const std::vector<std::string>& expected : c.batches) {
        Action* batch[kActionListSlots];
        int32_t count = 0;
        {
            std::lock_guard<std::mutex> lock(Inside(device).m_Lock());
            Inside(device).TakeNextBatch(batch, &count);
        }
        std::vector<std::string> taken;
        for (int32_t i = 0; i < count; ++i) {
            // Released as soon as it is named, since a taken record has left the list.
            taken.push_back(names[batch[i]]);
            ReleaseAction(batch[i]);
        }
        EXPECT_EQ(taken, expected);
    }
    // Every row's batches cover all its records, so the list ends empty.
    EXPECT_EQ(Inside(device).m_iActionCount(), 0);
}

// Names P0, P1 and onward, all with one time factor, for rows that need more records than a batch
// holds.
std::vector<std::pair<std::string, uint32_t>> Numbered(int count, uint32_t timeFactor) {
    std::vector<std::pair<std::string, uint32_t>> records;
    for (int i = 0; i < count; ++i)
        records.emplace_back("P" + std::to_string(i), timeFactor);
    return records;
}

std::vector<std::string> Names(int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i)
        names.push_back("P" + std::to_string(i));
    return names;
}

// In OtherFactorWaits, A sets factor 10, B at 5 is skipped and stays queued, C at 10 joins A, and
// B leads the next batch. A standalone record instead ends the batch before it, so A, S, B give
// three batches. Seventy same-factor records come out as 64, then 6.
INSTANTIATE_TEST_SUITE_P(
    Rules, BatchRuleTest,
    ::testing::Values(
        BatchCase{"SameFactorGoesWhole", -1, {{"A", 10}, {"B", 10}, {"C", 10}}, {{"A", "B", "C"}}},
        BatchCase{"OtherFactorWaits", -1, {{"A", 10}, {"B", 5}, {"C", 10}}, {{"A", "C"}, {"B"}}},
        BatchCase{"StandaloneIsNeverOvertaken",
                  -1,
                  {{"A", 10}, {"S", 10}, {"B", 10}},
                  {{"A"}, {"S"}, {"B"}}},
        BatchCase{"StandaloneAtHeadTravelsAlone", -1, {{"S", 10}, {"A", 10}}, {{"S"}, {"A"}}},
        BatchCase{"TwoStandalonesGoOneByOne", -1, {{"S1", 10}, {"S2", 10}}, {{"S1"}, {"S2"}}},
        BatchCase{
            "FirstRecordSetsTheFactor", -1, {{"A", 5}, {"B", 10}, {"C", 5}}, {{"A", "C"}, {"B"}}},
        // The firmware answer lowered the limit after 70 records were queued.
        BatchCase{"BatchNeverExceedsTheLimit", -1, Numbered(70, 10), {Names(0, 64), Names(64, 70)}},
        BatchCase{"MixedBatchNeverExceedsTheLimit",
                  -1,
                  [] {
                      // X at factor 5 follows seventy records at 10, so it waits until both
                      // factor-10 batches have gone.
                      auto records = Numbered(70, 10);
                      records.emplace_back("X", 5);
                      return records;
                  }(),
                  {Names(0, 64), Names(64, 70), {"X"}}},
        // A controller without action lists still gets its list in one batch, refused later.
        BatchCase{"NoActionListsTakesTheWholeList", 0x19, Numbered(5, 10), {Names(0, 5)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A null record makes TakeNextBatch write 0 and take nothing, leaving all three slots as they
// were.
TEST(BatchRule, NullSlotLeavesTheListAsItIs) {
    DevicePtr device = NewDevice();
    Action* first = MakePulse(1, 100);
    Action* last = MakePulse(2, 100);
    Queue(*device, {first, nullptr, last});
    Action* batch[kActionListSlots];
    int32_t count = 7;
    Inside(device).TakeNextBatch(batch, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Inside(device).m_iActionCount(), 3);
    EXPECT_EQ(Inside(device).m_pActions()[0], first);
    EXPECT_EQ(Inside(device).m_pActions()[2], last);
}

// The preset 7 survives: only the null case writes 0.
TEST(BatchRule, EmptyListWritesNoCount) {
    DevicePtr device = NewDevice();
    Action* batch[kActionListSlots];
    int32_t count = 7;
    Inside(device).TakeNextBatch(batch, &count);
    EXPECT_EQ(count, 7);
}

struct LimitCase {
    int32_t firmwareMajor;
    int32_t accepted;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << "major " << c.firmwareMajor;
}

class ListLimitTest : public ::testing::TestWithParam<LimitCase> {};

// Appends single pulses until one is refused; the refusal logs one exact line and sets
// DROVO_LIST_FULL, and the refused record stays the test's to release.
TEST_P(ListLimitTest, HoldsOneRecordLessThanTheLimit) {
    DevicePtr device = NewDevice();
    Inside(device).m_iFirmwareMajor() = GetParam().firmwareMajor;
    int32_t accepted = 0;
    // Bounded by kActionListSlots, so a device that never refuses still ends the loop.
    while (accepted < kActionListSlots) {
        Action* action = MakePulse(1, 100);
        StdoutCapture capture;
        int32_t result = device->AddToList(action);
        std::string output = capture.Finish();
        if (result < 0) {
            EXPECT_EQ(output, "[TI:D] ERROR Device::AddToList Device 1460\n");
            ReleaseAction(action);
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(accepted, GetParam().accepted);
    EXPECT_EQ(Inside(device).m_iActionCount(), GetParam().accepted);
    EXPECT_EQ(Inside(device).m_iLastError(), DROVO_LIST_FULL);
}

// The accepted count does not follow the major: 0x17 holds 191 while 0x18 and 0x19 hold none, and
// 0x22 holds 191 again after 0x21 holds none.
INSTANTIATE_TEST_SUITE_P(ByFirmware, ListLimitTest,
                         ::testing::Values(LimitCase{-1, 63}, LimitCase{0x30, 63},
                                           LimitCase{0x05, 191}, LimitCase{0x22, 191},
                                           LimitCase{0x17, 191}, LimitCase{0x19, 0},
                                           LimitCase{0x18, 0}, LimitCase{0x21, 0}));

// 60 are queued; 4 more would make 64, one past the 63 the list holds, so the whole run is refused
// and none of it queued. Then 3 more fill the list to exactly 63.
TEST(ListLimit, RunIsQueuedWholeOrNotAtAll) {
    DevicePtr device = NewDevice();
    std::vector<Action*> run;
    for (int i = 0; i < 60; ++i)
        run.push_back(MakePulse(1, 100));
    ASSERT_EQ(device->AddToList(run.data(), 60), 0);
    std::vector<Action*> tooMany = {MakePulse(1, 100), MakePulse(2, 100), MakePulse(3, 100),
                                    MakePulse(4, 100)};
    StdoutCapture capture;
    EXPECT_EQ(device->AddToList(tooMany.data(), 4), -1);
    EXPECT_EQ(capture.Finish(), "[TI:D] ERROR Device::AddToList Device 1491\n");
    EXPECT_EQ(Inside(device).m_iActionCount(), 60);
    EXPECT_EQ(Inside(device).m_iLastError(), DROVO_LIST_FULL);
    EXPECT_EQ(device->AddToList(tooMany.data(), 3), 0);
    EXPECT_EQ(Inside(device).m_iActionCount(), 63);
    EXPECT_EQ(Inside(device).m_pActions()[62], tooMany[2]);
    // tooMany[3] was never queued, so it is still the test's to release; the other three stay in
    // the list.
    ReleaseAction(tooMany[3]);
}

// A negative count is an internal error, while a null record, alone or in an array, is a bad
// parameter. Neither queues anything, not even the non-null record before the null.
TEST(ListLimit, RefusesMalformedAppendsWithoutTouchingTheList) {
    DevicePtr device = NewDevice();
    Action* one = MakePulse(1, 100);
    StdoutCapture capture;
    EXPECT_EQ(device->AddToList(&one, -1), -1);
    EXPECT_EQ(capture.Finish(), "[TI:D] ERROR Device::AddToList Device 1499\n");
    EXPECT_EQ(Inside(device).m_iLastError(), DROVO_INTERNAL_ERROR);
    Action* withNull[] = {one, nullptr};
    EXPECT_EQ(device->AddToList(withNull, 2), -1);
    EXPECT_EQ(device->AddToList(static_cast<Action*>(nullptr)), -1);
    EXPECT_EQ(Inside(device).m_iLastError(), DROVO_BAD_PARAMETER);
    EXPECT_EQ(Inside(device).m_iActionCount(), 0);
    ReleaseAction(one);
}

// Six threads try 40 appends each, 240 in all, and exactly 63 may land however they interleave.
// Each thread releases its refused records, and the capture swallows the refusal lines.
TEST(ListLimit, ConcurrentCallersNeverPassTheBound) {
    DevicePtr device = NewDevice();
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    StdoutCapture capture;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                Action* action = MakePulse(1, 100);
                if (device->AddToList(action) == 0) {
                    ++accepted;
                } else {
                    ReleaseAction(action);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    capture.Finish();
    EXPECT_EQ(accepted, 63);
    EXPECT_EQ(Inside(device).m_iActionCount(), 63);
}

// A device that frames batches onto a scripted platform without a thread.
class FramingTest : public ::testing::Test {
  protected:
    // Points the device at the fixture's platform and callback log, with ID 5 so outgoing events
    // can be checked against it.
    void SetUp() override {
        CallbackLog::Reset();
        Inside(m_device).m_pPlatform() = &m_platform;
        Inside(m_device).m_ID() = 5;
        Inside(m_device).m_pOutgoingDataCallback() = &CallbackLog::Outgoing;
    }
    int32_t Send(std::vector<Action*> batch) {
        return Inside(m_device).CreateActionList(batch.data(), static_cast<int32_t>(batch.size()));
    }

    ScriptedPlatform m_platform;
    // Declared after m_platform, so it is destroyed first and never outlives the platform it
    // points at.
    DevicePtr m_device = NewDevice();
};

TEST_F(FramingTest, WorkedExamplesComeOutByteForByte) {
    Action* probe = AllocateAction(0);
    // Filled by ReadFirmwareVersion and framed alone in the third row.
    ASSERT_EQ(ReadFirmwareVersion(probe), 0);
    const std::vector<std::pair<std::vector<Action*>, Bytes>> cases = {
        {{MakePulse(1, 100)}, {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD}},
        {{MakePulse(1, 100), MakeGain(2, 200, 5)},
         {0x02, 0x0A, 0x02, 0x08, 0x00, 0x11, 0x00, 0x01, 0x0A, 0x20, 0x05, 0x02, 0xC8, 0x1D}},
        {{probe}, {0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA9}},
    };
    // Each send must return the packet length and keep a copy of it in m_LastWrite. It also counts
    // one more packet, leaves one response awaited, and reports the same bytes under ID 5.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Bytes& expected = cases[i].second;
        EXPECT_EQ(Send(cases[i].first), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(m_platform.Writes().back(), expected);
        EXPECT_EQ(Inside(m_device).m_iLastWriteLength(), static_cast<int32_t>(expected.size()));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), Inside(m_device).m_LastWrite()));
        // The stored copy has a 0 byte one past its length.
        EXPECT_EQ(Inside(m_device).m_LastWrite()[expected.size()], 0);
        EXPECT_EQ(Inside(m_device).m_iPacketsSent(), static_cast<int32_t>(i + 1));
        EXPECT_EQ(Inside(m_device).m_iAwaitingResponse(), 1);
        auto outgoing = CallbackLog::Events(CallbackEvent::OUTGOING);
        ASSERT_EQ(outgoing.size(), i + 1);
        EXPECT_EQ(outgoing.back().id, 5);
        EXPECT_EQ(outgoing.back().bytes, expected);
    }
    // Pins the checksum apart from the framing: the probe packet's last byte, computed over the
    // seven before it.
    const uint8_t probeBody[] = {0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00};
    EXPECT_EQ(DrovoWireChecksum(probeBody, sizeof(probeBody)), 0xA9);
}

// 0x22 allows 191 records, so 101 ramps pass the count limit and only packet size is tested. 101
// ramps of 10 bytes give the 1010 held in bytes 3 and 4; with 5 header bytes and the checksum that
// is 1016.
TEST_F(FramingTest, OneHundredAndOneRampsFitOnePacket) {
    Inside(m_device).m_iFirmwareMajor() = 0x22;
    std::vector<Action*> ramps;
    for (int i = 0; i < 101; ++i)
        ramps.push_back(MakeRamp(1));
    EXPECT_EQ(Send(ramps), 1016);
    const Bytes packet = m_platform.Writes().back();
    ASSERT_EQ(packet.size(), 1016u);
    EXPECT_EQ(packet[2], 101);
    EXPECT_EQ(packet[3] | packet[4] << 8, 1010);
    EXPECT_EQ(packet.back(), DrovoWireChecksum(packet.data(), 1015));
}

// line is the number the expected log text carries, and code is the last error the refusal must
// leave.
struct RefusedBatch {
    const char* name;
    int32_t firmwareMajor;
    std::function<std::vector<Action*>()> make;
    int32_t line;
    int32_t code;
};

void PrintTo(const RefusedBatch& c, std::ostream* os) {
    *os << c.name;
}

class RefusedBatchTest : public FramingTest, public ::testing::WithParamInterface<RefusedBatch> {};

// A refused batch reaches no write and counts no packet.
TEST_P(RefusedBatchTest, IsLoggedReleasedAndNotWritten) {
    Inside(m_device).m_iFirmwareMajor() = GetParam().firmwareMajor;
    StdoutCapture capture;
    EXPECT_EQ(Send(GetParam().make()), -1);
    EXPECT_EQ(capture.Finish(), "[TI:D] ERROR Device::CreateActionList Device " +
                                    std::to_string(GetParam().line) + "\n");
    EXPECT_EQ(Inside(m_device).m_iLastError(), GetParam().code);
    EXPECT_TRUE(m_platform.Writes().empty());
    EXPECT_EQ(Inside(m_device).m_iPacketsSent(), 0);
}

std::vector<Action*> Repeat(int count, const std::function<Action*()>& make) {
    std::vector<Action*> actions;
    for (int i = 0; i < count; ++i)
        actions.push_back(make());
    return actions;
}

// One ramp past the 1016-byte packet gives 1026 bytes, over 1024. 65 pulses is one past the 64 a
// batch may hold at -1. 0x20 refuses even one record, and two time factors in a batch are a bad
// parameter.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedBatchTest,
    ::testing::Values(
        RefusedBatch{"PacketOver1024Bytes", 0x22,
                     [] { return Repeat(102, [] { return MakeRamp(1); }); }, 1760,
                     DROVO_BAD_PARAMETER},
        RefusedBatch{"MoreThanTheLimit", -1,
                     [] { return Repeat(65, [] { return MakePulse(1, 100); }); }, 1762,
                     DROVO_LIST_FULL},
        RefusedBatch{"ControllerWithoutLists", 0x20,
                     [] { return Repeat(1, [] { return MakePulse(1, 100); }); }, 1762,
                     DROVO_LIST_FULL},
        RefusedBatch{
            "MixedTimeFactors", -1,
            [] {
                return std::vector<Action*>{MakePulse(1, 100, 0, 10), MakePulse(1, 100, 0, 5)};
            },
            1764, DROVO_BAD_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// A write the platform refused still counts as a sent packet, but no response is awaited and the
// outgoing callback hears nothing.
TEST_F(FramingTest, FailedWriteCountsTheAttemptButAwaitsNothing) {
    m_platform.SetWriteResult(-1);
    StdoutCapture capture;
    EXPECT_LT(Send({MakePulse(1, 100)}), 0);
    EXPECT_EQ(capture.Finish(), "[TI:D] ERROR Device::CreateActionList Device 1768\n");
    EXPECT_EQ(Inside(m_device).m_iLastError(), DROVO_SEND_FAILED);
    EXPECT_EQ(Inside(m_device).m_iPacketsSent(), 1);
    EXPECT_EQ(Inside(m_device).m_iAwaitingResponse(), 0);
    EXPECT_TRUE(CallbackLog::Events(CallbackEvent::OUTGOING).empty());
}

// Awaiting is forced to 1 first, to show that clearing also ends a pending response wait; the
// cleared slot reads null afterwards.
TEST_F(FramingTest, ClearingTheListReleasesItAndStopsWaiting) {
    ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    ASSERT_EQ(m_device->AddToList(MakeGain(1, 100)), 0);
    Inside(m_device).m_iAwaitingResponse() = 1;
    Inside(m_device).ClearActionList();
    EXPECT_EQ(Inside(m_device).m_iActionCount(), 0);
    EXPECT_EQ(Inside(m_device).m_pActions()[0], nullptr);
    EXPECT_EQ(Inside(m_device).m_iAwaitingResponse(), 0);
}

}  // namespace
