/*
 * Drives Device::ErrorHandler through a table of counter states and checks which single step it
 * takes. The steps are: close on too many alerts, resend the last write, send a probe, or close
 * after repeated errors. The same sequences are then run end to end over a scripted serial link.
 * The table fixture builds a connected device with a remembered write, one queued action and a
 * response outstanding, so each case varies only the counters and the two switches. With
 * m_bCloseOnNak at 0 (called testing mode in the logs), each step is logged but the device stays
 * connected.
 */
#include <string>

#include "DeviceTestAccess.h"
#include "DeviceTestSupport.h"
#include "DrovoErrorCodes.h"
#include "StdoutCapture.h"
#include "TraceText.h"

namespace {

// The two packets the handler can write and the trace lines expected when each is written. The
// resend source is kPulsePacket; kProbe is the probe.
const Bytes kPulsePacket = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
const Bytes kProbe = {0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA9};
const std::string kResending = "[TI:D] RESENDING: 2  a  1  4  0  11  0  1  a  fd \n";
const std::string kSending = "[TI:D] SENDING: 2  0  1  2  0  42  0  a9 \n";

// A case's inputs (trial counters, alert count, close-on-NAK and firmware-pending switches)
// followed by everything expected afterwards.
struct HandlerCase {
    const char* name;
    // Before: counters, switches.
    int32_t trials, lastStep, alerts;
    uint8_t closeOnNak, firmwarePending;
    // After.
    std::string output;
    std::vector<Bytes> writes;
    int32_t trialsAfter, lastStepAfter, alertsAfter, connected, lastError;
    // Checked as an action count of 0 versus 1, since SetUp queues exactly one action.
    bool listCleared;
    int32_t awaiting;
};

// Makes gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerTest : public ::testing::TestWithParam<HandlerCase> {
  protected:
    void SetUp() override {
        // The device is assembled field by field with no worker thread, so only the single
        // ErrorHandler call in the test acts on it.
        Inside(m_device).m_pPlatform() = &m_platform;
        Inside(m_device).m_ID() = 4;
        SetPortName(m_device.get(), "COM9");
        Inside(m_device).m_iConnected() = 1;
        std::copy(kPulsePacket.begin(), kPulsePacket.end(), Inside(m_device).m_LastWrite());
        Inside(m_device).m_iLastWriteLength() = static_cast<int32_t>(kPulsePacket.size());
        Inside(m_device).m_iAwaitingResponse() = 1;
        // One queued action, so clearing the list is observable.
        ASSERT_EQ(m_device->AddToList(MakePulse(2, 200)), 0);
    }
    ScriptedPlatform m_platform;
    DevicePtr m_device = NewDevice();
};

TEST_P(HandlerTest, TakesTheFirstMatchingStep) {
    const HandlerCase& c = GetParam();
    Inside(m_device).trialCounter() = c.trials;
    Inside(m_device).ls_trialCounter() = c.lastStep;
    Inside(m_device)._alerterror() = c.alerts;
    Inside(m_device).m_bCloseOnNak() = c.closeOnNak;
    Inside(m_device).m_bFirmwareRequestPending() = c.firmwarePending;
    StdoutCapture capture;
    Inside(m_device).ErrorHandler();
    EXPECT_EQ(NormalizeTraces(capture.Finish()), c.output);
    EXPECT_EQ(m_platform.Writes(), c.writes);
    // Every write the handler makes must also be counted as a sent packet.
    EXPECT_EQ(Inside(m_device).m_iPacketsSent(), static_cast<int32_t>(c.writes.size()));
    EXPECT_EQ(Inside(m_device).trialCounter(), c.trialsAfter);
    EXPECT_EQ(Inside(m_device).ls_trialCounter(), c.lastStepAfter);
    EXPECT_EQ(Inside(m_device)._alerterror(), c.alertsAfter);
    EXPECT_EQ(Inside(m_device).m_iConnected(), c.connected);
    EXPECT_EQ(Inside(m_device).m_iLastError(), c.lastError);
    EXPECT_EQ(Inside(m_device).m_iActionCount(), c.listCleared ? 0 : 1);
    EXPECT_EQ(Inside(m_device).m_iAwaitingResponse(), c.awaiting);
    // The resend source is never overwritten by the probe.
    EXPECT_TRUE(
        std::equal(kPulsePacket.begin(), kPulsePacket.end(), Inside(m_device).m_LastWrite()));
}

