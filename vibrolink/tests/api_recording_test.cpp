// Recording a device's traffic to JSON lines, end to end with a simulated controller: the file
// holds every packet the controller received, in order, with its decoding, every reply, both
// clocks, and the refusals of the calls around it.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApiTestSupport.h"
#include "SimController.h"

namespace {

using drovo_sim::SimController;

// The one error code every refused start or stop in this file is expected to leave, whatever the
// cause, from an unknown ID to a file that will not open.
constexpr int32_t kBadParameter = 202002;

using Json = nlohmann::json;

// Parses each line on its own with exceptions turned off, so a malformed line comes back
// discarded, is reported as a non-fatal failure and is skipped; a file that does not open yields
// no lines.
std::vector<Json> ReadLines(const std::string& path) {
    std::vector<Json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Json parsed = Json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        if (!parsed.is_discarded())
            lines.push_back(std::move(parsed));
    }
    return lines;
}

// Gives an empty string when the value is not an object, lacks the field or holds a non-string, so
// a bad line fails the comparison instead of throwing.
std::string Text(const Json& object, const char* name) {
    return object.is_object() && object.contains(name) && object[name].is_string()
               ? object[name].get<std::string>()
               : std::string();
}

// Gives -1 for a missing or non-numeric field; a missing clock therefore fails the check against
// the previous clock, and a missing device, tactor or count never equals the non-negative values
// compared with it.
double Number(const Json& object, const char* name) {
    return object.is_object() && object.contains(name) && object[name].is_number()
               ? object[name].get<double>()
               : -1;
}

// Two lowercase hex digits per byte, e.g. {0x03, 0x0a} gives "030a", the form the recording's
// "bytes" and "payload" fields are compared in.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

class RecordingTest : public KitTest {
  protected:
    // Each test gets its own fresh directory, so a file from an earlier run cannot be read as this
    // session.
    void SetUp() override {
        KitTest::SetUp();
        char dir[] = "/tmp/recording-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/session.jsonl";
    }
    void TearDown() override {
        KitTest::TearDown();
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir;
    std::string m_path;
};

// A session of single commands, a refused packet and a command list: the out lines are exactly
// the packets the controller received, in order, and their commands decode as the controller
// read them; the replies are the answers in order; the clocks never go back.
TEST_F(RecordingTest, RecordsEveryPacketInOrderWithItsDecoding) {
    SimController sim;
    ASSERT_TRUE(sim.Ok());
    const int32_t id = Connect(sim.PortName().c_str(), 1, nullptr);
    ASSERT_GE(id, 0) << GetLastDrovoError();
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    // Packets from the connect's own requests come before the recording starts; the first "out"
    // line must match packets[before].
    const size_t before = sim.Packets().size();

    ASSERT_EQ(StartRecording(id, m_path.c_str()), 0) << GetLastDrovoError();
    ASSERT_EQ(Pulse(id, 3, 100, 0), 0);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    // The controller answers the next packet with a refusal, yet ChangeFreq still returns 0: the
    // refusal arrives later as the second reply in the expected list.
    sim.RefuseNext(4);
    ASSERT_EQ(ChangeFreq(id, 5, 2500, 0), 0);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    // Pulse, refused frequency change, this list and Stop give four answers in the replies below,
    // hence more than before+3 packets.
    const DrovoCommand commands[] = {{DROVO_QUEUED_PULSE, 1, 50, 0, 0, 0, 0},
                                     {DROVO_QUEUED_WAIT, 0, 70, 0, 0, 0, 0},
                                     {DROVO_QUEUED_PULSE, 2, 60, 0, 0, 0, 3}};
    ASSERT_EQ(QueueCommands(id, commands, 3), 3);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    ASSERT_EQ(Stop(id), 0);
    ASSERT_EQ(WaitDeviceIdle(id, 10000), 0);
    ASSERT_EQ(StopRecording(id), 0) << GetLastDrovoError();

    const auto packets = sim.Packets();
    ASSERT_GT(packets.size(), before + 3);
    const std::vector<Json> lines = ReadLines(m_path);
    // At least the "start" and "end" lines must be present before the body is walked.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Text(lines.front(), "event"), "start");
    EXPECT_EQ(Text(lines.front(), "port"), sim.PortName());
    EXPECT_EQ(Text(lines.back(), "event"), "end");
    EXPECT_EQ(Number(lines.back(), "dropped"), 0);

    // next walks the controller's packets in step with the "out" lines, so order and count are
    // both checked.
    size_t next = before;
    double lastMonotonic = 0;
    std::vector<std::string> replyKinds;
    // Skips the first and last lines, the "start" and "end" events.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const Json& line = lines[i];
        const std::string event = Text(line, "event");
        EXPECT_EQ(Number(line, "device"), id);
        EXPECT_GE(Number(line, "monotonic_ns"), lastMonotonic);
        lastMonotonic = Number(line, "monotonic_ns");
        // Requires a wall-clock value in nanoseconds since the epoch; the -1 of a missing field
        // fails it.
        EXPECT_GT(Number(line, "realtime_ns"), 1e18);
        if (event == "out") {
            ASSERT_LT(next, packets.size());
            const auto& packet = packets[next++];
            EXPECT_EQ(Text(line, "bytes"), Hex(packet.raw));
            const Json& decoded = line["commands"];
            ASSERT_TRUE(decoded.is_array()) << Text(line, "bytes");
            ASSERT_EQ(decoded.size(), packet.actions.size());
            for (size_t a = 0; a < packet.actions.size(); ++a) {
                const Json& command = decoded[a];
                EXPECT_EQ(Number(command, "command"), packet.actions[a].command);
                EXPECT_EQ(Number(command, "delay"), packet.actions[a].delay);
                EXPECT_EQ(Text(command, "payload"), Hex(packet.actions[a].data));
            }
        } else if (event == "in") {
            replyKinds.push_back(Text(line["reply"], "kind"));
        } else {
            ADD_FAILURE() << "unexpected event " << event;
        }
    }
    // Together with the per-line checks, no packet after the start is missing or extra.
    EXPECT_EQ(next, packets.size()) << "every packet the controller got is in the file";
    const std::vector<std::string> expected = {"acknowledge", "refusal", "acknowledge",
                                               "acknowledge"};
    EXPECT_EQ(replyKinds, expected);
    // The first packet is the pulse: its tactor and name are decoded.
    const Json& pulse = lines[1]["commands"][0];
    EXPECT_EQ(Text(pulse, "name"), "pulse");
    EXPECT_EQ(Number(pulse, "tactor"), 3);
}

