// The read contract the device's packet reader depends on, played against a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "DrovoErrorCodes.h"
#include "DrovoSerial.h"
#include "ModuleState.h"
#include "PtyPair.h"
#include "SysCall.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds what one serial_Read call left behind: its return value, the thread's last error when it
// failed, and the bytes it reported.
struct ReadOutcome {
    int result;
    int error;  // last error after a failed call, 0 after success
    Bytes bytes;
};

class SerialRead : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(std::string(m_pty.Name()).empty());
        m_handle = serial_Connect(m_pty.Name());
        ASSERT_NE(m_handle, nullptr);
    }
    void TearDown() override {
        // The read timeout is shared by every test, so it goes back to 0 even when a test never
        // set it.
        drovo_serial::SetReadTimeoutNs(0);
        if (m_handle) {
            serial_Close(m_handle, &m_record, nullptr);
        }
    }

    ReadOutcome Read(int32_t count, int32_t mode) {
        uint8_t buffer[512] = {};
        // serial_Read resets got to 0 on entry, and any value not above 0 gives an empty byte
        // list.
        int32_t got = -7;
        int result = serial_Read(m_handle, &m_record, count, buffer, &got, mode);
        // The last error is read only after a failed call, because a successful read does not set
        // it and an older code would still show.
        ReadOutcome outcome{result, result < 0 ? serial_GetLastDrovoError() : 0, {}};
        outcome.bytes.assign(buffer, buffer + (got > 0 ? got : 0));
        return outcome;
    }

    // Collects the pending read until it stops being pending (waits up to five seconds).
    ReadOutcome Collect(int32_t count) {
        // Asks in mode 1 every millisecond while the answer is DROVO_READ_PENDING; any other
        // outcome, or the five seconds running out, ends the loop.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        ReadOutcome outcome = Read(count, 1);
        while (outcome.error == DROVO_READ_PENDING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            outcome = Read(count, 1);
        }
        return outcome;
    }

    PtyPair m_pty;
    DrovoSerialHandle m_handle = nullptr;
    DrovoIoRecord m_record = {};
};

TEST_F(SerialRead, QuietLineLeavesTheReadPendingUntilItsBytesCome) {
    // With the read timeout at 0, LineQuiet is false, so an empty start stays pending instead of
    // answering DROVO_NO_READ.
    ReadOutcome outcome = Read(6, 0);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, DROVO_READ_PENDING);
    EXPECT_TRUE(outcome.bytes.empty());
    EXPECT_EQ(m_record.pending, 1);
    // The readable descriptor is the port itself; a zero-timeout poll shows nothing readable
    // before any byte is sent.
    pollfd readable{serial_GetReadableDescriptor(m_handle), POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 0) << "nothing to wake a waiting reader";
    // Pieces far apart, as a Bluetooth link delivers them, still make one read.
    const Bytes reply = {0x02, 0xC9, 0x02, 0x40, 0x00, 0x61};
    // Sends two pieces of three bytes, 60 ms apart; after each, poll waits for the port to become
    // readable and mode 1 collects what came.
    for (size_t at = 0; at < reply.size(); at += 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        m_pty.Send({reply.begin() + at, reply.begin() + at + 3});
        EXPECT_EQ(poll(&readable, 1, 5000), 1);
        ReadOutcome collected = Read(6, 1);
        // After the first piece 3 of 6 bytes are gathered, giving DROVO_READ_PENDING. The second
        // piece completes the six, which are delivered with error 0.
        EXPECT_EQ(collected.error, at + 3 < reply.size() ? DROVO_READ_PENDING : 0);
        if (at + 3 == reply.size()) {
            EXPECT_EQ(collected.bytes, reply);
        }
    }
    // serial_GetReadableDescriptor refuses a null handle with -1 and DROVO_BAD_PARAMETER.
    EXPECT_EQ(serial_GetReadableDescriptor(nullptr), -1);
    EXPECT_EQ(serial_GetLastDrovoError(), DROVO_BAD_PARAMETER);
}

TEST_F(SerialRead, WaitingBytesCompleteAtOnceAndLeaveTheRestForTheNextRead) {
    m_pty.Send({0x02, 0xC9, 0x02, 0x40, 0x00, 0x61, 0x02, 0xC9});
    // Eight bytes wait, but Drain asks read for no more than wanted minus gathered, so six are
    // taken and two are left for the next read.
    ReadOutcome first = Read(6, 0);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.bytes, (Bytes{0x02, 0xC9, 0x02, 0x40, 0x00, 0x61}));
    ReadOutcome second = Read(2, 0);
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.bytes, (Bytes{0x02, 0xC9}));
}

