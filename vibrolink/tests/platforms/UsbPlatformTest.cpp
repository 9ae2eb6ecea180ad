// The USB platform binds the USB module at its first call and fails cleanly without it.
// The case without the module comes first: a module once loaded stays loaded.
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "DrovoErrorCodes.h"
#include "PlatformWinUSB.h"
#include "SimController.h"
#include "StdoutCapture.h"
#include "WinUsbModule.h"

namespace {

// Tests the USB platform's two connect failures, its discovery routine and platform lookup by
// type, capturing stdout so that logged error lines can be compared exactly. With a module path
// that cannot exist, Connect returns the internal error and leaves the handle null, while a serial
// device on the simulated controller still connects. With the real module, Connect passes on the
// module's own last error.
TEST(UsbPlatform, WithoutTheModuleConnectFailsAndSerialStillWorks) {
    // This must be set before any PlatformWinUSB call loads the module, and it is cleared at the
    // end of this test.
    SetWinUsbModulePathForTesting("/nonexistent/libdrovo_winusb.so");
    PlatformWinUSB platform;
    DeviceConnection connection;
    connection.portName = "TDK Belt 1";
    StdoutCapture capture;
    EXPECT_EQ(platform.Connect(connection), DROVO_INTERNAL_ERROR);
    std::string output = capture.Finish();
    const std::string tail =
        "[TI:D] ERROR PlatformWinUSB::Connect PlatformWinUSB 52\n"
        "[TI:D] ERROR Handle Set 0\n";
    // Only the ending is compared exactly; the load failure line is matched by its prefix alone.
    ASSERT_GE(output.size(), tail.size());
    EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
    EXPECT_NE(output.find("[PlatformWinUSB] Cannot load libdrovo_winusb.so: "), std::string::npos);
    EXPECT_EQ(connection.handle, nullptr);

    drovo_sim::SimController sim;
    Device* serial = new Device();
    CancelFlag cancel{0};
    // A return of 0 is success, so a serial connect does not need the USB module.
    EXPECT_EQ(serial->Connect(sim.PortName().c_str(), PLATFORM_TYPE_SERIAL, nullptr, &cancel), 0);
    Device::Destroy(serial);
    SetWinUsbModulePathForTesting(nullptr);
}

TEST(UsbPlatform, ConnectWithANameNoControllerCarriesKeepsTheModulesCode) {
    PlatformWinUSB platform;
    ASSERT_NE(GetWinUsbModule(), nullptr) << "the module is built beside this library";
    DeviceConnection connection;
    connection.portName = "no such controller";
    StdoutCapture capture;
    const int32_t code = platform.Connect(connection);
    EXPECT_EQ(capture.Finish(),
              "[TI:D] ERROR PlatformWinUSB::Connect PlatformWinUSB 52\n"
              "[TI:D] ERROR Handle Set 0\n");
    EXPECT_NE(code, 0);
    // The returned code is the module's recorded error, not a fixed value.
    EXPECT_EQ(code, GetWinUsbModule()->GetLastDrovoError());
    EXPECT_EQ(connection.handle, nullptr);
}

TEST(UsbPlatform, DiscoverIsNotWritten) {
    PlatformWinUSB platform;
    std::vector<std::string> names{"left over"};
    CancelFlag cancel{0};
    StdoutCapture capture;
    // Discover returns -1 and its output ends with the line below.
    EXPECT_EQ(platform.Discover(names, &cancel, 0), -1);
    std::string output = capture.Finish();
    const std::string line = "[PlatformWinUSB] DISCOVER ROUTINE NOT WRITTEN!\n";
    ASSERT_GE(output.size(), line.size());
    EXPECT_EQ(output.substr(output.size() - line.size()), line);
    EXPECT_EQ(platform.Init(), 0);
}

TEST(PlatformSelection, TypesOneAndTwoAreTheSerialAndUsbPlatforms) {
    EXPECT_NE(dynamic_cast<PlatformWinUSB*>(GetPlatformInterface(PLATFORM_TYPE_USB)), nullptr);
    // Both serial lookups return the same pointer, so one instance is shared.
    EXPECT_EQ(GetPlatformInterface(PLATFORM_TYPE_SERIAL),
              GetPlatformInterface(PLATFORM_TYPE_SERIAL));
    EXPECT_EQ(GetPlatformInterface(PLATFORM_TYPE_SERIAL)->Init(), 0);
}

}  // namespace
