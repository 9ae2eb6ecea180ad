// Opening, writing and closing ports.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "DrovoErrorCodes.h"
#include "DrovoSerial.h"
#include "PtyPair.h"
#include "SysCall.h"

namespace {

// The first three names fail serial_Connect's own check before any system call. The last two reach
// OpenPort and fail there, in open or in Configure.
TEST(SerialConnect, RefusesNamesThatCannotBeOpened) {
    // DROVO_SERIAL_NAME_SIZE characters is one too many, because serial_Connect needs strlen below
    // that size.
    const std::string tooLong(DROVO_SERIAL_NAME_SIZE, 'x');
    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {
        {nullptr, DROVO_BAD_PARAMETER},         {"", DROVO_BAD_PARAMETER},
        {tooLong.c_str(), DROVO_BAD_PARAMETER}, {"/dev/no-such-serial-port", DROVO_CONNECT_FAILED},
        {"/dev/null", DROVO_CONNECT_FAILED},  // not a terminal: it cannot take line settings
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial_Connect(c.name), nullptr) << (c.name ? c.name : "(null)");
        EXPECT_EQ(serial_GetLastDrovoError(), c.code) << (c.name ? c.name : "(null)");
    }
}

// While the first handle is open, the advisory lock and TIOCEXCL refuse a second connect to the
// same pty. After serial_Close the same path opens again.
TEST(SerialConnect, PortIsExclusiveUntilClosed) {
    PtyPair pty;
    DrovoSerialHandle first = serial_Connect(pty.Name());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(serial_Connect(pty.Name()), nullptr);
    EXPECT_EQ(serial_GetLastDrovoError(), DROVO_CONNECT_FAILED);
    EXPECT_EQ(serial_Close(first, nullptr, nullptr), 0);
    DrovoSerialHandle second = serial_Connect(pty.Name());
    EXPECT_NE(second, nullptr);
    serial_Close(second, nullptr, nullptr);
}

TEST(SerialConnect, ConfigurationFailureLeavesThePortClosed) {
    PtyPair pty;
    // The injected tcsetattr failure hits inside Configure, after flock has succeeded. Because
    // OpenPort closes the descriptor, which also drops the lock, the next connect must succeed
    // rather than be refused as busy.
    drovo_serial::InjectSysCallFailure("tcsetattr", EIO);
    EXPECT_EQ(serial_Connect(pty.Name()), nullptr);
    EXPECT_EQ(serial_GetLastDrovoError(), DROVO_CONNECT_FAILED);
    DrovoSerialHandle handle = serial_Connect(pty.Name());
    EXPECT_NE(handle, nullptr) << "the failed open must not keep the port locked";
    serial_Close(handle, nullptr, nullptr);
}

// The last error is kept per thread. A new thread starts at 0, and its own failed connect does not
// replace the main thread's DROVO_BAD_PARAMETER.
TEST(SerialLastError, EachThreadReadsItsOwnLastFailure) {
    EXPECT_EQ(serial_Connect(""), nullptr);
    ASSERT_EQ(serial_GetLastDrovoError(), DROVO_BAD_PARAMETER);
    int otherThreadCode = -1;
    std::thread other([&] {
        otherThreadCode = serial_GetLastDrovoError();
        EXPECT_EQ(serial_Connect("/dev/no-such-serial-port"), nullptr);
    });
    other.join();
    EXPECT_EQ(otherThreadCode, 0) << "a new thread has not failed yet";
    EXPECT_EQ(serial_GetLastDrovoError(), DROVO_BAD_PARAMETER)
        << "another thread's failure must not replace this thread's code";
}

