// The USB module's outcomes against a fake driver playing a scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "DrovoErrorCodes.h"
#include "DrovoWinUsb.h"
#include "FakeUsbDriver.h"
#include "UsbDriverLoader.h"
#include "UsbLastError.h"

namespace {

// Sentinel last error that SetUp and the tables put back before each call, so a check for kUnset
// afterwards proves the call set no code at all, which a check for 0 could not.
constexpr int kUnset = -12345;  // a last-error value no call sets

class WinUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        // The driver library loads at the first call that needs it, so the path must point at the
        // fake before any winusb_ call in the test.
        drovo_winusb::SetDriverLibraryPath(FAKE_USB_DRIVER_PATH);
        FakeUsb_Reset();
        m_device = FakeUsb_Device();
        drovo_winusb::SetLastError(kUnset);
    }

    // Texts are appended in the order given, so a device's position in this list is the index the
    // fake later reports as openedIndex.
    void AttachDevices(std::initializer_list<const char*> texts) {
        for (const char* text : texts) {
            strcpy(m_device->texts[m_device->count++], text);
        }
    }

    // Callers that go on to read or write should assert the handle is not null, since a failed
    // open returns null.
    void* Open() {
        AttachDevices({"TDK Belt 1"});
        return winusb_Connect("TDK Belt 1");
    }

    FakeUsbDevice* m_device = nullptr;
};

// With "Belt A", "TDK Belt 1" and "tdk belt 1" at indexes 0, 1 and 2, the case-insensitive name
// "tdk BELT 1" matches both later entries and the fake reports index 1, the first of them.
TEST_F(WinUsb, ConnectMatchesTheIdentifyingTextWithoutRegardToCase) {
    AttachDevices({"Belt A", "TDK Belt 1", "tdk belt 1"});
    void* handle = winusb_Connect("tdk BELT 1");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(m_device->openedIndex, 1);
    EXPECT_EQ(m_device->rate, 921600u);
    EXPECT_EQ(m_device->setting[0], 1);
    EXPECT_EQ(m_device->setting[1], 1);
    EXPECT_EQ(winusb_GetLastDrovoError(), kUnset);
}

// Rate 0 in every row shows the rate is set only after a successful open; openedIndex is -1 where
// the name or the count stops the search and 0 where the open of the single device itself fails.
TEST_F(WinUsb, FailedConnectsReturnNoneAndKeepTheLastError) {
    struct Case {
        const char* what;
        int32_t countResult;
        int32_t openResult;
        const char* name;
        int32_t openedIndex;
    };
    const Case cases[] = {
        {"no device carries the name", 0, DROVO_USB_OK, "Other", -1},
        {"the count fails", DROVO_USB_NO_DEVICE, DROVO_USB_OK, "Belt", -1},
        {"the count fails otherwise", DROVO_USB_FAILED, DROVO_USB_OK, "Belt", -1},
        {"the open fails", 0, DROVO_USB_FAILED, "Belt", 0},
        {"the open finds no device", 0, DROVO_USB_NO_DEVICE, "Belt", 0},
    };
    for (const Case& c : cases) {
        // Each row starts from a freshly reset fake so that openedIndex, rate and the scripted
        // results of one row cannot carry into the next.
        FakeUsb_Reset();
        AttachDevices({"Belt"});
        m_device->countResult = c.countResult;
        m_device->openResult = c.openResult;
        EXPECT_EQ(winusb_Connect(c.name), nullptr) << c.what;
        EXPECT_EQ(m_device->openedIndex, c.openedIndex) << c.what;
        EXPECT_EQ(m_device->rate, 0u) << c.what;
        EXPECT_EQ(winusb_GetLastDrovoError(), kUnset) << c.what;
    }
}

// The long name has exactly DROVO_USB_TEXT_SIZE characters, the first length refused; openedIndex
// stays at -99, the value it holds when no device was opened.
TEST_F(WinUsb, ConnectRefusesNamesThatCannotBeCompared) {
    const std::string tooLong(DROVO_USB_TEXT_SIZE, 'a');
    for (const char* name : {static_cast<const char*>(nullptr), tooLong.c_str()}) {
        EXPECT_EQ(winusb_Connect(name), nullptr);
        EXPECT_EQ(winusb_GetLastDrovoError(), DROVO_BAD_PARAMETER);
        EXPECT_EQ(m_device->openedIndex, -99) << "nothing opened";
    }
}

