// A failed Connect tells its caller why, through the exported functions only: the code stays
// 202001 (202002 for no name) and GetLastConnectFailure names the reason, also when the port
// opened and the controller gave no answer.
#include <cerrno>
#include <string>

#include "ApiTestSupport.h"
#include "SimController.h"

namespace {

class ConnectFailureTest : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        // The failure lines themselves are tested elsewhere.
        SetDrovoLogOutput(DROVO_LOG_SILENT);
    }
    void TearDown() override {
        KitTest::TearDown();
        SetDrovoLogOutput(DROVO_LOG_STDOUT);
    }

    static std::string Reason(int32_t* error) {
        char text[256] = "unchanged";
        *error = GetLastConnectFailure(text, sizeof text);
        return text;
    }
};

TEST_F(ConnectFailureTest, EachFailedOpenAnswersItsReason) {
    struct Case {
        const char* port;
        int32_t code;
        int32_t error;
        const char* reason;
    };
    const Case cases[] = {
        {"/dev/ttyUSB-none", 202001, ENOENT, "no such port: /dev/ttyUSB-none"},
        {"/tmp", 202001, EISDIR, "not a serial port (a directory): /tmp"},
        {"/dev/null", 202001, ENOTTY, "not a serial port (not a terminal): /dev/null"},
        {"", -1, ENOENT, "no port name given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        SetLastDrovoError(0);
        EXPECT_EQ(Connect(c.port, VIBROLINK_PLATFORM_SERIAL, nullptr), -1);
        if (c.code > 0)
            EXPECT_EQ(GetLastDrovoError(), c.code);
        else
            EXPECT_NE(GetLastDrovoError(), 0);
        int32_t error = 0;
        EXPECT_EQ(Reason(&error), c.reason);
        EXPECT_EQ(error, c.error);
    }

    // A port another Connect holds.
    drovo_sim::SimController sim;
    ASSERT_TRUE(sim.Ok());
    int32_t id = Connect(sim.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr);
    ASSERT_GE(id, 0);
    int32_t error = -1;
    EXPECT_EQ(Reason(&error), "");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Connect(sim.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr), -1);
    EXPECT_EQ(Reason(&error), "port busy (held by another process): " + sim.PortName());
    EXPECT_EQ(error, EWOULDBLOCK);

    // A port that opens on a controller that never answers: no system error explains it, and
    // the reason says so instead of being empty.
    drovo_sim::SimController silent;
    ASSERT_TRUE(silent.Ok());
    silent.SetSilent(true);
    SetLastDrovoError(0);
    EXPECT_EQ(Connect(silent.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr), -1);
    EXPECT_EQ(GetLastDrovoError(), 202001);
    EXPECT_EQ(Reason(&error), "the controller on " + silent.PortName() +
                                  " gave no usable answer: the device stopped during the opening "
                                  "exchange (no answer within the silence limit, a refusal, or "
                                  "the port went away)");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Connect(sim.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr), -1);
    EXPECT_EQ(Reason(&error), "port busy (held by another process): " + sim.PortName());
    EXPECT_EQ(error, EWOULDBLOCK);

    // Bad buffers are refused; a NULL buffer of size 0 answers the errno value alone.
    SetLastDrovoError(0);
    EXPECT_EQ(GetLastConnectFailure(nullptr, 0), EWOULDBLOCK);
    char text[4];
    EXPECT_EQ(GetLastConnectFailure(nullptr, 4), -1);
    EXPECT_EQ(GetLastDrovoError(), 202002);
    EXPECT_EQ(GetLastConnectFailure(text, -1), -1);
}

}  // namespace
