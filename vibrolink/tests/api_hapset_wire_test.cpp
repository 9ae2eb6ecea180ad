// Hapset plays end to end: the kit connected over a pseudo-terminal to the simulated controller,
// checked by what arrives on the wire.
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "ApiTestSupport.h"
#include "Poll.h"
#include "SimController.h"

namespace {

using drovo_sim::SimController;
using drovo_sim::SimPacket;

bool WaitFor(const std::function<bool()>& condition) {
    return PollUntil(condition, std::chrono::seconds(20));
}

// The tactors of every pulse received, in order.
std::vector<int> PulsedTactors(const SimController& sim) {
    std::vector<int> tactors;
    for (const SimPacket& packet : sim.Packets()) {
        for (const drovo_sim::SimAction& action : packet.actions) {
            if (action.command == 0x11)
                tactors.push_back(action.data[0]);
        }
    }
    return tactors;
}

// Saves a Hapset of pulses (start, location), each 100 ms, with one segment of tactors 1 to 8,
// without a database: the save answers 402008 and the Hapset stays loaded. Answers its index.
int32_t LoadPulses(const char* name, const std::vector<std::pair<int32_t, int32_t>>& pulses) {
    int32_t header[3] = {10, static_cast<int32_t>(pulses.size()), 1};
    int32_t segments[2] = {1, 8};
    std::vector<int32_t> actionHeaders;
    std::vector<double> data;
    std::vector<int32_t> locations;
    for (const auto& pulse : pulses) {
        actionHeaders.insert(actionHeaders.end(), {pulse.first, 1, 1, 0});
        data.push_back(100);
        locations.push_back(pulse.second);
    }
    StdoutCapture quiet;
    EXPECT_EQ(SaveNonLoadedHapset(0, name, header, segments, actionHeaders.data(), data.data(),
                                  locations.data()),
              -1);
    EXPECT_EQ(GetLastDrovoError(), 402008);
    SetLastDrovoError(0);
    return GetLoadedHapsetSize() - 1;
}

class HapsetWireTest : public KitTest {
  protected:
    int32_t ConnectTo(SimController& sim) {
        EXPECT_TRUE(sim.Ok());
        int32_t id = Connect(sim.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr);
        EXPECT_GE(id, 0) << GetLastDrovoError();
        return id;
    }
};

TEST_F(HapsetWireTest, ActionsTheEncoderRefusesNeverReachTheWire) {
    SimController sim;
    int32_t id = ConnectTo(sim);
    // A start of 300 time units cannot be encoded (delays stop at 255).
    int32_t index = LoadPulses("late", {{0, 1}, {300, 2}, {5, 3}});
    ASSERT_TRUE(WaitFor([&] { return CanHapsetMap(id, index, 1) == 0; }));
    SetLastDrovoError(0);
    size_t before = sim.PacketCount();
    EXPECT_EQ(PlayHapset(id, index, 1, 1.0f, 1.0f, 1.0f, 1.0f), 0);
    EXPECT_EQ(GetLastDrovoError(), 203000) << "the client learns that an action was left out";
    ASSERT_TRUE(WaitFor([&] { return PulsedTactors(sim).size() == 2; }));
    EXPECT_EQ(PulsedTactors(sim), (std::vector<int>{1, 3}));
    for (const SimPacket& packet : sim.Packets()) {
        for (const drovo_sim::SimAction& action : packet.actions)
            EXPECT_NE(action.command, 0) << "no blank record on the wire";
    }
    // The controller took the packet: the device keeps working and the update reports nothing.
    SetLastDrovoError(0);
    EXPECT_EQ(UpdateTI(), 0);
    // A play whose every action encodes leaves the last error alone.
    int32_t fine = LoadPulses("fine", {{0, 4}});
    EXPECT_EQ(PlayHapset(id, fine, 1, 1.0f, 1.0f, 1.0f, 1.0f), 0);
    EXPECT_EQ(GetLastDrovoError(), 0);
    ASSERT_TRUE(WaitFor([&] { return PulsedTactors(sim).size() == 3; }));
    EXPECT_GT(sim.PacketCount(), before);
}

TEST_F(HapsetWireTest, PlanningDevicesLeaveNoControllerBehindForTheNextDevice) {
    // Each planning device is swept by the next update; its ID is then free again.
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(AddFalseConnectedDevice(0, "\x01\x04\x05\x08", 0), 0) << cycle;
        ASSERT_EQ(UpdateTI(), 0) << cycle;
    }
    // Planning against the last layout still works after the sweep.
    int32_t spread = LoadPulses("spread", {{0, 1}, {0, 8}});
    SimController sim;
    sim.SetSegments({8, 16});
    int32_t id = ConnectTo(sim);
    ASSERT_EQ(id, 0);
    // The real layout (1-8, 9-16) takes the pattern at tactor 9; the planned one (1-4, 5-8)
    // would not.
    ASSERT_TRUE(WaitFor([&] { return CanHapsetMap(id, spread, 9) == 0; }));
    SetLastDrovoError(0);
    EXPECT_EQ(PlayHapset(id, spread, 9, 1.0f, 1.0f, 1.0f, 1.0f), 0);
    ASSERT_TRUE(WaitFor([&] { return PulsedTactors(sim).size() == 2; }));
    EXPECT_EQ(PulsedTactors(sim), (std::vector<int>{9, 16}));
    EXPECT_EQ(GetLastDrovoError(), 0);
}

