// The kit's console output as a client controls it: connected devices' lines reach a handler
// with their device IDs, and one call silences everything, through the exported functions only.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "Poll.h"
#include "SimController.h"

namespace {

using drovo_sim::SimController;

struct Line {
    std::string text;
    std::string library;
    int32_t deviceId;
};

std::mutex g_lock;
std::vector<Line> g_lines;

void Collect(const char* line, const char* library, int32_t deviceId, void* userData) {
    std::lock_guard<std::mutex> hold(g_lock);
    static_cast<std::vector<Line>*>(userData)->push_back({line, library, deviceId});
}

// The device IDs of the collected lines that contain text.
std::vector<int32_t> IdsOfLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<int32_t> ids;
    for (const Line& line : g_lines) {
        if (line.text.find(text) != std::string::npos)
            ids.push_back(line.deviceId);
    }
    return ids;
}

bool SawLineWith(const std::string& text, int32_t deviceId) {
    return PollUntil(
        [&] {
            for (int32_t id : IdsOfLinesWith(text)) {
                if (id == deviceId)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(20));
}

class LogApiTest : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        std::lock_guard<std::mutex> hold(g_lock);
        g_lines.clear();
    }
    void TearDown() override {
        KitTest::TearDown();
        SetDrovoLogOutput(DROVO_LOG_STDOUT);
    }
};

TEST_F(LogApiTest, DeviceLinesReachTheHandlerWithTheirDeviceIds) {
    SimController first, second;
    ASSERT_TRUE(first.Ok() && second.Ok());
    first.SetFirmware(0x22, 0x05);
    second.SetFirmware(0x31, 0x07);
    StdoutCapture capture;
    ASSERT_EQ(SetDrovoLogHandler(Collect, &g_lines), 0);
    int32_t a = Connect(first.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr);
    int32_t b = Connect(second.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Written by each device's worker thread as the firmware reply comes in.
    EXPECT_TRUE(SawLineWith("Device said it has firmware 22.05", a));
    EXPECT_TRUE(SawLineWith("Device said it has firmware 31.07", b));
    // A refusal, also on the worker thread, carries the device's ID in its text too.
    second.RefuseNext(2);
    ASSERT_EQ(Pulse(b, 1, 100, 0), 0);
    EXPECT_TRUE(SawLineWith(
        "NAK WITH DEVICE " + second.PortName() + " (m_ID: " + std::to_string(b) + ")", b));
    // A client call that concerns no device.
    EXPECT_EQ(Pulse(60, 1, 100, 0), -1);
    EXPECT_EQ(IdsOfLinesWith("[TI:DM] GetLastDMError non-zero: 202002"), std::vector<int32_t>{-1});
    SetLastDrovoError(0);
    CloseAll();
    ASSERT_EQ(SetDrovoLogHandler(nullptr, nullptr), 0);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (const Line& line : g_lines)
            EXPECT_EQ(line.library, "Vibrolink") << line.text;
    }
    EXPECT_EQ(capture.Finish(), "");
}

TEST_F(LogApiTest, SilentModeWritesNothingAtAll) {
    SimController sim;
    ASSERT_TRUE(sim.Ok());
    StdoutCapture capture;
    ASSERT_EQ(SetDrovoLogOutput(DROVO_LOG_SILENT), 0);
    int32_t id = Connect(sim.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(sim.WaitForPackets(2, std::chrono::seconds(20)));
    sim.RefuseNext(2);
    ASSERT_EQ(Pulse(id, 1, 100, 0), 0);
    ASSERT_TRUE(sim.WaitForPackets(3, std::chrono::seconds(20)));
    EXPECT_EQ(Pulse(60, 1, 100, 0), -1);
    EXPECT_NE(UpdateTI(), 0);
    // An idle connected device, given time to write whatever it writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(Close(id), 0);
    EXPECT_EQ(capture.Text(), "");
    ASSERT_EQ(SetDrovoLogOutput(DROVO_LOG_STDOUT), 0);
    UpdateTI();
    EXPECT_NE(capture.Finish(), "");
}

TEST_F(LogApiTest, RefusedSettingIsReportedInTheLastError) {
    EXPECT_EQ(SetDrovoLogOutput(3), -1);
    EXPECT_EQ(GetLastDrovoError(), 202002);
}

}  // namespace
