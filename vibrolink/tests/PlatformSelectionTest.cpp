/*
 * Checks how platform objects are chosen by type. Unsupported types give null plus one log line.
 * Each supported type gives one shared object, even to callers on several threads.
 * InitializePlatforms tries every platform and reports any that fail. The fixture swaps scripted
 * platforms in for serial and USB; InstallPlatformForTesting returns the one it replaced, so
 * TearDown can restore it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "DrovoErrorCodes.h"
#include "PlatformInterface.h"
#include "ScriptedPlatform.h"
#include "StdoutCapture.h"
#include "TraceText.h"

namespace {

// Installs scripted platforms for the serial and USB types for one test.
class PlatformSelectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_previousSerial = InstallPlatformForTesting(PLATFORM_TYPE_SERIAL, &m_serial);
        m_previousUsb = InstallPlatformForTesting(PLATFORM_TYPE_USB, &m_usb);
    }
    void TearDown() override {
        InstallPlatformForTesting(PLATFORM_TYPE_SERIAL, m_previousSerial);
        InstallPlatformForTesting(PLATFORM_TYPE_USB, m_previousUsb);
    }

    ScriptedPlatform m_serial;
    ScriptedPlatform m_usb;
    PlatformInterface* m_previousSerial = nullptr;
    PlatformInterface* m_previousUsb = nullptr;
};

TEST_F(PlatformSelectionTest, UnsupportedTypesPrintTheirLineAndGiveNothing) {
    // Zero and a negative type are expected to be unsupported too.
    for (int32_t type : {4, 8, 16, 0, 5, -1}) {
        StdoutCapture capture;
        EXPECT_EQ(GetPlatformInterface(type), nullptr) << type;
        EXPECT_EQ(WithoutTimeStamps(capture.Finish()),
                  "[time]\t[PI] Error finding platform interface for type " + std::to_string(type) +
                      ". That type is unsupported on this platform.\n");
    }
}

TEST_F(PlatformSelectionTest, EveryCallerGetsTheSameObjectForAType) {
    PlatformInterface* seen[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        // Four threads ask at once, and each must get the installed m_usb.
        threads[i] = std::thread([&seen, i] { seen[i] = GetPlatformInterface(PLATFORM_TYPE_USB); });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (PlatformInterface* platform : seen)
        EXPECT_EQ(platform, &m_usb);
    EXPECT_EQ(GetPlatformInterface(PLATFORM_TYPE_SERIAL), &m_serial);
    // A daemon's devices have a platform of their own, made once like the others.
    PlatformInterface* daemon = GetPlatformInterface(PLATFORM_TYPE_DAEMON);
    EXPECT_NE(daemon, nullptr);
    EXPECT_EQ(GetPlatformInterface(PLATFORM_TYPE_DAEMON), daemon);
}

TEST_F(PlatformSelectionTest, InitializeGoesOnPastAFailedPlatform) {
    m_serial.SetInitResult(-1, DROVO_INTERNAL_ERROR);
    StdoutCapture capture;
    EXPECT_EQ(InitializePlatforms(), -1);
    std::string output = capture.Finish();
    // The failure is logged without a trailing newline, and the result is -1.
    EXPECT_EQ(WithoutTimeStamps(output), "[time]\t[PI] Error initializing platform 1: 202003");
    EXPECT_EQ(m_serial.InitCount(), 1);
    // USB is still initialised after serial fails.
    EXPECT_EQ(m_usb.InitCount(), 1);
}

TEST_F(PlatformSelectionTest, InitializeSucceedsQuietlyWhenEveryPlatformDoes) {
    StdoutCapture capture;
    EXPECT_EQ(InitializePlatforms(), 0);
    EXPECT_EQ(capture.Finish(), "");
}

}  // namespace