// Each way an open fails gets its own reason and the system's errno value, for the calling
// thread only; the codes stay what they were.
TEST(SerialConnect, FailedOpenKeepsItsReasonForTheCallingThread) {
    // The held pty stays connected through the whole table, so its row fails at the lock step with
    // EWOULDBLOCK.
    PtyPair held;
    DrovoSerialHandle holder = serial_Connect(held.Name());
    ASSERT_NE(holder, nullptr);
    PtyPair free;
    const std::string pty = free.Name();
    const std::string tooLong(DROVO_SERIAL_NAME_SIZE, 'x');
    struct Case {
        const char* name;
        const char* failCall;  // a system call made to fail, or nullptr
        int failError;
        int code;
        int error;
        std::string reason;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0, DROVO_BAD_PARAMETER, ENOENT, "no port name given"},
        {"", nullptr, 0, DROVO_BAD_PARAMETER, ENOENT, "no port name given"},
        {tooLong.c_str(), nullptr, 0, DROVO_BAD_PARAMETER, ENAMETOOLONG,
         "port name too long (256 characters, at most 255)"},
        {"/dev/ttyUSB-none", nullptr, 0, DROVO_CONNECT_FAILED, ENOENT,
         "no such port: /dev/ttyUSB-none"},
        {pty.c_str(), "open", EACCES, DROVO_CONNECT_FAILED, EACCES,
         "permission denied on " + pty + " (is the user in the dialout group?)"},
        // Another process holds the port: TIOCEXCL refuses the open, or our advisory lock.
        {pty.c_str(), "open", EBUSY, DROVO_CONNECT_FAILED, EBUSY,
         "port busy (held by another process): " + pty},
        {held.Name(), nullptr, 0, DROVO_CONNECT_FAILED, EWOULDBLOCK,
         std::string("port busy (held by another process): ") + held.Name()},
        {"/tmp", nullptr, 0, DROVO_CONNECT_FAILED, EISDIR, "not a serial port (a directory): /tmp"},
        {"/dev/null", nullptr, 0, DROVO_CONNECT_FAILED, ENOTTY,
         "not a serial port (not a terminal): /dev/null"},
        {pty.c_str(), "tcsetattr", EIO, DROVO_CONNECT_FAILED, EIO,
         "cannot set up " + pty + " as a serial port: " + strerror(EIO)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A failure is injected only for rows that name a call; otherwise the path alone decides
        // how the open fails.
        if (c.failCall)
            drovo_serial::InjectSysCallFailure(c.failCall, c.failError);
        EXPECT_EQ(serial_Connect(c.name), nullptr);
        EXPECT_EQ(serial_GetLastDrovoError(), c.code);
        // text starts as "unchanged" so the check proves the reason was written, not left over.
        char text[300] = "unchanged";
        // serial_GetLastConnectFailure returns the errno recorded for this thread's failed open
        // and copies its reason into text.
        EXPECT_EQ(serial_GetLastConnectFailure(text, sizeof text), c.error);
        EXPECT_EQ(text, c.reason);
    }

    // Cut to the caller's buffer; no buffer at all answers the errno value alone.
    char shortText[5];
    // The last row left the tcsetattr EIO reason. A 5-byte buffer holds 4 characters plus the
    // terminator, which gives "cann".
    EXPECT_EQ(serial_GetLastConnectFailure(shortText, sizeof shortText), EIO);
    EXPECT_STREQ(shortText, "cann");
    EXPECT_EQ(serial_GetLastConnectFailure(nullptr, 0), EIO);

    // Another thread's failure leaves this thread's reason alone.
    std::thread([] { serial_Connect("/dev/null"); }).join();
    // The other thread's failed connect of /dev/null records its reason for that thread only, so
    // this thread still answers EIO.
    EXPECT_EQ(serial_GetLastConnectFailure(nullptr, 0), EIO);

    // A connect that succeeds forgets the reason.
    DrovoSerialHandle handle = serial_Connect(pty.c_str());
    // serial_Connect clears the recorded failure before it starts, so a success leaves errno 0 and
    // an empty reason.
    ASSERT_NE(handle, nullptr);
    char text[16] = "unchanged";
    EXPECT_EQ(serial_GetLastConnectFailure(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    serial_Close(handle, nullptr, nullptr);
    serial_Close(holder, nullptr, nullptr);
}

TEST(SerialWrite, WritesEveryByteInOrder) {
    PtyPair pty;
    DrovoSerialHandle handle = serial_Connect(pty.Name());
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> packet(1024);
    for (size_t i = 0; i < packet.size(); ++i) {
        // i * 7 wraps modulo 256, so a lost, doubled or reordered byte changes what Receive
        // returns.
        packet[i] = static_cast<uint8_t>(i * 7);
    }
    DrovoIoRecord record = {};
    // A zeroed record has cancel 0, which serial_Write turns into cancelFd -1, meaning no cancel
    // descriptor.
    EXPECT_EQ(serial_Write(handle, &record, packet.data(), 1024), 1024);
    EXPECT_EQ(pty.Receive(1024), packet);
    serial_Close(handle, nullptr, &record);
}

TEST(SerialWrite, ACancelEventEndsAWriteStalledOnAFullLine) {
    PtyPair pty;  // its far end never reads
    DrovoSerialHandle handle = serial_Connect(pty.Name());
    ASSERT_NE(handle, nullptr);
    const int cancel = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    DrovoIoRecord record = {};
    // The record stores the cancel descriptor plus one, because serial_Write subtracts one; a
    // zeroed record therefore means none.
    record.cancel = cancel + 1;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t one = 1;
        // Writing 8 bytes to an eventfd adds to its counter and makes it readable, which wakes the
        // poll in WaitWritable.
        EXPECT_EQ(write(cancel, &one, sizeof one), 8);
    });
    // A megabyte fills the pty, whose far end never reads, so WriteAll ends up waiting in poll
    // until the cancel arrives.
    const std::vector<uint8_t> large(1 << 20, 0x5A);
    EXPECT_EQ(serial_Write(handle, &record, large.data(), static_cast<int32_t>(large.size())), -1);
    // A cancel ends the write with -1 and DROVO_INTERNAL_ERROR, even though part of the buffer
    // already went out.
    EXPECT_EQ(serial_GetLastDrovoError(), DROVO_INTERNAL_ERROR);
    closer.join();
    serial_Close(handle, nullptr, &record);
    close(cancel);
}

