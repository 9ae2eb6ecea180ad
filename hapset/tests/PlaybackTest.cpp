/*
 * Checks Hapset placement, validation, scaling, output building and playback against worked cases.
 * The placement functions rewrite a Hapset's locationValues, and the TM_ entry points run on a
 * ManagerFixture state that holds loaded Hapsets and added controllers. Helpers build controllers
 * from first/last pairs, and Hapsets with one pulse per location in two 8-tactor segments, so each
 * expected vector can be traced by hand. The PlaybackTest fixture owns one HapsetOutput that each
 * build or play call fills. TearDown releases that output before the manager state, and
 * pulsedTactors reads the first data byte of every output Action.
 */
#include <cstring>

#include "HapsetJson.h"
#include "ManagerState.h"
#include "Placement.h"
#include "Playback.h"
#include "TestSupport.h"

namespace {

// Segments are added in list order, so the segment numbers that placement uses are 1-based
// positions in this list.
Controller controllerWith(std::vector<std::pair<int32_t, int32_t>> segments) {
    Controller controller;
    for (auto [first, last] : segments) {
        AddSegment(controller, first, last);
    }
    return controller;
}

// Returns by value, so a vector taken before a remap keeps the old locations.
std::vector<int32_t> locationsOf(const Hapset& hapset) {
    return hapset.locationValues;
}

// One pulse per location, in the two 8-tactor segments the test controller has.
Hapset pulsesAt(std::vector<int32_t> locations) {
    std::vector<ActionSpec> actions;
    for (int32_t location : locations) {
        actions.push_back(makeAction(ACTION_PULSE, 0, {100}, {location}));
    }
    return makeHapset("pulses", 10, {{1, 8}, {9, 16}}, actions);
}

class PlaybackTest : public ManagerFixture {
  protected:
    HapsetOutput output{};
    // Runs for every test, including those that never fill the output, so the release call also
    // receives the zero-initialised output; it runs before the manager state is released.
    void TearDown() override {
        TM_ReleaseHapsetOutput(&output);
        ManagerFixture::TearDown();
    }
    // Stores a copy, so the caller's Hapset and the loaded one are separate objects; a loaded
    // Hapset's index is its position in push order.
    void load(const Hapset& hapset) { Loaded(&state).push_back(std::make_unique<Hapset>(hapset)); }
    // On failure, ASSERT_EQ inside a void helper returns only from this helper. The segment text
    // is pairs of first and last tactor bytes.
    void addController(int32_t id, const char* segmentText) {
        ASSERT_EQ(0, TM_AddController(&state, id));
        TM_AddSegmentToController(&state, id, segmentText);
    }
    // The tactor byte of each pulse Action in the output.
    std::vector<int32_t> pulsedTactors() {
        std::vector<int32_t> out;
        // A non-pulse Action is reported but does not stop the loop.
        for (int32_t i = 0; i < output.actionCount; ++i) {
            EXPECT_EQ(0x11, output.actionList[i]->command);
            out.push_back(output.actionList[i]->data[0]);
        }
        return out;
    }
};

TEST(Placement, TactorPlacementWrapsWithinSegments) {
    const Controller controller = controllerWith({{1, 8}, {9, 16}});
    // Each case is tactor, locations before, locations after. Tactor 11 is position 3 of the
    // second segment. Location 1 goes to 11. Location 8 would go to 18, which wraps within 9..16
    // to 10. Location 9 moves one segment further, wraps back to the first segment and lands on
    // position 3. Location 0 is never moved.
    const std::vector<std::tuple<int32_t, std::vector<int32_t>, std::vector<int32_t>>> cases = {
        {3, {1, 8, 0}, {3, 2, 0}},
        {11, {1, 8, 9, 0}, {11, 10, 3, 0}},
        {1, {1, 8, 9, 16}, {1, 8, 9, 16}},
        {NO_REMAP, {1, 8, 9}, {1, 8, 9}},
    };
    // CanMapToTactor is only asked about real tactors; NO_REMAP must leave the locations
    // unchanged.
    for (const auto& [tactor, before, after] : cases) {
        Hapset hapset = pulsesAt(before);
        EXPECT_TRUE(tactor == NO_REMAP || CanMapToTactor(hapset, controller, tactor)) << tactor;
        RemapToTactor(hapset, controller, tactor);
        EXPECT_EQ(after, locationsOf(hapset)) << "tactor " << tactor;
    }
}

// Tactor placement on controllers of 1, 2 and 4 segments, with Hapsets of as many segments as
// the controller (both readings of the argument agree there) and of fewer: every case passes the
// mapping check, and the Hapset's tactor 1 always lands on the tactor asked for.
TEST(Placement, TactorPlacementLandsTactorOneWhereAsked) {
    using Segments = std::vector<Segment>;
    // The mixed controller has segments of 4 and 8 tactors, so a Hapset segment and the controller
    // segment it lands in can differ in size.
    const Segments one = {{1, 8}}, two = {{1, 8}, {9, 16}},
                   four = {{1, 8}, {9, 16}, {17, 24}, {25, 32}}, mixed = {{1, 4}, {5, 12}};
    struct Case {
        Segments controller, hapset;
        int32_t tactor;
        std::vector<int32_t> before, after;
    };
    // Four segments with tactor 27: location 1 lands on 27, position 3 of segment 4, and location
    // 9, one Hapset segment later, wraps round to segment 1 at position 3.
    const std::vector<Case> cases = {
        {one, one, 3, {1, 2, 8}, {3, 4, 2}},
        {{{1, 16}}, {{1, 16}}, 5, {1, 16}, {5, 4}},
        {two, two, 11, {1, 8, 9, 16}, {11, 10, 3, 2}},
        {two, one, 11, {1, 2, 6, 7, 8}, {11, 12, 16, 9, 10}},
        {mixed, {{1, 8}}, 5, {1, 4, 5, 8}, {5, 8, 9, 12}},
        {mixed, mixed, 3, {1, 4, 5, 12}, {3, 2, 7, 6}},
        {four, four, 11, {1, 9, 17, 25, 32}, {11, 19, 27, 3, 2}},
        {four, one, 11, {1, 2, 3, 4, 5, 6, 7, 8}, {11, 12, 13, 14, 15, 16, 9, 10}},
        {four, one, 19, {1, 8}, {19, 18}},
        {four, one, 27, {1, 8}, {27, 26}},
        {four, two, 19, {1, 8, 9, 16}, {19, 18, 27, 26}},
        {four, two, 27, {1, 9}, {27, 3}},
    };
    for (const Case& c : cases) {
        Controller controller;
        for (const Segment& segment : c.controller) {
            AddSegment(controller, segment.first, segment.last);
        }
        Hapset hapset = pulsesAt(c.before);
        // Replaces the two segments that pulsesAt gives, so the same locations are read against
        // the case's Hapset segments.
        hapset.segments = c.hapset;
        const std::string label = std::to_string(c.controller.size()) + " controller segments, " +
                                  std::to_string(c.hapset.size()) + " Hapset segments, tactor " +
                                  std::to_string(c.tactor);
        EXPECT_TRUE(CanMapToTactor(hapset, controller, c.tactor)) << label;
        RemapToTactor(hapset, controller, c.tactor);
        EXPECT_EQ(c.after, locationsOf(hapset)) << label;
    }
}

TEST(Placement, SegmentPlacementMovesTheReferenceSegment) {
    const Controller controller = controllerWith({{1, 8}, {9, 16}});
    // Each case is tactor, segment, before, after. With tactor 1 and segment 2, the first
    // segment's locations land on 9..16 and the second's wrap to 1..8. NO_REMAP in either argument
    // leaves the locations unchanged.
    const std::vector<std::tuple<int32_t, int32_t, std::vector<int32_t>, std::vector<int32_t>>>
        cases = {
            {1, 2, {1, 9, 0}, {9, 1, 0}},
            {3, 1, {1, 8, 9}, {3, 2, 11}},
            {1, NO_REMAP, {1, 9}, {1, 9}},
            {NO_REMAP, 2, {1, 9}, {1, 9}},
        };
    for (const auto& [tactor, segment, before, after] : cases) {
        Hapset hapset = pulsesAt(before);
        RemapToSegment(hapset, controller, tactor, segment);
        EXPECT_EQ(after, locationsOf(hapset)) << "tactor " << tactor << " segment " << segment;
    }
}

TEST(Placement, MappingChecksCompareSegmentSizes) {
    const Controller halves = controllerWith({{1, 4}, {5, 8}});
    // A single 8-tactor segment cannot be placed on a controller whose segments have 4 tactors.
    const Hapset wide = makeHapset("wide", 10, {{1, 8}}, {makeAction(0, 0, {100}, {1})});
    // Same segment as wide, but locations 20 and 0 fall in no segment, so there is nothing for the
    // size check to refuse.
    const Hapset outside = makeHapset("outside", 10, {{1, 8}}, {makeAction(0, 0, {100}, {20, 0})});
    EXPECT_FALSE(CanMapToTactor(wide, halves, 1));
    EXPECT_TRUE(CanMapToTactor(outside, halves, 1));

    const Controller same = controllerWith({{1, 8}, {9, 16}});
    const Hapset two = pulsesAt({1, 9});
    EXPECT_TRUE(CanMapToSegment(two, same, 1));
    EXPECT_TRUE(CanMapToSegment(two, same, 2));
    // Segment numbers are 1-based and bounded by the controller's segment count, and a controller
    // without segments accepts none.
    EXPECT_FALSE(CanMapToSegment(two, same, 0));
    EXPECT_FALSE(CanMapToSegment(two, same, 3));
    EXPECT_FALSE(CanMapToSegment(wide, halves, 1));
    EXPECT_FALSE(CanMapToSegment(two, Controller{}, 1));
}

TEST(Placement, RemappingEndsOnControllersWithoutUsableSegments) {
    // These are an empty controller and controllers whose segments end below their first tactor.
    // Combined with locations at the int32 limits and tactor INT32_MAX, the test passes only if
    // both remap calls return, and location 0 must still come out as 0.
    const std::vector<Controller> controllers = {Controller{}, controllerWith({{5, 4}}),
                                                 controllerWith({{8, 1}}),
                                                 controllerWith({{1, 8}, {9, 8}})};
    for (const Controller& controller : controllers) {
        Hapset hapset = pulsesAt({1, 9, 16, 0, 2147483647, -2147483647});
        RemapToTactor(hapset, controller, 2147483647);
        RemapToSegment(hapset, controller, 2147483647, 2);
        EXPECT_EQ(0, locationsOf(hapset)[3]) << "location 0 stays 0";
    }
    Hapset big = pulsesAt({1});
    // In a one-tactor segment every offset wraps to the same tactor, so even INT32_MAX leaves
    // location 1 at 1.
    RemapToTactor(big, controllerWith({{1, 1}}), 2147483647);
    EXPECT_EQ(std::vector<int32_t>{1}, locationsOf(big)) << "one-tactor segment wraps at once";
}

TEST(Placement, ReferenceLocationSkipsPulsesWithoutLocations) {
    Hapset hapset = makeHapset(
        "ref", 10, {{1, 8}, {9, 16}},
        {makeAction(1, 0, {50}, {3}), makeAction(0, 0, {100}, {}), makeAction(0, 0, {100}, {12})});
    // The type-1 action and the action without locations are skipped, so the reference comes from
    // the last action, 12.
    EXPECT_EQ(12, ReferenceLocation(hapset));
    hapset.actions.pop_back();
    // With that action gone, no candidate is left and the answer is -1.
    EXPECT_EQ(-1, ReferenceLocation(hapset));
}

// What cannot be played as written is found before any of it is sent, with the first problem
// in words; playable Hapsets and location 0 pass.
TEST(Playback, UnplayableActionsAreFoundBeforePlaying) {
    struct Case {
        std::vector<ActionSpec> actions;
        int32_t count;
        std::string reason;
    };
    // Each case is actions, expected count, expected reason. All cases share segments 1..16, 17
    // and 65, so 65 lies inside the segments and fails only on the command's range: type 0 reaches
    // 0 to 64, type 2 reaches 0 to 65. Reasons number actions from 1. In the last case, actions 1
    // and 2 both fail, so the count is 2, but the reason names only the first.
    const std::vector<Case> cases = {
        {{makeAction(0, 255, {100}, {1, 16, 0}), makeAction(2, 0, {300}, {65})}, 0, ""},
        {{makeAction(0, 256, {100}, {1})}, 1,
         "action 1 starts at 256 time units; a command waits 0 to 255"},
        {{makeAction(1, 0, {50}, {2}), makeAction(0, -1, {100}, {1})}, 1,
         "action 2 starts at -1 time units; a command waits 0 to 255"},
        {{makeAction(0, 0, {100}, {65})}, 1,
         "action 1 names tactor 65; commands reach tactors 0 to 64"},
        {{makeAction(2, 0, {300}, {-3})}, 1,
         "action 1 names tactor -3; commands reach tactors 0 to 65"},
        {{makeAction(0, 0, {100}, {1, 20}), makeAction(0, 300, {100}, {1}),
          makeAction(0, 0, {100}, {2})},
         2, "action 1 names tactor 20, outside the Hapset's segments, so placement cannot move it"},
    };
    for (const Case& c : cases) {
        const Hapset hapset = makeHapset("check", 10, {{1, 16}, {17, 17}, {65, 65}}, c.actions);
        const FlatHapset flat = FlatHapset::of(hapset);
        // The buffer starts non-empty, so a playable Hapset's empty reason shows that the call
        // clears it.
        char reason[128] = "unchanged";
        EXPECT_EQ(c.count, TM_FindUnplayableActions(flat.header.data(), flat.segments.data(),
                                                    flat.actionHeaders.data(), flat.data.data(),
                                                    flat.locations.data(), reason, sizeof reason));
        EXPECT_EQ(c.reason, reason);
    }
    const FlatHapset flat = FlatHapset::of(makeHapset("late", 10, {}, {makeAction(0, 900, {100}, {})}));
    // An 8-byte buffer keeps the first 7 characters of the reason plus the terminator.
    char cut[8];
    EXPECT_EQ(1, TM_FindUnplayableActions(flat.header.data(), flat.segments.data(),
                                          flat.actionHeaders.data(), flat.data.data(),
                                          flat.locations.data(), cut, sizeof cut));
    EXPECT_STREQ("action ", cut);
    // A null buffer of size 0 still gets the count.
    EXPECT_EQ(1, TM_FindUnplayableActions(flat.header.data(), flat.segments.data(),
                                          flat.actionHeaders.data(), flat.data.data(),
                                          flat.locations.data(), nullptr, 0));
    // Null arrays answer -1 instead of a count.
    EXPECT_EQ(-1, TM_FindUnplayableActions(nullptr, nullptr, nullptr, nullptr, nullptr, cut,
                                           sizeof cut));
}

TEST(Playback, ScalingClampsToWhatTheEncodersAccept) {
    struct Case {
        const char* label;
        ActionSpec action;
        float gain, frequency, time;
        int32_t startTime;
        std::vector<double> data;
    };
    // Each case scales one action by gain, frequency and time, then clamps the result. Gain is
    // clamped to 1..255 (200 times 2 gives 255, times 0 gives 1), frequency to 300..3500 and pulse
    // length to 10..2500. The start time is multiplied by the time scale: 4 times 2 gives 8, 3
    // times 0.5 gives 1. A type-5 action keeps its data.
    const std::vector<Case> cases = {
        {"gain up", makeAction(1, 0, {200}, {}), 2.0f, 1, 1, 0, {255}},
        {"gain down", makeAction(1, 0, {200}, {}), 0.0f, 1, 1, 0, {1}},
        {"frequency", makeAction(2, 0, {250}, {}), 1, 1.0f, 1, 0, {300}},
        {"frequency up", makeAction(2, 0, {3000}, {}), 1, 2.0f, 1, 0, {3500}},
        {"pulse", makeAction(0, 0, {5}, {}), 1, 1, 1.0f, 0, {10}},
        {"pulse long", makeAction(0, 4, {2000}, {}), 1, 1, 2.0f, 8, {2500}},
        {"start time", makeAction(5, 3, {7}, {}), 9, 9, 0.5f, 1, {7}},
        {"gain ramp",
         makeAction(3, 0, {32, 100, 200, 5, 9}, {}),
         2.0f,
         9,
         1,
         0,
         {32, 200, 255, 10, 9}},
        {"frequency ramp",
         makeAction(3, 0, {18.7, 100, 2000, 3000, 9}, {}),
         9,
         2.0f,
         1,
         0,
         {18.7, 300, 3500, 2500, 9}},
        {"other ramp",
         makeAction(3, 0, {15, 100, 200, 100, 9}, {}),
         2,
         2,
         0.5f,
         0,
         {15, 100, 200, 50, 9}},
        {"short ramp", makeAction(3, 6, {32, 100}, {}), 2, 2, 0.5f, 3, {32, 100}},
    };
    // For type 3, the first value decides which scale the second and third values follow: with 32
    // they follow gain, with 18.7 frequency, with 15 neither. The fourth value is scaled by time
    // and clamped like a pulse (5 to 10, 3000 to 2500), and the fifth is kept. A two-value ramp
    // has only its start time scaled.
    for (const Case& c : cases) {
        Hapset hapset = makeHapset("scaled", 10, {}, {c.action});
        ScaleAction(hapset, hapset.actions[0], c.gain, c.frequency, c.time);
        EXPECT_EQ(c.startTime, hapset.actions[0].startTime) << c.label;
        EXPECT_EQ(c.data, hapset.data(hapset.actions[0]).toVector()) << c.label;
    }
}

TEST_F(PlaybackTest, OneActionPerActionAndLocation) {
    // Five actions with 3, 3, 2, 1 and 1 locations give 10 output Actions in order, one per action
    // and location.
    const Hapset hapset = makeHapset(
        "six", 7, {},
        {makeAction(0, 1, {100}, {1, 2, 3}), makeAction(1, 2, {80}, {4, 5, 6}),
         makeAction(7, 0, {1}, {1, 2}), makeAction(0, 300, {100}, {1}), makeAction(1, 0, {}, {2})});
    ASSERT_EQ(10, BuildOutput(&state, &hapset, &output));
    EXPECT_EQ(7, output.timeFactor);
    // Then two of an unknown type, one the encoder refuses (delay 300) and one without data.
    const uint8_t commands[10] = {0x11, 0x11, 0x11, 0x20, 0x20, 0x20, 0, 0, 0, 0};
    for (int32_t i = 0; i < 10; ++i) {
        const Action* action = output.actionList[i];
        // The Hapset's time factor is copied into every Action.
        EXPECT_EQ(7u, action->timeFactor) << i;
        EXPECT_EQ(commands[i], action->command) << i;
        if (i < 6) {
            // Each of the first six Actions carries its location as the first data byte (1 to 6)
            // and its start time as the delay.
            EXPECT_EQ(i + 1, action->data[0]) << i;
            EXPECT_EQ(i < 3 ? 1 : 2, action->delay) << i;
        } else {
            EXPECT_EQ(nullptr, action->data) << "blank Action " << i;
        }
    }
}

TEST_F(PlaybackTest, BuildOutputFailuresLeaveTheOutputAlone) {
    const Hapset one = pulsesAt({1});
    // A first successful build fills the output, so the failures below can be shown to keep it.
    ASSERT_EQ(1, BuildOutput(&state, &one, &output));
    Action** before = output.actionList;

    // 1001 one-location actions go over the limit; the same Hapset with one action fewer, 1000,
    // builds.
    std::vector<ActionSpec> many(1001, makeAction(0, 0, {100}, {1}));
    Hapset tooMany = makeHapset("many", 10, {}, many);
    EXPECT_EQ(-1, BuildOutput(&state, &tooMany, &output));
    EXPECT_EQ(HAPSET_TOO_MANY_ACTIONS, TM_GetLastTMError(&state));
    EXPECT_EQ(-1, BuildOutput(&state, nullptr, &output));
    EXPECT_EQ(HAPSET_NOTHING_TO_BUILD, TM_GetLastTMError(&state));
    EXPECT_EQ(before, output.actionList);
    EXPECT_EQ(1, output.actionCount);

    tooMany.actions.pop_back();
    EXPECT_EQ(1000, BuildOutput(&state, &tooMany, &output));
}

TEST(Playback, DurationIsTheLatestEnd) {
    // An end is the start times the time factor of 10 plus the length: 20 times 10 plus 50 gives
    // 250, later than the first pulse's 100. A type-1 action ends at its start, 5 times 10, and a
    // type-3 ramp ends after its fourth value, 30 plus 1000.
    EXPECT_EQ(250, HapsetDuration(makeHapset(
                       "d", 10, {}, {makeAction(0, 0, {100}, {1}), makeAction(0, 20, {50}, {1})})));
    EXPECT_EQ(50, HapsetDuration(makeHapset("d", 10, {}, {makeAction(1, 5, {100}, {1})})));
    EXPECT_EQ(1030, HapsetDuration(
                        makeHapset("d", 10, {}, {makeAction(3, 3, {32, 1, 2, 1000, 0}, {1})})));
    // A lone type-9 action without data, or no actions at all, gives -1.
    EXPECT_EQ(-1, HapsetDuration(makeHapset("d", 10, {}, {makeAction(9, 0, {}, {})})));
    EXPECT_EQ(-1, HapsetDuration(makeHapset("d", 10, {}, {})));
}

TEST_F(PlaybackTest, PlayPlacesScalesAndNeverChangesTheLoadedHapset) {
    // Controller 5 gets two segments, 1..8 and 9..16.
    addController(5, "\x01\x08\x09\x10");
    load(pulsesAt({1, 8, 9, 0}));
    // After the output come the index, the tactor, the segment (-1 selects tactor placement) and
    // four scale factors. Tactor 11 gives 11, 10 and 3 as in the placement tests, and location 0
    // is sent as command 0x1F instead of a pulse.
    ASSERT_EQ(4, TM_PlayHapset(&state, 5, &output, 0, 11, -1, 1, 1, 1, 1));
    EXPECT_EQ((std::vector<int32_t>{11, 10, 3, 0x1F}), [&] {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < output.actionCount; ++i) {
            Action* a = output.actionList[i];
            out.push_back(a->command == 0x11 ? a->data[0] : a->command);
        }
        return out;
    }()) << "location 0 becomes a wait";
    // The loaded Hapset keeps its locations, so placement works on a copy.
    EXPECT_EQ((std::vector<int32_t>{1, 8, 9, 0}), locationsOf(*Loaded(&state)[0]));