// A write without a handle answers DROVO_THREAD_START_FAILED rather than the bad-parameter code,
// and any non-zero driver result counts as a refused write.
TEST_F(WinUsb, WriteOutcomes) {
    void* handle = Open();
    ASSERT_NE(handle, nullptr);
    const uint8_t bytes[] = {0x02, 0x0A, 0x01, 0x04, 0x00, 0x11, 0x00, 0x01, 0x0A, 0xFD};
    struct Case {
        const char* what;
        void* handle;
        const uint8_t* bytes;
        int32_t count;
        int32_t driverResult;
        int result;
        int code;
    };
    const Case cases[] = {
        {"written", handle, bytes, 10, DROVO_USB_OK, 10, kUnset},
        {"no handle", nullptr, bytes, 10, DROVO_USB_OK, -1, DROVO_THREAD_START_FAILED},
        {"no bytes", handle, nullptr, 10, DROVO_USB_OK, -1, DROVO_BAD_PARAMETER},
        {"zero count", handle, bytes, 0, DROVO_USB_OK, -1, DROVO_BAD_PARAMETER},
        {"negative count", handle, bytes, -3, DROVO_USB_OK, -1, DROVO_BAD_PARAMETER},
        {"driver refuses", handle, bytes, 10, 1, -1, DROVO_USB_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        // A successful write leaves the last error as it was, so it is put back per row; otherwise
        // the previous row's failure would show.
        drovo_winusb::SetLastError(kUnset);
        m_device->writeResult = c.driverResult;
        m_device->writtenLength = 0;
        EXPECT_EQ(winusb_Write(c.handle, c.bytes, c.count), c.result) << c.what;
        EXPECT_EQ(winusb_GetLastDrovoError(), c.code) << c.what;
        // Only the successful row may reach the fake: every refused argument and the refused
        // driver write leave writtenLength at 0.
        EXPECT_EQ(m_device->writtenLength, c.result > 0 ? 10u : 0u) << c.what;
    }
    // After all rows, the fake still holds the ten bytes of the one accepted write, unchanged.
    EXPECT_EQ(memcmp(m_device->written, bytes, 10), 0);
}

// One row of the read table: what the device does, and what the module must answer.
struct ReadCase {
    const char* what;
    int32_t mode;
    int32_t queueResult;
    uint32_t queueStatus;
    int32_t readResult;
    uint32_t readSystemError;
    int32_t collectCompleted;
    uint32_t collectSystemError;
    uint32_t collectTransferred;
    uint8_t firstByte;
    // expected
    int result;
    int code;  // last error afterwards
    int32_t bytesRead;
    int32_t readsStarted;
    int32_t collects;
};

// For example, "fewer bytes" collects 4 of the 6 asked: -1 with DROVO_PARTIAL_READ and got 4.
// "failed queue check goes on" returns 0 with 6 bytes yet leaves DROVO_INTERNAL_ERROR behind, and
// queue statuses 0 and 1 end the call before any read starts.
TEST_F(WinUsb, ReadOutcomes) {
    constexpr uint32_t kIo = DROVO_USB_SYSERR_IO_INCOMPLETE;
    constexpr uint32_t kPending = DROVO_USB_SYSERR_IO_PENDING;
    constexpr uint32_t kDrive = DROVO_USB_SYSERR_INVALID_DRIVE;
    const ReadCase cases[] = {
        {"queue status 1: nothing", 0, 0, 1, 0, 0, 1, 0, 6, 2, -1, DROVO_NO_READ, 0, 0, 0},
        {"queue status 0: nothing", 0, 0, 0, 0, 0, 1, 0, 6, 2, -1, DROVO_NO_READ, 0, 0, 0},
        {"completes at once", 0, 0, 2, 0, 0, 1, 0, 6, 2, 0, kUnset, 6, 1, 1},
        {"failed queue check goes on", 0, 1, 2, 0, 0, 1, 0, 6, 2, 0, DROVO_INTERNAL_ERROR, 6, 1, 1},
        {"start fails", 0, 0, 2, 1, 5, 1, 0, 6, 2, -1, DROVO_INTERNAL_ERROR, 0, 1, 0},
        {"start pending, result not ready", 0, 0, 2, 1, kPending, 0, kIo, 0, 2, -1,
         DROVO_READ_PENDING, 0, 1, 1},
        {"start on invalid drive goes on", 0, 0, 2, 1, kDrive, 1, 0, 6, 2, 0, kUnset, 6, 1, 1},
        {"collection fails without cause", 0, 0, 2, 1, kPending, 0, 0, 0, 2, -1,
         DROVO_READ_INCOMPLETE, 0, 1, 1},
        {"collection fails with some bytes", 0, 0, 2, 1, kPending, 0, kIo, 3, 2, 0, kUnset, 3, 1,
         1},
        {"whole read starting with 0", 0, 0, 2, 0, 0, 1, 0, 6, 0, -1, DROVO_NO_READ, 0, 1, 1},
        {"fewer bytes", 0, 0, 2, 0, 0, 1, 0, 4, 2, -1, DROVO_PARTIAL_READ, 4, 1, 1},
        {"no bytes", 0, 0, 2, 0, 0, 1, 0, 0, 2, -1, DROVO_NO_READ, 0, 1, 1},
        {"more bytes than asked", 0, 0, 2, 0, 0, 1, 0, 7, 2, -1, DROVO_INTERNAL_ERROR, 0, 1, 1},
        {"mode 1 collects without a new read", 1, 0, 2, 0, 0, 1, 0, 6, 2, 0, kUnset, 6, 0, 1},
        {"mode 1 still pending", 1, 0, 2, 0, 0, 0, kIo, 0, 2, -1, DROVO_READ_PENDING, 0, 0, 1},
        {"mode 1 checks the queue again", 1, 0, 1, 0, 0, 1, 0, 6, 2, -1, DROVO_NO_READ, 0, 0, 0},
    };
    void* handle = Open();
    ASSERT_NE(handle, nullptr);
    for (const ReadCase& c : cases) {
        m_device->queueResult = c.queueResult;
        m_device->queueStatus = c.queueStatus;
        m_device->readResult = c.readResult;
        m_device->readSystemError = c.readSystemError;
        m_device->collectCompleted = c.collectCompleted;
        m_device->collectSystemError = c.collectSystemError;
        m_device->collectTransferred = c.collectTransferred;
        m_device->incoming[0] = c.firstByte;
        // Six incoming bytes match the count of 6 passed to every read below.
        m_device->incomingLength = 6;
        m_device->readsStarted = 0;
        m_device->collects = 0;
        drovo_winusb::SetLastError(kUnset);
        // A fresh record per row, so no event from an earlier row is reused.
        DrovoIoRecord record = {};
        // The buffer starts with the scripted first byte too, so the rule for a complete read
        // whose first byte is 0 sees the same value in the buffer and in the fake's incoming data.
        uint8_t buffer[8] = {c.firstByte};
        int32_t got = 0;
        EXPECT_EQ(winusb_Read(handle, &record, 6, buffer, &got, c.mode), c.result) << c.what;
        EXPECT_EQ(winusb_GetLastDrovoError(), c.code) << c.what;
        EXPECT_EQ(got, c.bytesRead) << c.what;
        EXPECT_EQ(m_device->readsStarted, c.readsStarted) << c.what;
        EXPECT_EQ(m_device->collects, c.collects) << c.what;
        // A null handle closes only the record's read event; the device stays open for the next
        // row.
        winusb_Close(nullptr, &record);
    }
}

// A null handle is checked apart from the table because it is the argument that stays fixed in
// every row below; unlike winusb_Write, it answers DROVO_BAD_PARAMETER.
TEST_F(WinUsb, ReadRefusesBadArguments) {
    void* handle = Open();
    DrovoIoRecord record = {};
    uint8_t buffer[8];
    int32_t got = 0;
    EXPECT_EQ(winusb_Read(nullptr, &record, 6, buffer, &got, 0), -1);
    EXPECT_EQ(winusb_GetLastDrovoError(), DROVO_BAD_PARAMETER);
    struct Case {
        const char* what;
        DrovoIoRecord* record;
        int32_t count;
        uint8_t* buffer;
        int32_t* out;
        int32_t mode;
    };
    const Case cases[] = {
        {"zero count", &record, 0, buffer, &got, 0},
        {"negative count", &record, -1, buffer, &got, 0},
        {"no buffer", &record, 6, nullptr, &got, 0},
        {"no out count", &record, 6, buffer, nullptr, 0},
        {"no record", nullptr, 6, buffer, &got, 0},
        {"unknown mode", &record, 6, buffer, &got, 3},
    };
    for (const Case& c : cases) {
        drovo_winusb::SetLastError(kUnset);
        EXPECT_EQ(winusb_Read(handle, c.record, c.count, c.buffer, c.out, c.mode), -1) << c.what;
        EXPECT_EQ(winusb_GetLastDrovoError(), DROVO_BAD_PARAMETER) << c.what;
    }
    // Every refusal happens before the driver is asked to start a read or to create the read
    // event.
    EXPECT_EQ(m_device->readsStarted, 0);
    EXPECT_EQ(record.event, 0) << "a refused read creates no event";
}

// The other thread sets and reads its own code; the main thread's DROVO_BAD_PARAMETER is still
// there after the join.
TEST_F(WinUsb, EachThreadReadsItsOwnLastFailure) {
    void* handle = Open();
    DrovoIoRecord record = {};
    uint8_t buffer[8];
    int32_t got = 0;
    EXPECT_EQ(winusb_Read(handle, &record, 0, buffer, &got, 0), -1);
    ASSERT_EQ(winusb_GetLastDrovoError(), DROVO_BAD_PARAMETER);
    std::thread other([&] {
        drovo_winusb::SetLastError(DROVO_FAILED_TO_READ);
        EXPECT_EQ(winusb_GetLastDrovoError(), DROVO_FAILED_TO_READ);
    });
    other.join();
    EXPECT_EQ(winusb_GetLastDrovoError(), DROVO_BAD_PARAMETER);
}

// The first read fills the record (an event, offset 4096, status 0); later reads keep that event,
// and only winusb_Close clears it.
TEST_F(WinUsb, ReadEventLivesFromTheFirstReadUntilClose) {
    void* handle = Open();
    DrovoIoRecord record = {};
    uint8_t buffer[8];
    int32_t got = 0;
    m_device->incoming[0] = 0x02;
    m_device->incomingLength = 6;
    m_device->collectTransferred = 6;
    ASSERT_EQ(winusb_Read(handle, &record, 6, buffer, &got, 0), 0);
    const int32_t event = record.event;
    EXPECT_NE(event, 0);
    EXPECT_EQ(record.offset, 4096);
    EXPECT_EQ(record.status, 0);
    ASSERT_EQ(winusb_Read(handle, &record, 6, buffer, &got, 0), 0);
    EXPECT_EQ(record.event, event) << "later reads reuse the event";
    EXPECT_EQ(winusb_Close(handle, &record), 0);
    EXPECT_EQ(record.event, 0);
    EXPECT_EQ(m_device->closes, 1);
    // With the record already cleared, winusb_Close still closes the device, so the fake counts
    // two closes.
    EXPECT_EQ(winusb_Close(handle, &record), 0) << "a cleared record only closes the device";
    EXPECT_EQ(m_device->closes, 2);
}

// winusb_SetProperties hands the rate to the driver as given, while winusb_Init and
// winusb_Discover do nothing beyond their fixed result.
TEST_F(WinUsb, PropertiesAndPlaceholders) {
    void* handle = Open();
    EXPECT_EQ(winusb_SetProperties(handle, 115200), 0);
    EXPECT_EQ(m_device->rate, 115200u);
    EXPECT_EQ(winusb_SetProperties(nullptr, 115200), -1);
    EXPECT_EQ(winusb_Init(), -1);
    winusb_Discover();
}

}  // namespace