// An alert count above 10 is checked ahead of the trial counters. With 11, the step taken is the
// alert close even at trials 3 and step 2, and the error becomes DROVO_FAILED_TO_READ. With 10 and
// trials 0 nothing changes. Closing on alerts keeps the action list and the awaited response. With
// close-on-NAK 0 the device stays connected, but the list is cleared and nothing is awaited.
const std::string kAlertTrace = "[TI:D] #,_alerterror > 10\n,\n";
const std::string kAlertLine = "[TI:D] ERROR Device::ErrorHandler Device 952\n";
const std::string kResendHead =
    "[TI:D] #,trialCounter == 1 && ls_trialCounter == 0 RESENDING LAST WRITE\n,\n"
    "[TI:D] ERROR DEVICE COM9 (id: 4)\n";
// The probe step moves trials from 2 to 3. With close-on-NAK 1 it also raises the last step to 2
// and the alerts by one. With 0 the probe is still written but the last step and alerts stay,
// which is why the testing-mode close case starts at (3,1).
const std::string kProbeHead =
    "[TI:D] ERROR DEVICE COM9\n"
    "[TI:D] #,trialCounter == 2 && ls_trialCounter == 1 SENDING READ FW\n,\n";
// Trials above 2 take the close step whatever the last step is. Both the (3,2) and the (10,0)
// cases end with both counters 0 and the connection at -1. With close-on-NAK 0 the counters still
// reset, but the device stays connected.
const std::string kCloseHead =
    "[TI:D] ERROR DEVICE COM9\n[TI:D] #,trialCounter > 2 CLOSING DOWN!\n\n,\n";

// Fields are in declaration order: name, trials, lastStep, alerts, closeOnNak, firmwarePending,
// output, writes, then the five ints and two flags after. Steps fire only on the pairs (1,0) and
// (2,1) or on trials above 2, so (2,0) and (1,1) change nothing. FirstErrorResends goes from (1,0)
// with alerts 0 to (1,1) with alerts 1, one resend and a response still awaited.
INSTANTIATE_TEST_SUITE_P(
    Steps, HandlerTest,
    ::testing::Values(
        HandlerCase{
            "AlertsAboveTenClose",
            3,
            2,
            11,
            1,
            0,
            kAlertTrace + kAlertLine + "[TI:D] ERROR: Closing alert error is greater then 10\n",
            {},
            3,
            2,
            11,
            -1,
            DROVO_FAILED_TO_READ,
            false,
            1},
        HandlerCase{"AlertsAboveTenInTestingMode",
                    3,
                    2,
                    11,
                    0,
                    0,
                    kAlertTrace + kAlertLine +
                        "[TI:D] ERROR: would be closing due to alerterror above 10, but we are "
                        "in testing mode\n",
                    {},
                    3,
                    2,
                    11,
                    1,
                    DROVO_FAILED_TO_READ,
                    true,
                    0},
        HandlerCase{"AlertsOfTenAreNotEnough", 0, 0, 10, 1, 0, "", {}, 0, 0, 10, 1, 0, false, 1},
        HandlerCase{"FirstErrorResends",
                    1,
                    0,
                    0,
                    1,
                    0,
                    kResendHead + kResending,
                    {kPulsePacket},
                    1,
                    1,
                    1,
                    1,
                    0,
                    true,
                    1},
        HandlerCase{"FirstErrorInTestingModeWritesNothing",
                    1,
                    0,
                    0,
                    0,
                    0,
                    kResendHead + kResending,
                    {},
                    1,
                    1,
                    0,
                    1,
                    0,
                    true,
                    0},
        HandlerCase{"NoResendWhileTheFirmwareRequestIsPending",
                    1,
                    0,
                    0,
                    1,
                    1,
                    "",
                    {},
                    1,
                    0,
                    0,
                    1,
                    0,
                    false,
                    1},
        HandlerCase{"SecondErrorProbes",
                    2,
                    1,
                    1,
                    1,
                    0,
                    kProbeHead + kSending,
                    {kProbe},
                    3,
                    2,
                    2,
                    1,
                    0,
                    true,
                    1},
        HandlerCase{"SecondErrorProbesInTestingModeToo",
                    2,
                    1,
                    0,
                    0,
                    0,
                    kProbeHead + kSending,
                    {kProbe},
                    3,
                    1,
                    0,
                    1,
                    0,
                    true,
                    1},
        HandlerCase{"ThirdErrorCloses",
                    3,
                    2,
                    2,
                    1,
                    0,
                    kCloseHead + "[TI:D] Setting Connection to -1 !\n",
                    {},
                    0,
                    0,
                    2,
                    -1,
                    0,
                    true,
                    0},
        HandlerCase{"ThirdErrorInTestingModeStaysOpen",
                    3,
                    1,
                    0,
                    0,
                    0,
                    kCloseHead + "[TI:D] RECEIVED NAK \n",
                    {},
                    0,
                    0,
                    0,
                    1,
                    0,
                    true,
                    0},
        HandlerCase{"ControllerErrorClosesAtOnce",
                    10,
                    0,
                    0,
                    1,
                    0,
                    kCloseHead + "[TI:D] Setting Connection to -1 !\n",
                    {},
                    0,
                    0,
                    0,
                    -1,
                    0,
                    true,
                    0},
        HandlerCase{"TwoErrorsBeforeAnyStepWait", 2, 0, 0, 1, 0, "", {}, 2, 0, 0, 1, 0, false, 1},
        HandlerCase{"RepeatedFirstErrorWaits", 1, 1, 1, 1, 0, "", {}, 1, 1, 1, 1, 0, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectedDeviceTest, RefusalThenSilenceResendsProbesAndCloses) {
    // Waits until the connect exchange is answered, then stops auto-replies so only fed replies
    // reach the device.
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    m_platform.SetAutoReply(nullptr);
    ASSERT_EQ(Inside(m_device).m_bCloseOnNak(), 1);
    StdoutCapture capture;
    ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    // Two writes in all. writes[0] was made before the pulse and is not checked.
    ASSERT_TRUE(m_platform.WaitForWrites(2));
    // The fed reply starts the sequence. The pulse is resent, the resend gets no answer within the
    // threshold, the probe is sent, and the device closes.
    m_platform.Feed(MakeReply(0xC4, {0x11, 0x05}));
    ASSERT_TRUE(
        PollUntil([this] { return m_platform.CloseCount() == 1; }, std::chrono::seconds(30)));
    std::string output = capture.Finish();

    const std::vector<Bytes> writes = m_platform.Writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1], kPulsePacket);
    EXPECT_EQ(writes[2], kPulsePacket);
    EXPECT_EQ(writes[3], kProbe);
    EXPECT_TRUE(ContainsInOrder(output, {kResending, "NO RESPONSE IN GIVEN THRESHOLD", kSending,
                                         "[TI:D] Setting Connection to -1 !\n"}));
    // The close is reported to the response callback exactly once, as a -1 length.
    int stops = 0;
    for (const CallbackEvent& event : CallbackLog::Events(CallbackEvent::RESPONSE)) {
        if (event.length == -1)
            ++stops;
    }
    EXPECT_EQ(stops, 1);
}