    // Tactor 1 in segment 2 swaps the two segments: location 1 plays on 9, and location 9 plays on
    // 1.
    ASSERT_EQ(4, TM_PlayHapset(&state, 5, &output, 0, 1, 2, 1, 1, 1, 1));
    EXPECT_EQ(9, output.actionList[0]->data[0]);
    EXPECT_EQ(1, output.actionList[2]->data[0]);

    ASSERT_EQ(4, TM_PlayHapset(&state, 5, &output, 0, 1, -1, 1, 1, 1, 3.0f));
    EXPECT_EQ(30, output.actionList[0]->data[1]) << "pulse of 100 ms scaled to 300 ms";
}

TEST_F(PlaybackTest, PlayAndMapFailuresAnswerTheirCodes) {
    addController(1, "\x01\x04\x05\x08");
    // Controller 1 has two 4-tactor segments while the loaded Hapset uses one 8-tactor segment, so
    // every real placement fails with HAPSET_CANNOT_MAP.
    load(makeHapset("wide", 10, {{1, 8}}, {makeAction(0, 0, {100}, {1})}));
    struct Case {
        const char* label;
        int32_t id, index, tactor, segment, result, code;
    };
    // Index 1 is past the only loaded Hapset. NO_REMAP in either the tactor or the segment skips
    // placement, so those plays succeed despite the size mismatch.
    const std::vector<Case> cases = {
        {"fits nowhere", 1, 0, 1, -1, -1, HAPSET_CANNOT_MAP},
        {"segment 0", 1, 0, 1, 0, -1, HAPSET_CANNOT_MAP},
        {"segment beyond", 1, 0, 1, 3, -1, HAPSET_CANNOT_MAP},
        {"no controller", 2, 0, 1, -1, -1, HAPSET_NO_CONTROLLER},
        {"index at the end", 1, 1, 1, -1, -1, HAPSET_NOT_FOUND},
        {"negative index", 1, -1, 1, -1, -1, HAPSET_NOT_FOUND},
        {"tactor NO_REMAP", 1, 0, NO_REMAP, -1, 1, 0},
        {"segment NO_REMAP", 1, 0, 1, NO_REMAP, 1, 0},
    };
    for (const Case& c : cases) {
        // Cleared before each call, so the code read back comes from that call.
        state.lastError = 0;
        EXPECT_EQ(c.result,
                  TM_PlayHapset(&state, c.id, &output, c.index, c.tactor, c.segment, 1, 1, 1, 1))
            << c.label;
        EXPECT_EQ(c.code, TM_GetLastTMError(&state)) << c.label;
        // Only tactor-placement cases are repeated through TM_CanHapsetMap, which answers 0 or -1
        // and sets the same error code.
        if (c.segment == -1) {
            state.lastError = 0;
            EXPECT_EQ(c.result < 0 ? -1 : 0,
                      TM_CanHapsetMap(&state, c.id, nullptr, c.index, c.tactor))
                << c.label;
            EXPECT_EQ(c.code, TM_GetLastTMError(&state)) << c.label;
        }
    }
    // The output still holds the last case's play, the segment NO_REMAP one.
    EXPECT_EQ(1, pulsedTactors()[0]) << "NO_REMAP plays the stored locations";
    EXPECT_EQ(-1, TM_GetHapsetDuration(&state, 1));
    EXPECT_EQ(HAPSET_NOT_FOUND, TM_GetLastTMError(&state));
}