// Connect returns before the segment list arrives; a play, a map check or a remap right after it
// waits for the list instead of failing as if the Hapset did not fit.
TEST_F(HapsetWireTest, PlayingRightAfterConnectWaitsForTheSegmentList) {
    // Placed on the controller's second segment (9-16), known only from its list.
    const int32_t index = LoadPulses("second", {{0, 1}, {0, 4}});
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        SimController sim;
        sim.SetSegments({8, 16});
        const int32_t id = ConnectTo(sim);
        ASSERT_GE(id, 0);
        switch (run % 3) {
            case 0:
                EXPECT_EQ(PlayHapset(id, index, 9, 1.0f, 1.0f, 1.0f, 1.0f), 0);
                break;
            case 1:
                EXPECT_EQ(PlayHapsetToSegment(id, index, 9, 1, 1.0f, 1.0f, 1.0f, 1.0f), 0);
                break;
            default:
                EXPECT_EQ(CanHapsetMap(id, index, 9), 0);
                EXPECT_EQ(PlayHapset(id, index, 9, 1.0f, 1.0f, 1.0f, 1.0f), 0);
        }
        EXPECT_EQ(GetLastDrovoError(), 0);
        ASSERT_TRUE(WaitFor([&] { return PulsedTactors(sim).size() == 2; }));
        if (run % 3 != 1) {
            EXPECT_EQ(PulsedTactors(sim), (std::vector<int>{9, 12}));
        }
        ASSERT_EQ(Close(id), 0);
        SetLastDrovoError(0);
    }
}

TEST_F(HapsetWireTest, AControllerThatReportsNoSegmentsGetsItsOwnError) {
    const int32_t index = LoadPulses("one", {{0, 1}});
    struct Case {
        const char* what;
        std::function<void(SimController&)> arrange;
    };
    const Case cases[] = {
        {"silent after the firmware answer", [](SimController& sim) { sim.SetSilentAfter(1); }},
        {"acknowledges the request",
         [](SimController& sim) {
             sim.ReplyNextWith(drovo_sim::reply::Firmware(0x22, 0x05));
             sim.ReplyNextWith(drovo_sim::reply::Acknowledge(0x45));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimController sim;
        c.arrange(sim);
        const int32_t id = ConnectTo(sim);
        ASSERT_GE(id, 0);
        EXPECT_EQ(CanHapsetMap(id, index, 1), -1);
        EXPECT_EQ(GetLastDrovoError(), 204013);
        SetLastDrovoError(0);
        EXPECT_EQ(PlayHapset(id, index, 1, 1.0f, 1.0f, 1.0f, 1.0f), -1);
        EXPECT_EQ(GetLastDrovoError(), 204013);
        char identifier[VIBROLINK_HAPSET_ID_LENGTH];
        int32_t header[3], segments[2], actionHeaders[4], locations[1];
        double data[1];
        {
            StdoutCapture quiet;
            EXPECT_EQ(RemapHapset(id, "one", identifier, header, segments, actionHeaders, data,
                                  locations, 1),
                      -1);
        }
        EXPECT_EQ(GetLastDrovoError(), 204013);
        EXPECT_STRNE(GetDrovoErrorText(204013), GetDrovoErrorText(402002));
        EXPECT_TRUE(PulsedTactors(sim).empty()) << "nothing of the play was sent";
        ASSERT_EQ(Close(id), 0);
        SetLastDrovoError(0);
    }
}

// A Connect that answers -1 leaves nothing open, even when only the Hapset manager refused the
// device: the caller never learns its ID and could never close it.
TEST_F(HapsetWireTest, AConnectRefusedByAFullControllerRegistryLeavesThePortFree) {
    for (int32_t planned = 0; planned < 64; ++planned)
        ASSERT_EQ(AddFalseDevice(), planned);
    SimController sim;
    ASSERT_TRUE(sim.Ok());
    EXPECT_EQ(Connect(sim.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, nullptr), -1);
    EXPECT_EQ(GetLastDrovoError(), 402009);
    SetLastDrovoError(0);
    ASSERT_EQ(UpdateTI(), 0);  // sweeps the planning devices; their registry entries stay
    // The ID of the refused device was freed and its port closed: both are given again.
    EXPECT_EQ(ConnectTo(sim), 0);
}

}  // namespace