TEST(SerialWrite, FailuresAreReportedWithTheirCodes) {
    PtyPair pty;
    DrovoSerialHandle handle = serial_Connect(pty.Name());
    ASSERT_NE(handle, nullptr);
    const uint8_t bytes[] = {0x02, 0x00, 0x01, 0x02, 0x00, 0x42, 0x00, 0xA9};
    struct Case {
        const char* what;
        DrovoSerialHandle handle;
        const uint8_t* bytes;
        int32_t count;
        const char* injected;
        int code;
    };
    // serial_Write's argument checks refuse the first four rows. The last row reaches WriteAll,
    // where write failing with EIO is reported as DROVO_FAILED_TO_READ.
    const Case cases[] = {
        {"no handle", nullptr, bytes, 8, nullptr, DROVO_BAD_PARAMETER},
        {"no bytes", handle, nullptr, 8, nullptr, DROVO_BAD_PARAMETER},
        {"zero count", handle, bytes, 0, nullptr, DROVO_BAD_PARAMETER},
        {"negative count", handle, bytes, -1, nullptr, DROVO_BAD_PARAMETER},
        {"port failure", handle, bytes, 8, "write", DROVO_FAILED_TO_READ},
    };
    for (const Case& c : cases) {
        if (c.injected) {
            drovo_serial::InjectSysCallFailure(c.injected, EIO);
        }
        EXPECT_EQ(serial_Write(c.handle, nullptr, c.bytes, c.count), -1) << c.what;
        EXPECT_EQ(serial_GetLastDrovoError(), c.code) << c.what;
    }
    // EINTR from write must not end the call: the test expects all 8 bytes to go out and reach the
    // pty.
    drovo_serial::InjectSysCallFailure("write", EINTR);
    EXPECT_EQ(serial_Write(handle, nullptr, bytes, 8), 8) << "an interrupted write is retried";
    EXPECT_EQ(pty.Receive(8), std::vector<uint8_t>(bytes, bytes + 8));
    serial_Close(handle, nullptr, nullptr);
}

TEST(SerialClose, EndsThePendingReadAndRefusesNoHandle) {
    PtyPair pty;
    DrovoSerialHandle handle = serial_Connect(pty.Name());
    ASSERT_NE(handle, nullptr);
    pty.Send({0x02});
    DrovoIoRecord record = {};
    uint8_t buffer[8];
    int32_t got = 0;
    // Only one of six bytes has come and the read timeout is 0, so LineQuiet is false and the
    // started read stays pending with -1.
    EXPECT_EQ(serial_Read(handle, &record, 6, buffer, &got, 0), -1);
    EXPECT_EQ(record.pending, 1);
    // serial_Close clears the pending read in the record it is given before closing the
    // descriptor.
    EXPECT_EQ(serial_Close(handle, &record, nullptr), 0);
    EXPECT_EQ(record.pending, 0);
    // A null handle is refused before anything is closed.
    EXPECT_EQ(serial_Close(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(serial_GetLastDrovoError(), DROVO_BAD_PARAMETER);
}

}  // namespace