TEST_F(PlaybackTest, NonLoadedHapsetPlaysAsGiven) {
    const FlatHapset flat = FlatHapset::of(pulsesAt({1, 12}));
    // No controller was added in this test, yet the call plays both Actions at their stored
    // locations and adds nothing to the loaded list.
    ASSERT_EQ(2, TM_PlayNonLoadedHapset(&state, 0, &output, flat.header.data(),
                                        flat.segments.data(), flat.actionHeaders.data(),
                                        flat.data.data(), flat.locations.data()));
    EXPECT_EQ((std::vector<int32_t>{1, 12}), pulsedTactors());
    EXPECT_EQ(0, Loaded(&state).size());
}

TEST_F(PlaybackTest, RemapWritesPlacedLocationsOverTheCallersArray) {
    addController(3, "\x01\x08\x09\x10");
    load(pulsesAt({1, 8, 9}));
    // The caller's arrays come from a Hapset whose three locations are 0, so nonzero values
    // afterwards were written by the call.
    FlatHapset flat = FlatHapset::of(pulsesAt({0, 0, 0}));
    // Filled with '-', so the comparison below shows the call wrote the loaded Hapset's id into
    // it.
    std::string id(HAPSET_ID_LENGTH, '-');
    int32_t result;
    {
        StdoutCapture capture;
        result =
            TM_RemapHapset(&state, 3, "pulses", &id[0], flat.header.data(), flat.segments.data(),
                           flat.actionHeaders.data(), flat.data.data(), flat.locations.data(), 3);
    }
    // The loaded Hapset named pulses is placed at tactor 3: 1 to 3, 8 to 2 and 9 to 11, written
    // over the caller's locations.
    ASSERT_EQ(0, result);
    EXPECT_EQ(std::string(Loaded(&state)[0]->id), id);
    EXPECT_EQ(3, flat.header[1]);
    EXPECT_EQ(3, flat.locations[0]);
    EXPECT_EQ(2, flat.locations[1]);
    EXPECT_EQ(11, flat.locations[2]);

    // Controller 4 was never added, and the name absent matches no loaded Hapset.
    EXPECT_EQ(
        -1, TM_RemapHapset(&state, 4, "pulses", &id[0], flat.header.data(), flat.segments.data(),
                           flat.actionHeaders.data(), flat.data.data(), flat.locations.data(), 3));
    EXPECT_EQ(HAPSET_NO_CONTROLLER, TM_GetLastTMError(&state));
    StdoutCapture capture;
    EXPECT_EQ(
        -1, TM_RemapHapset(&state, 3, "absent", &id[0], flat.header.data(), flat.segments.data(),
                           flat.actionHeaders.data(), flat.data.data(), flat.locations.data(), 3));
    EXPECT_EQ(HAPSET_NOT_FOUND, TM_GetLastTMError(&state));
}

