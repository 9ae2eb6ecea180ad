// Many commands queued in one call (QueueCommands), end to end with simulated controllers on
// pseudo-terminals: what reaches the wire, how much a call takes, and what it refuses.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "Poll.h"
#include "SimController.h"

namespace {

using drovo_sim::SimAction;
using drovo_sim::SimController;

bool WaitFor(const std::function<bool()>& condition) {
    return PollUntil(condition, std::chrono::seconds(20));
}

class QueueCommandsTest : public KitTest {
  protected:
    // Connects to sim and waits until the connect's own requests are answered.
    static int32_t ConnectIdle(SimController& sim) {
        EXPECT_TRUE(sim.Ok());
        const int32_t id = Connect(sim.PortName().c_str(), 1, nullptr);
        EXPECT_GE(id, 0) << GetLastDrovoError();
        EXPECT_EQ(WaitDeviceIdle(id, 10000), 0) << GetLastDrovoError();
        return id;
    }

    // Every action the controller received after its first `skip` packets, in order.
    static std::vector<SimAction> ActionsAfter(const SimController& sim, size_t skip) {
        std::vector<SimAction> actions;
        const auto packets = sim.Packets();
        for (size_t i = skip; i < packets.size(); ++i)
            actions.insert(actions.end(), packets[i].actions.begin(), packets[i].actions.end());
        return actions;
    }
};

DrovoCommand PulseCommand(int32_t tactor, int32_t ms, int32_t delay = 0) {
    return DrovoCommand{DROVO_QUEUED_PULSE, tactor, ms, 0, 0, 0, delay};
}

bool SameActions(const std::vector<SimAction>& a, const std::vector<SimAction>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].command != b[i].command || a[i].delay != b[i].delay || a[i].data != b[i].data)
            return false;
    }
    return true;
}

// Each kind puts on the wire exactly what its single-command function does.
TEST_F(QueueCommandsTest, EveryKindSendsWhatItsOwnFunctionSends) {
    const std::vector<DrovoCommand> commands = {
        PulseCommand(3, 120, 2),
        {DROVO_QUEUED_GAIN, 4, 200, 0, 0, 0, 1},
        {DROVO_QUEUED_FREQ, 5, 250 * 10, 0, 0, 0, 0},
        {DROVO_QUEUED_SIGNAL_SOURCE, 6, 3, 0, 0, 0, 0},
        {DROVO_QUEUED_RAMP_GAIN, 7, 10, 200, 500, 1, 0},
        {DROVO_QUEUED_RAMP_FREQ, 8, 300, 3000, 1000, 0, 4},
        {DROVO_QUEUED_WAIT, 0, 70, 0, 0, 0, 0},
        PulseCommand(0, 40),  // tactor 0: a pause, as Pulse makes it
    };
    SimController one;
    SimController many;
    const int32_t single = ConnectIdle(one);
    const int32_t batch = ConnectIdle(many);
    const size_t skipOne = one.PacketCount();
    const size_t skipMany = many.PacketCount();
    ASSERT_EQ(Pulse(single, 3, 120, 2), 0);
    ASSERT_EQ(ChangeGain(single, 4, 200, 1), 0);
    ASSERT_EQ(ChangeFreq(single, 5, 2500, 0), 0);
    ASSERT_EQ(ChangeSigSource(single, 6, 3, 0), 0);
    ASSERT_EQ(RampGain(single, 7, 10, 200, 500, 1, 0), 0);
    ASSERT_EQ(RampFreq(single, 8, 300, 3000, 1000, 0, 4), 0);
    ASSERT_EQ(SendActionWait(single, 70, 0), 0);
    ASSERT_EQ(Pulse(single, 0, 40, 0), 0);
    ASSERT_EQ(QueueCommands(batch, commands.data(), static_cast<int32_t>(commands.size())),
              static_cast<int32_t>(commands.size()))
        << GetLastDrovoError();
    ASSERT_EQ(WaitDeviceIdle(single, 10000), 0);
    ASSERT_EQ(WaitDeviceIdle(batch, 10000), 0);
    const auto expected = ActionsAfter(one, skipOne);
    ASSERT_EQ(expected.size(), commands.size());
    EXPECT_TRUE(SameActions(ActionsAfter(many, skipMany), expected));
}

// A call takes what fits, never drops a command for a full list, and the rest follows once
// there is room again.
TEST_F(QueueCommandsTest, ACallTakesWhatFitsAndTheRestFollowsInOrder) {
    SimController sim;
    sim.SetFirmware(0x30, 0x01);  // 63 actions fit the list
    const int32_t id = ConnectIdle(sim);
    ASSERT_EQ(ResetDeviceStats(id), 0);
    const size_t skip = sim.PacketCount();
    sim.SetSilent(true);
    ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // written, then unanswered: the list fills behind it
    ASSERT_TRUE(WaitFor([&] { return sim.PacketCount() > skip; }));
    std::vector<DrovoCommand> commands;
    for (int32_t i = 0; i < 100; ++i)
        commands.push_back(PulseCommand(i % 8 + 1, 10 * (i % 5 + 1)));
    EXPECT_EQ(QueueCommands(id, commands.data(), 100), 63);
    EXPECT_EQ(QueueCommands(id, commands.data() + 63, 37), 0);
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_EQ(stats.actionsDroppedListFull, 0u);
    sim.SetSilent(false);
    sim.Send(drovo_sim::reply::Acknowledge(0x11));
    int32_t done = 63;
    while (done < 100) {
        ASSERT_EQ(WaitForActionCapacity(id, 1, 10000), 0);
        const int32_t taken = QueueCommands(id, commands.data() + done, 100 - done);
        ASSERT_GE(taken, 0) << GetLastDrovoError();
        done += taken;
    }
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    const auto actions = ActionsAfter(sim, skip);
    ASSERT_EQ(actions.size(), 101u);
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::vector<uint8_t> data = {static_cast<uint8_t>(commands[i].tactor),
                                           static_cast<uint8_t>(commands[i].value / 10)};
        EXPECT_EQ(actions[i + 1].data, data) << "command " << i;
    }
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_EQ(stats.commandsQueued, 101u);
    EXPECT_EQ(stats.actionsDroppedListFull, 0u);
}

