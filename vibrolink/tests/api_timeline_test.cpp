// The timeline of every command and the latest-wins policy, end to end with simulated controllers
// on pseudo-terminals: sequence numbers, one terminal event per action, the ring's overflow, and
// which queued commands a later one replaces.
#include <time.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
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

int64_t Now(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool IsTerminal(int32_t kind) {
    return kind == DROVO_EVENT_ACKNOWLEDGED || kind == DROVO_EVENT_REFUSED ||
           kind == DROVO_EVENT_DROPPED || kind == DROVO_EVENT_REPLACED;
}

class TimelineTest : public KitTest {
  protected:
    static int32_t ConnectIdle(SimController& sim) {
        EXPECT_TRUE(sim.Ok());
        const int32_t id = Connect(sim.PortName().c_str(), 1, nullptr);
        EXPECT_GE(id, 0) << GetLastDrovoError();
        EXPECT_EQ(WaitDeviceIdle(id, 10000), 0) << GetLastDrovoError();
        return id;
    }

    static std::vector<DrovoTimelineEvent> DrainAll(int32_t id) {
        std::vector<DrovoTimelineEvent> all;
        DrovoTimelineEvent chunk[64];
        int32_t got;
        while ((got = ReadTimeline(id, chunk, 64, 0)) > 0)
            all.insert(all.end(), chunk, chunk + got);
        EXPECT_EQ(got, 0) << GetLastDrovoError();
        return all;
    }

    static uint64_t LastSequence(int32_t id, int32_t expectedCount = 1) {
        uint64_t first = 0;
        int32_t count = 0;
        EXPECT_EQ(GetLastSequence(id, &first, &count), 0) << GetLastDrovoError();
        EXPECT_EQ(count, expectedCount);
        return first;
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

// Single commands, a command list and a refused packet: each action is queued, written and
// then ends exactly once; numbers increase in queue order; both clocks are sane and the steps
// of one action never go back in time.
TEST_F(TimelineTest, EveryActionEndsExactlyOnceInOrder) {
    SimController sim;
    const int32_t id = ConnectIdle(sim);
    ASSERT_EQ(SetTimeline(id, 4096), 0);
    std::vector<uint64_t> sequences;
    ASSERT_EQ(Pulse(id, 3, 100, 0), 0);
    sequences.push_back(LastSequence(id));
    ASSERT_EQ(ChangeGain(id, 4, 200, 0), 0);
    sequences.push_back(LastSequence(id));
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    sim.RefuseNext(4);
    ASSERT_EQ(ChangeFreq(id, 5, 2500, 0), 0);  // refused by the controller
    sequences.push_back(LastSequence(id));
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    const DrovoCommand commands[] = {{DROVO_QUEUED_PULSE, 1, 50, 0, 0, 0, 0},
                                     {DROVO_QUEUED_WAIT, 0, 70, 0, 0, 0, 0},
                                     {DROVO_QUEUED_PULSE, 2, 60, 0, 0, 0, 3}};
    ASSERT_EQ(QueueCommands(id, commands, 3), 3);
    const uint64_t first = LastSequence(id, 3);
    for (uint64_t s = first; s < first + 3; ++s)
        sequences.push_back(s);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    for (size_t i = 1; i < sequences.size(); ++i)
        EXPECT_LT(sequences[i - 1], sequences[i]);

    const int64_t realOffset = Now(CLOCK_REALTIME) - Now(CLOCK_MONOTONIC);
    std::map<uint64_t, std::vector<DrovoTimelineEvent>> byAction;
    uint64_t lastQueued = 0;
    for (const DrovoTimelineEvent& event : DrainAll(id)) {
        EXPECT_EQ(event.deviceId, id);
        // Both clocks were read at one instant: their offset is the system's, give or take.
        EXPECT_NEAR(static_cast<double>(event.realtimeNs - event.monotonicNs),
                    static_cast<double>(realOffset), 1e9);
        if (event.kind == DROVO_EVENT_QUEUED) {
            EXPECT_GT(event.sequence, lastQueued);
            lastQueued = event.sequence;
        }
        byAction[event.sequence].push_back(event);
    }
    const std::vector<int32_t> ends = {DROVO_EVENT_ACKNOWLEDGED, DROVO_EVENT_ACKNOWLEDGED,
                                       DROVO_EVENT_REFUSED,      DROVO_EVENT_ACKNOWLEDGED,
                                       DROVO_EVENT_ACKNOWLEDGED, DROVO_EVENT_ACKNOWLEDGED};
    const std::vector<std::pair<int32_t, int32_t>> named = {{0x11, 3}, {0x20, 4}, {0x12, 5},
                                                            {0x11, 1}, {0x1F, 0}, {0x11, 2}};
    for (size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& steps = byAction[sequences[i]];
        ASSERT_EQ(steps.size(), 3u);
        EXPECT_EQ(steps[0].kind, DROVO_EVENT_QUEUED);
        EXPECT_EQ(steps[1].kind, DROVO_EVENT_WRITTEN);
        EXPECT_EQ(steps[2].kind, ends[i]);
        for (size_t s = 0; s < steps.size(); ++s) {
            EXPECT_EQ(steps[s].command, named[i].first);
            EXPECT_EQ(steps[s].tactor, named[i].second);
            if (s > 0) {
                EXPECT_LE(steps[s - 1].monotonicNs, steps[s].monotonicNs);
            }
        }
    }
    // The connect's own requests came before the timeline was on; nothing else has events.
    for (const auto& [sequence, steps] : byAction) {
        int32_t terminal = 0;
        for (const auto& step : steps)
            terminal += IsTerminal(step.kind) ? 1 : 0;
        EXPECT_EQ(terminal, 1) << "action " << sequence;
    }
    uint64_t lost = 1;
    ASSERT_EQ(GetTimelineLost(id, &lost), 0);
    EXPECT_EQ(lost, 0u);
}

// A full ring keeps its oldest events and counts every newer one; a command that found the list
// full still has a number, and its one event says it was dropped.
TEST_F(TimelineTest, OverflowIsCountedAndAFullListDropsWithANumber) {
    SimController sim;
    const int32_t id = ConnectIdle(sim);
    ASSERT_EQ(SetTimeline(id, 3), 0);
    for (int32_t i = 0; i < 5; ++i)
        ASSERT_EQ(Pulse(id, 1 + i, 100, 0), 0);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    uint64_t lost = 0;
    ASSERT_EQ(GetTimelineLost(id, &lost), 0);
    EXPECT_EQ(lost, 5u * 3 - 3);  // queued, written and acknowledged each
    auto kept = DrainAll(id);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].kind, DROVO_EVENT_QUEUED);
    EXPECT_EQ(kept[0].tactor, 1);

    ASSERT_EQ(SetTimeline(id, 1024), 0);
    const size_t skip = sim.PacketCount();
    sim.SetSilent(true);
    ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // in flight, unanswered: the list fills behind it
    ASSERT_TRUE(WaitFor([&] { return sim.PacketCount() > skip; }));
    const int32_t room = GetActionCapacity(id);
    ASSERT_GT(room, 0);
    for (int32_t i = 0; i <= room; ++i)
        ASSERT_EQ(Pulse(id, 2, 100, 0), 0);
    const uint64_t full = LastSequence(id);
    std::vector<int32_t> kinds;
    for (const auto& event : DrainAll(id))
        if (event.sequence == full)
            kinds.push_back(event.kind);
    EXPECT_EQ(kinds, std::vector<int32_t>{DROVO_EVENT_DROPPED});
    sim.SetSilent(false);
    sim.Send(drovo_sim::reply::Acknowledge(0x11));
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
}

// Latest wins replaces only queued, unwritten single commands of the same kind for the same
// tactor (a block's command stays); off (the default), every command goes out.
TEST_F(TimelineTest, LatestWinsReplacesOnlyUnwrittenSameKindSameTactor) {
    struct Case {
        bool latestWins;
        std::vector<std::vector<uint8_t>> wire;  // the second packet's actions: command, payload
        uint64_t replaced;
    };
    const std::vector<uint8_t> gain2 = {0x20, 2, 20};
    const std::vector<uint8_t> gain1 = {0x20, 1, 40};
    const std::vector<uint8_t> pulse1 = {0x11, 1, 5};
    const std::vector<uint8_t> rampGain = {0x2A, 0x20, 1, 10, 0, 90, 0, 5, 0};
    const std::vector<uint8_t> rampFreq = {0x2A, 0x12, 1, 0x2C, 1, 0xB8, 0x0B, 5, 0};
    const std::vector<uint8_t> wait = {0x1F, 70, 0};
    const std::vector<uint8_t> blockGain = {0x20, 1, 77};
    const std::vector<Case> cases = {
        {true, {blockGain, gain2, pulse1, gain1, rampGain, rampFreq, wait, wait}, 2},
        {false,
         {{0x20, 1, 10}, blockGain, gain2, {0x20, 1, 30}, pulse1, gain1, rampGain, rampFreq, wait,
          wait},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latestWins);
        SimController sim;
        const int32_t id = ConnectIdle(sim);
        ASSERT_EQ(SetTimeline(id, 1024), 0);
        ASSERT_EQ(SetLatestWins(id, c.latestWins ? 1 : 0), 0);
        const size_t skip = sim.PacketCount();
        sim.SetSilent(true);
        ASSERT_EQ(Pulse(id, 1, 100, 0), 0);  // written at once: never replaced
        ASSERT_TRUE(WaitFor([&] { return sim.PacketCount() > skip; }));
        ASSERT_EQ(ChangeGain(id, 1, 10, 0), 0);
        const uint64_t firstGain = LastSequence(id);
        const DrovoCommand block = {DROVO_QUEUED_GAIN, 1, 77, 0, 0, 0, 0};
        ASSERT_EQ(QueueCommands(id, &block, 1), 1);
        ASSERT_EQ(ChangeGain(id, 2, 20, 0), 0);
        ASSERT_EQ(ChangeGain(id, 1, 30, 0), 0);
        const uint64_t secondGain = LastSequence(id);
        ASSERT_EQ(Pulse(id, 1, 50, 0), 0);
        ASSERT_EQ(ChangeGain(id, 1, 40, 0), 0);
        ASSERT_EQ(RampGain(id, 1, 10, 90, 500, 0, 0), 0);
        ASSERT_EQ(RampFreq(id, 1, 300, 3000, 500, 0, 0), 0);
        ASSERT_EQ(SendActionWait(id, 70, 0), 0);
        ASSERT_EQ(SendActionWait(id, 70, 0), 0);
        sim.SetSilent(false);
        sim.Send(drovo_sim::reply::Acknowledge(0x11));
        ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);

        const auto actions = ActionsAfter(sim, skip);
        ASSERT_EQ(actions.size(), c.wire.size() + 1);
        for (size_t i = 0; i < c.wire.size(); ++i) {
            std::vector<uint8_t> got = {actions[i + 1].command};
            got.insert(got.end(), actions[i + 1].data.begin(), actions[i + 1].data.end());
            EXPECT_EQ(got, c.wire[i]) << "action " << i;
        }
        uint64_t replaced = 99;
        ASSERT_EQ(GetDeviceActionsReplaced(id, &replaced), 0);
        EXPECT_EQ(replaced, c.replaced);
        std::vector<uint64_t> replacedEvents;
        for (const auto& event : DrainAll(id))
            if (event.kind == DROVO_EVENT_REPLACED)
                replacedEvents.push_back(event.sequence);
        if (c.latestWins)
            EXPECT_EQ(replacedEvents, (std::vector<uint64_t>{firstGain, secondGain}));
        else
            EXPECT_TRUE(replacedEvents.empty());
        CloseAll();
    }
}