TEST_F(PlaybackTest, CombinedTextPrecedesEachDocumentWithAComma) {
    // With nothing loaded, the text is an empty string rather than null, and the caller frees it.
    char* empty = TM_GetHapsetOutput(&state);
    ASSERT_NE(nullptr, empty);
    EXPECT_STREQ("", empty);
    free(empty);

    const Hapset a = pulsesAt({1});
    const Hapset b = makeHapset("second", 20, {}, {});
    load(a);
    load(b);
    // Each loaded document is preceded by a comma, in load order.
    char* text = TM_GetHapsetOutput(&state);
    EXPECT_EQ("," + HapsetToJson(a) + "," + HapsetToJson(b), std::string(text));
    free(text);

    // Far more than a million bytes of documents still come out whole.
    std::vector<ActionSpec> actions(1000, makeAction(0, 0, {100}, std::vector<int32_t>(64, 1)));
    const Hapset large = makeHapset("large", 10, {}, actions);
    for (int i = 0; i < 4; ++i) {
        load(large);
    }
    text = TM_GetHapsetOutput(&state);
    const std::string whole = "," + HapsetToJson(a) + "," + HapsetToJson(b) + "," +
                              HapsetToJson(large) + "," + HapsetToJson(large) + "," +
                              HapsetToJson(large) + "," + HapsetToJson(large);
    ASSERT_GT(whole.size(), 1000000u);
    EXPECT_EQ(whole, std::string(text));
    free(text);
}

}  // namespace