// The ways a start or stop is refused, each with its code; a refused start leaves a running
// recording as it was.
TEST_F(RecordingTest, RefusalsNameTheirCause) {
    // A device ID with no port behind it, so a start is refused only for the cause each case
    // names.
    const int32_t id = AddFalseDevice();
    ASSERT_GE(id, 0);
    // Nested directories that do not exist make the file open fail.
    const std::string missing = m_dir + "/no/such/dir/x.jsonl";
    struct Case {
        const char* name;
        int32_t deviceId;
        const char* path;
    } cases[] = {
        {"unknown device", 40, m_path.c_str()},
        {"null path", id, nullptr},
        {"empty path", id, ""},
        {"file does not open", id, missing.c_str()},
    };
    for (const Case& c : cases) {
        SetLastDrovoError(0);
        EXPECT_EQ(StartRecording(c.deviceId, c.path), -1) << c.name;
        EXPECT_EQ(GetLastDrovoError(), kBadParameter) << c.name;
    }
    // Stopping with no recording running is refused with the same code.
    EXPECT_EQ(StopRecording(id), -1);
    EXPECT_EQ(GetLastDrovoError(), kBadParameter);

    ASSERT_EQ(StartRecording(id, m_path.c_str()), 0);
    // A second start on the same ID is refused while the first goes on; the stop at the end still
    // succeeds.
    EXPECT_EQ(StartRecording(id, m_path.c_str()), -1) << "one recording per ID";
    EXPECT_EQ(GetLastDrovoError(), kBadParameter);
    // Preset to 99 so a call that left it unwritten would show.
    uint64_t dropped = 99;
    EXPECT_EQ(GetRecordingDropped(id, &dropped), 0);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(StopRecording(id), 0);
    // The recording has already ended, so this stop is refused.
    EXPECT_EQ(StopRecording(id), -1);
}

}  // namespace