TEST_F(SerialRead, ReplyInPiecesWithPausesIsGatheredWhole) {
    // 500 ms is far longer than the 20 ms pauses, so LineQuiet stays false between pieces and
    // Collect keeps seeing DROVO_READ_PENDING until all 7 bytes are in.
    drovo_serial::SetReadTimeoutNs(500LL * 1000 * 1000);
    const Bytes reply = {0x02, 0xC8, 0x03, 0x42, 0x05, 0x02, 0x63};
    m_pty.Send({reply.begin(), reply.begin() + 2});
    ReadOutcome started = Read(7, 0);
    EXPECT_EQ(started.error, DROVO_READ_PENDING);
    std::thread farEnd([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_pty.Send({reply.begin() + 2, reply.begin() + 5});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_pty.Send({reply.begin() + 5, reply.end()});
    });
    ReadOutcome collected = Collect(7);
    farEnd.join();
    EXPECT_EQ(collected.result, 0);
    EXPECT_EQ(collected.bytes, reply);
}

TEST_F(SerialRead, ReadStartedJustAfterBytesCameWaitsForTheRest) {
    // The first read sets lastByteNs, and EndPendingRead does not clear it. With a 2 s timeout the
    // second, empty start is therefore not quiet and stays pending rather than ending as
    // DROVO_NO_READ.
    drovo_serial::SetReadTimeoutNs(2LL * 1000 * 1000 * 1000);
    m_pty.Send({0x02, 0xC8, 0x06, 0x45, 0x04, 0x08});
    ASSERT_EQ(Read(6, 0).result, 0);
    // The header announced four more bytes; none has come yet.
    EXPECT_EQ(Read(4, 0).error, DROVO_READ_PENDING);
    m_pty.Send({0x0C, 0x10, 0x14, 0x99});
    ReadOutcome rest = Collect(4);
    EXPECT_EQ(rest.result, 0);
    EXPECT_EQ(rest.bytes, (Bytes{0x0C, 0x10, 0x14, 0x99}));
}

TEST_F(SerialRead, SilenceAfterSomeBytesEndsInPartialRead) {
    drovo_serial::SetReadTimeoutNs(30LL * 1000 * 1000);
    m_pty.Send({0x02, 0xC9, 0x02});
    EXPECT_EQ(Read(6, 0).error, DROVO_READ_PENDING);
    // Once 30 ms pass with no new byte, CollectRead delivers the three gathered bytes and returns
    // -1 with DROVO_PARTIAL_READ.
    ReadOutcome outcome = Collect(6);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.error, DROVO_PARTIAL_READ);
    EXPECT_EQ(outcome.bytes, (Bytes{0x02, 0xC9, 0x02}));
    // Delivering ends the pending read, so the record is free for a new start.
    EXPECT_EQ(m_record.pending, 0);
}

TEST_F(SerialRead, PendingReadThatGetsNothingMoreEndsInNothingToRead) {
    drovo_serial::SetReadTimeoutNs(30LL * 1000 * 1000);
    m_pty.Send({0x02, 0xC9, 0x02, 0x40, 0x00, 0x61});
    ASSERT_EQ(Read(6, 0).result, 0);
    // The second read starts within 30 ms of the first read's last byte, so it is pending. When 30
    // ms pass with nothing gathered, CollectRead ends it as DROVO_NO_READ.
    EXPECT_EQ(Read(6, 0).error, DROVO_READ_PENDING);
    ReadOutcome outcome = Collect(6);
    EXPECT_EQ(outcome.error, DROVO_NO_READ);
    EXPECT_TRUE(outcome.bytes.empty());
}

TEST_F(SerialRead, HangUpFailsTheReadWhetherStartedOrPending) {
    m_pty.Send({0x02, 0xC9});
    drovo_serial::SetReadTimeoutNs(2LL * 1000 * 1000 * 1000);
    EXPECT_EQ(Read(6, 0).error, DROVO_READ_PENDING);
    // After the hang-up, read either returns 0 while poll reports POLLHUP, or fails with a
    // port-gone errno. Either way Drain answers kPortGone.
    m_pty.HangUp();
    EXPECT_EQ(Read(6, 1).error, DROVO_FAILED_TO_READ);
    // The failed collect ended the pending read, so mode 0 here starts afresh and fails the same
    // way.
    EXPECT_EQ(Read(6, 0).error, DROVO_FAILED_TO_READ);
}

TEST_F(SerialRead, SystemFailureAndInterruptionOfTheRead) {
    m_pty.Send({0x02, 0xC9, 0x02, 0x40, 0x00, 0x61});
    drovo_serial::InjectSysCallFailure("read", EINTR);
    // The test expects the interrupted read to be retried and to take the six waiting bytes at
    // once.
    EXPECT_EQ(Read(6, 0).result, 0) << "an interrupted read is retried";
    drovo_serial::InjectSysCallFailure("read", EIO);
    // EIO makes Drain answer kPortGone, which FailRead reports as DROVO_FAILED_TO_READ.
    EXPECT_EQ(Read(6, 0).error, DROVO_FAILED_TO_READ);
}

