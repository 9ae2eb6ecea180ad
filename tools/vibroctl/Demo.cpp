/*
 * Runs a complete client session against a simulated controller on a pseudo-terminal and prints
 * each step. The kit connects and waits for the firmware and segment replies, then sends single
 * commands, builds a Hapset database from sample files in a temporary directory, reads a Hapset
 * back as arrays, and plays two Hapsets. Two callbacks on other threads update atomic counters:
 * OnReply handles device replies and OnPacket handles what the controller decoded. The main thread
 * waits on those counters while calling UpdateTI. Each step returns false on its first failure,
 * yet Close and ShutdownTI still run once their matching open or init has succeeded.
 */
#include "Demo.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "DrovoWire.h"
#include "HapsetFile.h"
#include "HapsetManager.h"
#include "PacketWords.h"
#include "SimController.h"
#include "Vibrolink.h"

namespace {

// The controller answers and the kit's device thread runs while the demonstration prints, so
// every line of the demonstration goes out whole.
std::mutex g_printLock;
// Written by OnReply and OnPacket on the kit's and the controller's threads, and read by WaitFor's
// predicates on the main thread.
std::atomic<int> g_firmwareReplies{0};
std::atomic<int> g_segmentReplies{0};
std::atomic<size_t> g_actionsReceived{0};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Unlike the verbs' Say, this one appends no newline, so callers supply their own. It flushes each
// time, so output from the three threads appears in the order it was printed.
void Say(const char* format, ...) {
    std::lock_guard<std::mutex> hold(g_printLock);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// Returns its argument unchanged, so checks chain with && and the first failure both prints the
// kit's last error and stops the chain.
bool Check(bool ok, const char* what) {
    if (!ok)
        Say("vibroctl: %s failed (last error %d)\n", what, GetLastDrovoError());
    return ok;
}

// Reads the two replies the demonstration shows: the firmware version and the segment list.
void OnReply(int32_t deviceId, const uint8_t* packet, int32_t length) {
    DrovoReply reply;
    // Frames shorter than six bytes are never decoded, and only data replies matter;
    // acknowledgements and refusals are ignored here.
    if (length < 6 || DecodeReply(packet, length, &reply) != 0 || reply.type != DROVO_REPLY_DATA)
        return;
    if (reply.kind == DROVO_REPLY_KIND_FIRMWARE) {
        Say("device %d: controller reports firmware version %X.%02X\n", deviceId,
            reply.firmwareMajor, reply.firmwareMinor);
        ++g_firmwareReplies;
    } else if (reply.command == DROVO_COMMAND_SEGMENT_LIST) {
        std::string segments;
        // Each segment reaches up to its listed last value and starts one past the previous one,
        // beginning at 1. If segmentLast holds 4 and 8, the line reads "1-4, 5-8".
        int first = 1;
        for (int i = 0; i < reply.segmentCount; ++i) {
            segments += (segments.empty() ? "" : ", ") + std::to_string(first) + "-" +
                        std::to_string(reply.segmentLast[i]);
            first = reply.segmentLast[i] + 1;
        }
        Say("device %d: controller reports its segments %s\n", deviceId, segments.c_str());
        ++g_segmentReplies;
    }
}

void OnPacket(const drovo_sim::SimPacket& packet) {
    for (const std::string& line : DescribeInWords(packet))
        Say("  controller received: %s\n", line.c_str());
    // Counts actions, not packets, because one packet may carry several actions and the waits are
    // given in actions.
    g_actionsReceived += packet.actions.size();
}

// Polls the kit, as a client does, until done() or a few seconds have passed.
bool WaitFor(const std::function<bool()>& done) {
    // 500 rounds of 10 ms give about five seconds. UpdateTI runs each round so the kit's replies
    // get processed, and any nonzero result ends the wait as a failure.
    for (int i = 0; i < 500; ++i) {
        if (UpdateTI() != 0)
            return false;
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// count is a total over the whole run, so callers pass the count taken before sending plus the
// number of actions they expect.
bool WaitForActions(size_t count) {
    return WaitFor([count] { return g_actionsReceived.load() >= count; });
}

// Keeps names that end in ".json" and are longer than that suffix. The list is sorted so database
// order does not depend on readdir order. A missing directory gives an empty list.
std::vector<std::string> SampleFiles(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                files.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Commands sent one by one, as a client sends them.
bool SendCommands(int32_t id) {
    Say("\n== commands\n");
    size_t before = g_actionsReceived.load();
    // Five calls, after which the wait expects five more actions to have reached the controller.
    bool ok = Check(Pulse(id, 3, 100, 5) == 0, "Pulse") &&
              Check(ChangeGain(id, 2, 200, 0) == 0, "ChangeGain") &&
              Check(ChangeFreq(id, 1, 2500, 0) == 0, "ChangeFreq") &&
              Check(RampGain(id, 1, 50, 250, 1000, 0, 0) == 0, "RampGain") &&
              Check(Pulse(id, 1, 1000, 0) == 0, "Pulse");
    return ok && Check(WaitForActions(before + 5), "waiting for the commands");
}

// Stores every sample in a new database, then loads the database as a client would.
bool BuildDatabase(const std::string& samplesDir, const std::string& path) {
    Say("\n== Hapset database %s\n", path.c_str());
    if (!Check(TM_CreateHapsetDatabase(path.c_str()) == 0, "creating the database"))
        return false;
    // An empty database opens but adds nothing.
    if (!Check(LoadHapsetDatabase(path.c_str()) == -1 && GetLastDrovoError() == 402015,
               "opening the empty database"))
        return false;
    SetLastDrovoError(0);
    std::vector<std::string> files = SampleFiles(samplesDir);
    if (!Check(!files.empty(), "finding the sample Hapsets"))
        return false;
    for (const std::string& file : files) {
        HapsetFile h;
        std::string error;
        // The reason exists only once the read has failed, and it is no kit error.
        if (!ReadHapsetFile(file, h, error)) {
            Say("vibroctl: reading the sample Hapsets failed: %s\n", error.c_str());
            return false;
        }
        int32_t saved =
            SaveNonLoadedHapset(0, h.name.c_str(), h.header.data(), h.segments.data(),
                                h.actionHeaders.data(), h.data.data(), h.locations.data());
        Say("\n");
        if (!Check(saved == 0, "SaveNonLoadedHapset"))
            return false;
    }
    // Unloading first means the load that follows holds only what the database contains, so its
    // count must equal the number of sample files saved.
    if (!Check(UnloadHapsets() == 0, "UnloadHapsets"))
        return false;
    int32_t loaded = LoadHapsetDatabase(path.c_str());
    if (!Check(loaded == static_cast<int32_t>(files.size()), "LoadHapsetDatabase"))
        return false;
    for (int32_t i = 0; i < loaded; ++i)
        Say("loaded Hapset %d: %s, %d ms\n", i, GetHapsetName(i), GetHapsetDuration(i));
    return true;
}

// Linear search over the loaded Hapsets by name, returning the first match or -1 when there is
// none.
int32_t IndexOf(const char* name) {
    for (int32_t i = 0; i < GetLoadedHapsetSize(); ++i) {
        if (std::string(GetHapsetName(i)) == name)
            return i;
    }
    return -1;
}

// Space-separated values: {3, 4, 5} gives "3 4 5", and an empty list gives "".
std::string Joined(const std::vector<int32_t>& values) {
    std::string text;
    for (int32_t value : values)
        text += (text.empty() ? "" : " ") + std::to_string(value);
    return text;
}

// Reads a loaded Hapset back into arrays sized by the kit, then the same with its tactors
// placed on the device, as a client planning a pattern does.
bool ShowArrays(int32_t id, const char* name, int32_t tactor) {
    int32_t actions = 0, segments = 0, data = 0, locations = 0;
    if (!Check(GetHapsetSizes(name, &actions, &segments, &data, &locations) == 0,
               "GetHapsetSizes"))
        return false;
    Say("\n== \"%s\" as arrays: %d actions, %d segments, %d data values, %d locations\n", name,
        actions, segments, data, locations);
    // Arrays are sized from the counts GetHapsetSizes reported: three header values, two per
    // segment, four per action, one per location, and the data as doubles.
    std::vector<int32_t> header(3), segmentArray(2 * segments), actionHeaders(4 * actions),
        locationArray(locations);
    std::vector<double> dataArray(data);
    char identifier[VIBROLINK_HAPSET_ID_LENGTH];
    int32_t got = GetHapset(name, identifier, header.data(), segmentArray.data(),
                            actionHeaders.data(), dataArray.data(), locationArray.data());
    Say("\n");
    if (!Check(got == 0, "GetHapset"))
        return false;
    // The identifier is a fixed-length field printed with a length limit, so it need not end in a
    // NUL.
    Say("identifier %.*s, tactors %s\n", VIBROLINK_HAPSET_ID_LENGTH, identifier,
        Joined(locationArray).c_str());
    // Takes the same arrays just filled, and locationArray is printed again afterwards to show the
    // tactors as placed from the given start.
    int32_t remapped = RemapHapset(id, name, identifier, header.data(), segmentArray.data(),
                                   actionHeaders.data(), dataArray.data(), locationArray.data(),
                                   tactor);
    Say("\n");
    if (!Check(remapped == 0, "RemapHapset"))
        return false;
    Say("placed to start at tactor %d: tactors %s\n", tactor, Joined(locationArray).c_str());
    return true;
}

bool PlayHapsets(int32_t id) {
    int32_t sweep = IndexOf("sweep");
    int32_t heartbeat = IndexOf("heartbeat");
    if (!Check(sweep >= 0 && heartbeat >= 0, "finding the sample Hapsets"))
        return false;
    size_t before = g_actionsReceived.load();
    Say("\n== \"sweep\" placed to start at tactor 3, at twice the speed\n");
    // CanHapsetMap is asked first, so a placement that does not fit is reported before playback
    // starts. Sweep is then expected to deliver four actions and heartbeat six.
    if (!Check(CanHapsetMap(id, sweep, 3) == 0, "CanHapsetMap") ||
        !Check(PlayHapset(id, sweep, 3, 1.0f, 1.0f, 1.0f, 0.5f) == 0, "PlayHapset") ||
        !Check(WaitForActions(before + 4), "waiting for the sweep"))
        return false;
    Say("\n== \"heartbeat\" on segment 2, at half the gain\n");
    before = g_actionsReceived.load();
    return Check(PlayHapsetToSegment(id, heartbeat, 1, 2, 0.5f, 1.0f, 1.0f, 1.0f) == 0,
                 "PlayHapsetToSegment") &&
           Check(WaitForActions(before + 6), "waiting for the heartbeat");
}

// mkdtemp replaces the X's with a unique name. On failure the path stays empty, Ok() is false and
// the destructor does nothing.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        char pattern[] = "/tmp/vibroctl-XXXXXX";
        if (mkdtemp(pattern))
            m_Path = pattern;
    }
    // Removes only hapsets.db before the directory itself, since that is the one file the
    // demonstration puts there.
    ~TemporaryDirectory() {
        if (m_Path.empty())
            return;
        unlink(File().c_str());
        rmdir(m_Path.c_str());
    }
    bool Ok() const { return !m_Path.empty(); }
    std::string File() const { return m_Path + "/hapsets.db"; }

  private:
    std::string m_Path;
};

bool Session(drovo_sim::SimController& controller, const std::string& samplesDir) {
    Say("\n== connecting to %s\n", controller.PortName().c_str());
    int32_t id = Connect(controller.PortName().c_str(), VIBROLINK_PLATFORM_SERIAL, OnReply);
    if (!Check(id >= 0, "Connect"))
        return false;
    Say("connected as device %d\n", id);
    // Commands wait until both replies to the connect's opening requests have come back through
    // OnReply.
    bool ok = Check(WaitFor([] { return g_firmwareReplies > 0 && g_segmentReplies > 0; }),
                    "waiting for the firmware version and segment list") &&
              SendCommands(id);
    // The directory is made even after an earlier failure, but the && chain then skips every step
    // that would use it.
    TemporaryDirectory directory;
    ok = ok && Check(directory.Ok(), "making a temporary directory") &&
         BuildDatabase(samplesDir, directory.File()) && ShowArrays(id, "sweep", 3) &&
         PlayHapsets(id);
    Say("\n== closing\n");
    // Close is called first, so it runs whatever ok already holds, and its own failure also makes
    // the session fail.
    ok = Check(Close(id) == 0, "Close") && ok;
    return ok;
}

}  // namespace

// Needs the simulator's pseudo-terminal before anything else, and the controller outlives every
// kit call that uses its port. The observer is set before InitializeTI, so no received packet is
// missed.
int RunDemo(const std::string& samplesDir) {
    drovo_sim::SimController controller;
    if (!controller.Ok()) {
        std::fprintf(stderr, "vibroctl: cannot open a pseudo-terminal\n");
        return 1;
    }
    controller.SetFirmware(0x22, 0x05);
    controller.SetSegments({4, 8});
    controller.SetPacketObserver(OnPacket);
    Say("tactor kit %s: demonstration with a simulated controller\n", GetVersionNumber());
    if (!Check(InitializeTI() == 0, "InitializeTI"))
        return 1;
    bool ok = Session(controller, samplesDir);
    // ShutdownTI runs whenever InitializeTI succeeded, even after a failed session, and its result
    // is folded in the same way as Close.
    ok = Check(ShutdownTI() == 0, "ShutdownTI") && ok;
    Say(ok ? "\ndemonstration finished\n" : "\ndemonstration failed\n");
    return ok ? 0 : 1;
}
