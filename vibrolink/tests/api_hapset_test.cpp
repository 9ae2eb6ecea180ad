// The Hapset functions' own rules, through the exports: arguments the wrappers check themselves,
// the Hapset manager's codes passed on, and the play's send step.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ApiTestSupport.h"

namespace {

// A pulse running over the four tactors of one segment, 100 ms apart.
struct RunningPulse {
    // The second and third entries are the action and segment counts; GetHapsetSizes reports them
    // back as 4 actions and 1 segment.
    int32_t header[3] = {10, 4, 1};
    // Two ints per segment, its first and last tactor, which is why the sizes test allocates 2 *
    // segments entries.
    int32_t segments[2] = {1, 4};
    // Four ints per action, starting with its start: 0, 10, 20 and 30.
    int32_t actionHeaders[16] = {0, 1, 1, 0, 10, 1, 1, 0, 20, 1, 1, 0, 30, 1, 1, 0};
    double data[4] = {100, 100, 100, 100};
    // One tactor per action; RemapHapset at location 3 rotates these within the segment to 3, 4,
    // 1, 2.
    int32_t locations[4] = {1, 2, 3, 4};
};

class HapsetBridgeTest : public KitTest {
  protected:
    // Loads the running pulse without a database: the save fails, the Hapset stays loaded.
    void LoadRunningPulse() {
        RunningPulse h;
        StdoutCapture capture;
        EXPECT_EQ(SaveNonLoadedHapset(0, "running", h.header, h.segments, h.actionHeaders, h.data,
                                      h.locations),
                  -1);
        EXPECT_EQ(capture.Finish(), "saving hapset with name running");
        EXPECT_EQ(GetLastDrovoError(), 402008);
        ASSERT_EQ(GetLoadedHapsetSize(), 1);
        SetLastDrovoError(0);
    }
};

TEST_F(HapsetBridgeTest, ArgumentsTheWrappersRefuseThemselves) {
    // A segment of -1 is refused with 402002, while the null-pointer refusals below answer 202002.
    EXPECT_EQ(PlayHapsetToSegment(0, 0, 1, -1, 1.0f, 1.0f, 1.0f, 1.0f), -1);
    EXPECT_EQ(GetLastDrovoError(), 402002);
    char id[36];
    EXPECT_EQ(GetHapset("running", id, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(GetLastDrovoError(), 202002);
    RunningPulse out;
    // Cleared between calls so each expectation reflects only the call just made.
    SetLastDrovoError(0);
    EXPECT_EQ(GetHapset("running", nullptr, out.header, out.segments, out.actionHeaders, out.data,
                        out.locations),
              -1);
    EXPECT_EQ(GetLastDrovoError(), 202002);
    int32_t count = 0;
    SetLastDrovoError(0);
    // Only the last pointer is null, so that pointer alone is enough for the refusal.
    EXPECT_EQ(GetHapsetSizes("running", &count, &count, &count, nullptr), -1);
    EXPECT_EQ(GetLastDrovoError(), 202002);
}

TEST_F(HapsetBridgeTest, SizesTellHowLargeTheArraysMustBe) {
    LoadRunningPulse();
    int32_t actions = -1, segments = -1, data = -1, locations = -1;
    ASSERT_EQ(GetHapsetSizes("running", &actions, &segments, &data, &locations), 0);
    EXPECT_EQ(std::vector<int32_t>({actions, segments, data, locations}),
              std::vector<int32_t>({4, 1, 4, 4}));
    // Sized from the reported counts: 2 * 1 segment ints and 4 * 4 action-header ints, matching
    // RunningPulse.
    std::vector<int32_t> header(3), segmentArray(2 * segments), actionHeaders(4 * actions),
        locationArray(locations);
    std::vector<double> dataArray(data);
    char identifier[36];
    // Captured only to keep GetHapset's console output out of the test log.
    StdoutCapture quiet;
    EXPECT_EQ(GetHapset("running", identifier, header.data(), segmentArray.data(),
                        actionHeaders.data(), dataArray.data(), locationArray.data()),
              0);
    EXPECT_EQ(locationArray, std::vector<int32_t>({1, 2, 3, 4}));
    // An unknown name gives 402013, the same code GetHapsetDuration gives for an index when
    // nothing is loaded.
    EXPECT_EQ(GetHapsetSizes("nameless", &actions, &segments, &data, &locations), -1);
    EXPECT_EQ(GetLastDrovoError(), 402013);
    EXPECT_EQ(GetHapsetLoadSkipped(), 0);
}

TEST_F(HapsetBridgeTest, ManagerFailuresBecomeTheLastError) {
    EXPECT_EQ(GetHapsetName(3), nullptr);
    EXPECT_EQ(GetLastDrovoError(), 402004);
    // A missing file answers 402016; a file that exists but is no database answers 402015 instead.
    EXPECT_EQ(LoadHapsetDatabase("/nonexistent/hapsets.db"), -1);
    EXPECT_EQ(GetLastDrovoError(), 402016);
    EXPECT_EQ(GetHapsetDuration(0), -1);
    EXPECT_EQ(GetLastDrovoError(), 402013);
    EXPECT_EQ(CanHapsetMap(9, 0, 1), -1);
    EXPECT_EQ(GetLastDrovoError(), 402004);
}

TEST_F(HapsetBridgeTest, PlayQueuesOnTheDeviceAndNeedsOne) {
    LoadRunningPulse();
    int32_t id = AddFalseDevice();
    // A false device maps at location 3 because the rotation wraps within the four-tactor segment.
    EXPECT_EQ(CanHapsetMap(id, 0, 3), 0);
    EXPECT_EQ(PlayHapset(id, 0, 3, 1.0f, 1.0f, 1.0f, 1.0f), 0);
    EXPECT_EQ(GetLastDrovoError(), 0);
    // The sweep removes the device but not its controller: the Hapset would still map, but
    // there is no device left to play it on.
    EXPECT_EQ(UpdateTI(), 0);
    EXPECT_EQ(CanHapsetMap(id, 0, 3), 0);
    EXPECT_EQ(PlayHapset(id, 0, 3, 1.0f, 1.0f, 1.0f, 1.0f), -1);
    // 402001 comes after the manager's map check succeeds, so it names the missing device rather
    // than a mapping failure.
    EXPECT_EQ(GetLastDrovoError(), 402001);
}

TEST_F(HapsetBridgeTest, PlayOnAnotherIdIsRefusedByTheManager) {
    LoadRunningPulse();
    int32_t id = AddFalseDevice();
    int32_t other = AddFalseDevice();
    EXPECT_EQ(Close(other), 0);
    // The closed device's controller is gone, so the Hapset manager refuses first.
    EXPECT_EQ(PlayHapset(other, 0, 1, 1.0f, 1.0f, 1.0f, 1.0f), -1);
    EXPECT_EQ(GetLastDrovoError(), 402004);
    SetLastDrovoError(0);
    // Closing the other device leaves this one playable, once the error left by the refused play
    // is cleared.
    EXPECT_EQ(PlayHapset(id, 0, 1, 1.0f, 1.0f, 1.0f, 1.0f), 0);
}

TEST_F(HapsetBridgeTest, RemapPrintsTheNameFirst) {
    LoadRunningPulse();
    int32_t id = AddFalseDevice();
    RunningPulse out;
    char identifier[36];
    StdoutCapture capture;
    EXPECT_EQ(RemapHapset(id, "running", identifier, out.header, out.segments, out.actionHeaders,
                          out.data, out.locations, 3),
              0);
    std::string log = capture.Finish();
    // rfind with position 0 matches only at the start, so the name line must come before any other
    // output.
    EXPECT_EQ(log.rfind("name given to remap = running", 0), 0u) << log;
    EXPECT_EQ(out.locations[0], 3);
    EXPECT_EQ(out.locations[1], 4);
    EXPECT_EQ(out.locations[2], 1);
    EXPECT_EQ(out.locations[3], 2);
}

struct LoggedLine {
    std::string text;
    std::string library;
};

// The device ID is ignored; userData must point to a std::vector<LoggedLine>.
void CollectLine(const char* line, const char* library, int32_t, void* lines) {
    static_cast<std::vector<LoggedLine>*>(lines)->push_back({line, library});
}

TEST_F(HapsetBridgeTest, LoadingTellsAFileThatIsNoDatabaseByItsOutcomeAndWritesNothing) {
    // mkstemp replaces the trailing XXXXXX and opens the file, so the path is unique to this run.
    char path[] = "/tmp/hapset-notes-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text(300, 'n');
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::vector<LoggedLine> lines;
    ASSERT_EQ(SetDrovoLogHandler(CollectLine, &lines), 0);
    EXPECT_EQ(LoadHapsetDatabase(path), -1);
    EXPECT_EQ(GetLastDrovoError(), 402015);
    // Detached before lines goes out of scope so later kit output cannot reach this local vector.
    SetDrovoLogHandler(nullptr, nullptr);
    unlink(path);
    // The streamed message is evaluated only on failure, when lines is non-empty, so front() is
    // never called on an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front().text;
    // The load outcome keeps its own code, 402022, apart from the last error 402015.
    EXPECT_EQ(GetHapsetLoadOutcome(), 402022);
    EXPECT_EQ(GetHapsetLoadSkipped(), 0);
}

}  // namespace