// A read or write that fails because the port went away says so, so the device stops as "port
// gone" and may reconnect; any other failure does not. Every case fails with 202011 all the same,
// and a later failure of another kind clears the mark.
TEST_F(SerialRead, FailuresThatMeanThePortWentAwayAreToldApart) {
    struct Case {
        int error;
        bool gone;
    };
    // The first three errors are exactly the ones MeansPortGone accepts; the other three are
    // ordinary failures.
    const Case cases[] = {{ENODEV, true}, {ENXIO, true}, {EIO, true},
                          {EBADF, false}, {EINVAL, false}, {ENOMEM, false}};
    const uint8_t packet[] = {0x02, 0x0A, 0x00, 0x00, 0x00, 0xE0};
    for (const Case& c : cases) {
        SCOPED_TRACE(strerror(c.error));
        m_record = DrovoIoRecord{};
        drovo_serial::InjectSysCallFailure("read", c.error);
        EXPECT_EQ(Read(6, 0).error, DROVO_FAILED_TO_READ);
        // The injected errno is not EAGAIN, so Drain returns MeansPortGone's verdict, and FailRead
        // sets the port-gone mark only when that verdict is true.
        EXPECT_EQ(serial_LastErrorMeansPortGone(), c.gone ? 1 : 0) << "read";
        DrovoIoRecord writeRecord{};
        drovo_serial::InjectSysCallFailure("write", c.error);
        EXPECT_EQ(serial_Write(m_handle, &writeRecord, packet, sizeof packet), -1);
        EXPECT_EQ(serial_GetLastDrovoError(), DROVO_FAILED_TO_READ);
        EXPECT_EQ(serial_LastErrorMeansPortGone(), c.gone ? 1 : 0) << "write";
        EXPECT_EQ(serial_Write(nullptr, &writeRecord, packet, sizeof packet), -1);
        // The test expects a refused argument, reported through SetLastError, to clear the
        // port-gone mark the failed write left.
        EXPECT_EQ(serial_LastErrorMeansPortGone(), 0) << "after a refused argument";
    }
    // A terminal whose other end closed answers EIO, and hangs up: gone either way.
    m_record = DrovoIoRecord{};
    m_pty.HangUp();
    EXPECT_EQ(Read(6, 0).error, DROVO_FAILED_TO_READ);
    EXPECT_EQ(serial_LastErrorMeansPortGone(), 1);
    DrovoIoRecord writeRecord{};
    // This write fails either in write with a port-gone errno or in WaitWritable, where a POLLHUP
    // with poll's result above 0 sets gone.
    EXPECT_EQ(serial_Write(m_handle, &writeRecord, packet, sizeof packet), -1);
    EXPECT_EQ(serial_LastErrorMeansPortGone(), 1);
}

TEST_F(SerialRead, BadArgumentsAreRefused) {
    uint8_t buffer[512];
    int32_t got = 0;
    struct Case {
        const char* what;
        DrovoSerialHandle handle;
        DrovoIoRecord* record;
        int32_t count;
        uint8_t* buffer;
        int32_t* out;
        int32_t mode;
    };
    // The test takes 512 bytes as the size of the record's buffer, which serial_Read treats as the
    // largest count, so 513 is one past it.
    const Case cases[] = {
        {"negative count", m_handle, &m_record, -4, buffer, &got, 0},
        {"zero count", m_handle, &m_record, 0, buffer, &got, 0},
        {"count above the record", m_handle, &m_record, 513, buffer, &got, 0},
        {"unknown mode", m_handle, &m_record, 6, buffer, &got, 2},
        {"no handle", nullptr, &m_record, 6, buffer, &got, 0},
        {"no record", m_handle, nullptr, 6, buffer, &got, 0},
        {"no buffer", m_handle, &m_record, 6, nullptr, &got, 0},
        {"no out count", m_handle, &m_record, 6, buffer, nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial_Read(c.handle, c.record, c.count, c.buffer, c.out, c.mode), -1) << c.what;
        EXPECT_EQ(serial_GetLastDrovoError(), DROVO_BAD_PARAMETER) << c.what;
    }
    // Mode 1 passes the argument checks, but CollectRead refuses it with DROVO_INTERNAL_ERROR
    // because the record has no started read.
    EXPECT_EQ(Read(6, 1).error, DROVO_INTERNAL_ERROR) << "collecting without a started read";
}

}  // namespace