// A worker kept from running past the silence threshold (a loaded machine) finds the answer
// waiting when it comes back: the answer is read, not taken for silence and sent for again.
TEST_F(ConnectedDeviceTest, AnAnswerWaitingWhenTheWorkerComesBackLateIsReadNotSentForAgain) {
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    // Idle reads report a pending read rather than data, so only the deferred reply carries bytes.
    m_platform.SetIdleReadError(DROVO_READ_PENDING);  // a quiet serial line
    m_platform.DeferNextReply(350);
    StdoutCapture capture;
    ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    ASSERT_TRUE(m_platform.WaitForWrites(2));
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    // Waits up to 300 for a third write that must not come.
    EXPECT_FALSE(m_platform.WaitForWrites(3, 300)) << "the packet was sent again";
    EXPECT_EQ(Inside(m_device).trialCounter(), 0);
    EXPECT_EQ(capture.Finish().find("NO RESPONSE IN GIVEN THRESHOLD"), std::string::npos);
}

TEST_F(ConnectedDeviceTest, TestingModeProbesButStaysOpen) {
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).m_iAwaitingResponse() == 0; }));
    m_platform.SetAutoReply(nullptr);
    // Testing mode: the same NAKs must not close the device.
    Inside(m_device).m_bCloseOnNak() = 0;
    StdoutCapture capture;
    ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    ASSERT_TRUE(m_platform.WaitForWrites(2));
    m_platform.Feed(MakeReply(0xC4, {0x11, 0x05}));
    // The first NAK led to the resend, so the last step is now 1.
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).ls_trialCounter() == 1; }));
    m_platform.Feed(MakeReply(0xC4, {0x11, 0x05}));
    ASSERT_TRUE(m_platform.WaitForWrites(3));
    // The second NAK led to the probe. The next error at trials 3 and step 1 resets both counters,
    // logging "RECEIVED NAK".
    ASSERT_TRUE(PollUntil([this] { return Inside(m_device).ls_trialCounter() == 0; }));
    std::string output = capture.Finish();
    EXPECT_EQ(m_platform.Writes()[2], kProbe);
    EXPECT_TRUE(ContainsInOrder(output, {kResending, kSending, "[TI:D] RECEIVED NAK \n"}));
    EXPECT_EQ(Inside(m_device).m_iConnected(), 1);
    EXPECT_EQ(Inside(m_device).trialCounter(), 0);
    // The device goes on sending.
    ASSERT_EQ(m_device->AddToList(MakePulse(1, 100)), 0);
    ASSERT_TRUE(m_platform.WaitForWrites(4));
    EXPECT_EQ(m_platform.Writes()[3], kPulsePacket);
    EXPECT_EQ(m_platform.CloseCount(), 0);
}

}  // namespace