// A block given a start time stays in the list until then, and what is queued after it waits
// behind it; the controller receives it no earlier than the start.
TEST_F(TimelineTest, AScheduledBlockGoesNoEarlierThanItsStartAndHoldsWhatFollows) {
    SimController sim;
    const int32_t id = ConnectIdle(sim);
    const size_t skip = sim.PacketCount();
    const int64_t start = Now(CLOCK_MONOTONIC) + 150 * 1000 * 1000;
    const DrovoCommand block[] = {{DROVO_QUEUED_PULSE, 1, 50, 0, 0, 0, 0},
                                  {DROVO_QUEUED_PULSE, 2, 50, 0, 0, 0, 0}};
    ASSERT_EQ(QueueCommandsAt(id, block, 2, start), 2);
    ASSERT_EQ(Pulse(id, 3, 50, 0), 0);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    const auto packets = sim.Packets();
    ASSERT_GT(packets.size(), skip);
    EXPECT_GE(packets[skip].receivedMonotonicNs, start);
    const auto actions = ActionsAfter(sim, skip);
    ASSERT_EQ(actions.size(), 3u);
    for (size_t i = 0; i < actions.size(); ++i)
        EXPECT_EQ(actions[i].data.at(0), i + 1) << "action " << i;
}

// What each new call refuses, with the exact code.
TEST_F(TimelineTest, RefusalsSayWhy) {
    SimController sim;
    const int32_t id = ConnectIdle(sim);
    uint64_t value = 0;
    int32_t count = 0;
    DrovoTimelineEvent event{};
    struct Refusal {
        const char* name;
        std::function<int32_t()> call;
    };
    const Refusal refusals[] = {
        {"null first", [&] { return GetLastSequence(id, nullptr, &count); }},
        {"capacity below 0", [&] { return SetTimeline(id, -1); }},
        {"capacity too large", [&] { return SetTimeline(id, (1 << 20) + 1); }},
        {"unknown device", [&] { return SetTimeline(id + 1, 16); }},
        {"null events", [&] { return ReadTimeline(id, nullptr, 1, 0); }},
        {"max 0", [&] { return ReadTimeline(id, &event, 0, 0); }},
        {"negative wait", [&] { return ReadTimeline(id, &event, 1, -1); }},
        {"null lost", [&] { return GetTimelineLost(id, nullptr); }},
        {"unknown device latest wins", [&] { return SetLatestWins(id + 1, 1); }},
        {"null replaced", [&] { return GetDeviceActionsReplaced(id, nullptr); }},
        {"negative start", [&] { return QueueCommandsAt(id, nullptr, 0, -1); }},
    };
    // A thread that never queued on the device has no numbers to read.
    int32_t freshResult = 0;
    int32_t freshCode = 0;
    std::thread([&] {
        freshResult = GetLastSequence(id, &value, &count);
        freshCode = GetThreadLastDrovoError();
    }).join();
    EXPECT_EQ(freshResult, -1);
    EXPECT_EQ(freshCode, 202002);
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        SetLastDrovoError(0);
        EXPECT_EQ(r.call(), -1);
        EXPECT_EQ(GetThreadLastDrovoError(), 202002);
    }
    // With the timeline off a read answers nothing, at once.
    EXPECT_EQ(ReadTimeline(id, &event, 1, 0), 0);
}

}  // namespace