// Threads streaming to one device at once, each waiting for room as the header shows: a block
// never finds its room taken by another block, nor by a single command queued meanwhile (it
// then queues what still fits). Only single commands that lose the race for the last slot are
// dropped and counted, as a single command on a full list always is.
TEST_F(QueueCommandsTest, BlocksFromManyThreadsAtOnceNeverOverflowTheList) {
    constexpr int32_t kThreads = 8, kEach = 1500, kBlock = 50;
    for (const bool withSingles : {false, true}) {
        SCOPED_TRACE(withSingles ? "blocks and single commands" : "blocks only");
        SimController sim;
        sim.SetFirmware(0x30, 0x01);  // 63 actions fit the list: the threads contend for it
        const int32_t id = ConnectIdle(sim);
        ASSERT_EQ(ResetDeviceStats(id), 0);
        std::atomic<int32_t> failures{0};
        std::vector<std::thread> threads;
        for (int32_t t = 0; t < kThreads; ++t) {
            const bool single = withSingles && t % 2 == 1;
            threads.emplace_back([&, t, single] {
                const std::vector<DrovoCommand> commands(kEach, PulseCommand(t + 1, 10));
                for (int32_t done = 0; done < kEach && failures == 0;) {
                    if (single) {
                        if (WaitForActionCapacity(id, 1, 10000) != 0) {
                            ++failures;
                            return;
                        }
                        // A single command on a full list still answers 0: it is counted.
                        if (Pulse(id, t + 1, 10, 0) != 0)
                            ++failures;
                        ++done;
                        continue;
                    }
                    const int32_t taken =
                        QueueCommands(id, commands.data() + done, std::min(kBlock, kEach - done));
                    if (taken < 0 || (taken == 0 && WaitForActionCapacity(id, 1, 10000) != 0)) {
                        ++failures;
                        return;
                    }
                    done += taken;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_EQ(failures.load(), 0) << GetLastDrovoError();
        ASSERT_EQ(WaitDeviceIdle(id, 20000), 0);
        DrovoDeviceStats stats{};
        ASSERT_EQ(GetDeviceStats(id, &stats), 0);
        EXPECT_EQ(stats.commandsQueued + stats.actionsDroppedListFull, uint64_t(kThreads) * kEach);
        if (!withSingles)
            EXPECT_EQ(stats.actionsDroppedListFull, 0u);
        else
            EXPECT_GE(stats.commandsQueued, uint64_t(kThreads / 2) * kEach);
        ASSERT_EQ(Close(id), 0);
    }
}

TEST_F(QueueCommandsTest, RefusalsSayWhyAndARefusedCommandStopsTheCall) {
    SimController sim;
    const int32_t id = ConnectIdle(sim);
    ASSERT_EQ(ResetDeviceStats(id), 0);
    const DrovoCommand good = PulseCommand(1, 100);
    const DrovoCommand tooShort = PulseCommand(1, 5);
    const DrovoCommand unknownKind = {99, 1, 100, 0, 0, 0, 0};
    const DrovoCommand badThird[] = {good, good, tooShort, good};
    struct Case {
        const char* what;
        int32_t deviceId;
        const DrovoCommand* commands;
        int32_t count;
        int32_t result;
        int32_t error;
    };
    const Case cases[] = {
        {"unknown device ID", 99, &good, 1, -1, 202002},
        {"negative count", id, &good, -1, -1, 202002},
        {"NULL commands", id, nullptr, 1, -1, 202002},
        {"nothing to queue", id, nullptr, 0, 0, 0},
        {"first command out of range", id, &tooShort, 1, -1, 203000},
        {"unknown kind", id, &unknownKind, 1, -1, 203000},
        {"the commands before a refused one go", id, badThird, 4, 2, 0},
        {"the refused one first", id, badThird + 2, 2, -1, 203000},
    };
    for (const Case& c : cases) {
        SetLastDrovoError(0);
        EXPECT_EQ(QueueCommands(c.deviceId, c.commands, c.count), c.result) << c.what;
        EXPECT_EQ(GetLastDrovoError(), c.error) << c.what;
    }
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    DrovoDeviceStats stats{};
    ASSERT_EQ(GetDeviceStats(id, &stats), 0);
    EXPECT_EQ(stats.commandsQueued, 2u);
}

}  // namespace
