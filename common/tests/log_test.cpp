// The kit's output path: the default writes what it always wrote, the client's choice of
// destination holds for every line, and a replaced handler is never called again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DrovoErrorCodes.h"
#include "DrovoLog.h"
#include "DrovoLogWrite.h"
#include "StdoutCapture.h"
#include "Timer.h"

namespace {

// One handler call's arguments, copied into strings so the checks made after the writes do not
// depend on the pointers the logger passed.
struct Seen {
    std::string line;
    std::string library;
    int32_t deviceId;
};

// Handler context. Handle is static so it converts to the plain function pointer
// SetDrovoLogHandler takes, and it reaches this object through the void* passed with it; lines is
// appended under lock.
struct Collector {
    std::mutex lock;
    std::vector<Seen> lines;

    static void Handle(const char* line, const char* library, int32_t deviceId, void* self) {
        auto* collector = static_cast<Collector*>(self);
        std::lock_guard<std::mutex> hold(collector->lock);
        collector->lines.push_back({line, library, deviceId});
    }
};

// Captures file descriptor 2 as StdoutCapture does descriptor 1.
class StderrCapture {
  public:
    // m_file is declared before m_saved, so the temporary file exists before descriptor 2 is
    // duplicated. dup2 then points descriptor 2 at the file until the destructor restores the
    // saved one.
    StderrCapture() : m_file(tmpfile()), m_saved(dup(STDERR_FILENO)) {
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture() {
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        fclose(m_file);
    }
    // pread at offset 0 reads from the start without moving the file position. It reads at most
    // 4096 bytes, and a failed read gives an empty string.
    std::string Text() {
        std::string text(4096, '\0');
        ssize_t size = pread(fileno(m_file), &text[0], text.size(), 0);
        text.resize(size > 0 ? static_cast<size_t>(size) : 0);
        return text;
    }

  private:
    FILE* m_file;
    int m_saved;
};

class LogTest : public ::testing::Test {
  protected:
    // Restores standard output after each test, so a failed check cannot leave later tests silent
    // or redirected.
    void TearDown() override { SetDrovoLogOutput(DROVO_LOG_STDOUT); }
};

TEST_F(LogTest, DefaultWritesTheTextUnchangedToStandardOutput) {
    StdoutCapture capture;
    // 22 is the length of the formatted text. With no newline, the next write continues on the
    // same line, as the 22 + 3003 split below expects.
    EXPECT_EQ(drovo::LogPrintf(drovo::kLogCommon, "[Mailbox] no newline %d", 7), 22);
    // 3000 characters plus two bars and the newline make 3003, showing that long lines come
    // through whole.
    drovo::LogPrintf(drovo::kLogCommon, "|%s|\n", std::string(3000, 'x').c_str());
    // 56 counts the 38 characters of the text plus the time stamp that StripStamp removes.
    EXPECT_EQ(utl::Timer::printfTime("[Pipe] Listening for connections on %s\n", "p"), 56);
    std::string text = capture.Finish();
    ASSERT_TRUE(text.substr(0, 22 + 3003) ==
                "[Mailbox] no newline 7|" + std::string(3000, 'x') + "|\n");
    EXPECT_EQ(StdoutCapture::StripStamp(text.substr(22 + 3003)),
              "[Pipe] Listening for connections on p\n");
}

TEST_F(LogTest, EachDestinationGetsEveryLineAndNoOtherDoes) {
    Collector collector;
    StdoutCapture out;
    {
        StderrCapture err;
        ASSERT_EQ(SetDrovoLogOutput(DROVO_LOG_STDERR), 0);
        drovo::LogPrintf(drovo::kLogVibrolink, "to stderr\n");
        // A silent destination makes LogPrintf return 0 and drops the stamped printfTime output as
        // well.
        ASSERT_EQ(SetDrovoLogOutput(DROVO_LOG_SILENT), 0);
        EXPECT_EQ(drovo::LogPrintf(drovo::kLogVibrolink, "dropped\n"), 0);
        utl::Timer::printfTime("dropped too\n");
        ASSERT_EQ(SetDrovoLogHandler(Collector::Handle, &collector), 0);
        // A line without a newline still reaches the handler as its own call, with device -1 since
        // no scope is active.
        drovo::LogPrintf(drovo::kLogHapsetManager, "fragment");
        {
            drovo::LogDeviceScope device(12);
            drovo::LogPrintfTime(drovo::kLogVibrolink, "[TI:D] stamped %d\n", 5);
            // The inner scope overrides the outer one, so the next line carries 3, not 12.
            drovo::LogDeviceScope inner(3);
            // Ten bytes holding two newlines arrive as one call; only the trailing newline is
            // removed.
            drovo::LogWrite(drovo::kLogCommon, "two\nlines\n", 10);
        }
        drovo::LogPrintf(drovo::kLogCommon, "after\n");
        // Clearing the handler sends output back to standard output, the only line the stdout
        // capture records.
        ASSERT_EQ(SetDrovoLogHandler(nullptr, nullptr), 0);
        drovo::LogPrintf(drovo::kLogCommon, "back on stdout\n");
        EXPECT_EQ(err.Text(), "to stderr\n");
    }
    EXPECT_EQ(out.Finish(), "back on stdout\n");
    ASSERT_EQ(collector.lines.size(), 4u);
    EXPECT_EQ(collector.lines[0].line, "fragment");
    EXPECT_EQ(collector.lines[0].library, "HapsetManager");
    EXPECT_EQ(collector.lines[0].deviceId, -1);
    EXPECT_EQ(StdoutCapture::StripStamp(collector.lines[1].line), "[TI:D] stamped 5");
    EXPECT_EQ(collector.lines[1].library, "Vibrolink");
    EXPECT_EQ(collector.lines[1].deviceId, 12);
    EXPECT_EQ(collector.lines[2].line, "two\nlines");
    EXPECT_EQ(collector.lines[2].deviceId, 3);
    EXPECT_EQ(collector.lines[3].library, "drovo_common");
    EXPECT_EQ(collector.lines[3].deviceId, -1);
}

TEST_F(LogTest, RefusesUnknownDestinationsAndChangesFromInsideTheHandler) {
    // Numbers outside the known destinations are refused.
    EXPECT_EQ(SetDrovoLogOutput(3), -1);
    EXPECT_EQ(SetDrovoLogOutput(-1), -1);
    // Static because the lambda must capture nothing to convert to the handler's function pointer
    // type.
    static std::vector<int32_t> answers;
    auto handler = [](const char*, const char*, int32_t, void*) {
        answers.push_back(SetDrovoLogOutput(DROVO_LOG_SILENT));
        answers.push_back(SetDrovoLogHandler(nullptr, nullptr));
        // A line written from inside the handler comes back to it on the same thread.
        if (answers.size() < 4)
            drovo::LogPrintf(drovo::kLogCommon, "nested\n");
    };
    ASSERT_EQ(SetDrovoLogHandler(handler, nullptr), 0);
    drovo::LogPrintf(drovo::kLogCommon, "outer\n");
    // Trace: the outer line gives two refusals; size 2 < 4, so the handler writes "nested", which
    // re-enters it for two more; at size 4 it stops. Four refusals show that both setters are
    // refused inside the handler and that the nested line came back.
    EXPECT_EQ(answers, (std::vector<int32_t>{-1, -1, -1, -1}));
}

// A client frees what the old handler used as soon as the setter returns, so no line may be on
// its way to it by then, whatever other threads are writing.
TEST_F(LogTest, ReplacedHandlerIsNeverCalledAgain) {
    // Atomics, since three writer threads and the test thread touch them at once.
    struct Guarded {
        std::atomic<bool> retired{false};
        std::atomic<int> lateCalls{0};
        std::atomic<int> calls{0};
    } first, second;
    auto handler = [](const char*, const char*, int32_t, void* data) {
        auto* guarded = static_cast<Guarded*>(data);
        ++guarded->calls;
        // The yield widens the gap between entering the handler and checking retired. If the
        // setter returned while a call was still inside the old handler, that call shows up as
        // late.
        std::this_thread::yield();
        if (guarded->retired.load())
            ++guarded->lateCalls;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    ASSERT_EQ(SetDrovoLogHandler(handler, &first), 0);
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&stop, i] {
            drovo::LogDeviceScope device(i);
            while (!stop.load())
                drovo::LogPrintf(drovo::kLogCommon, "line from writer %d\n", i);
        });
    }
    // Switches only once the writers are steadily going through the first handler, so calls are in
    // flight at the moment of the switch.
    while (first.calls.load() < 1000)
        std::this_thread::yield();
    ASSERT_EQ(SetDrovoLogHandler(handler, &second), 0);
    // Set after the setter returns, so any call that sees it ran at least partly after that
    // return.
    first.retired = true;
    while (second.calls.load() < 1000)
        std::this_thread::yield();
    // Silencing also replaces the second handler and must meet the same rule.
    ASSERT_EQ(SetDrovoLogOutput(DROVO_LOG_SILENT), 0);
    second.retired = true;
    // Writers stop only after both retirements, so lines keep coming the whole time.
    stop = true;
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(first.lateCalls.load(), 0);
    EXPECT_EQ(second.lateCalls.load(), 0);
}

// Walks the one table of codes: every code has a distinct number, its own constant's name and
// a sentence; numbers outside it get the fallback, never NULL.
TEST(ErrorTable, EveryCodeHasItsNameAndASentence) {
    struct Entry {
        int32_t code;
        const char* name;
        const char* text;
    };
// Each row of DROVO_ERROR_TABLE expands to the constant, its name stringised with #name, and its
// text, so the test walks the table itself rather than a copy.
#define ENTRY(name, number, text) {name, #name, text},
    const Entry table[] = {DROVO_ERROR_TABLE(ENTRY)};
#undef ENTRY
    std::set<int32_t> numbers;
    std::set<std::string> names;
    for (const Entry& entry : table) {
        SCOPED_TRACE(entry.name);
        // insert's second is false for a value already present, which flags reuse.
        EXPECT_TRUE(numbers.insert(entry.code).second) << "number used twice";
        EXPECT_TRUE(names.insert(entry.name).second) << "name used twice";
        EXPECT_STREQ(GetDrovoErrorName(entry.code), entry.name);
        EXPECT_STREQ(GetDrovoErrorText(entry.code), entry.text);
        std::string text = entry.text;
        // Every text must be longer than five characters and must not end with a period.
        EXPECT_GT(text.size(), 5u);
        EXPECT_NE(text.back(), '.');
    }
    // The codes the libraries and their clients rely on, by number.
    for (int32_t code :
         {-1,     0,      202000, 202001, 202002, 202003, 202004, 202005, 202006, 202007, 202008,
          202010, 202011, 202012, 203000, 204010, 204011, 204012, 204013, 204014, 302000, 402000,
          402001, 402002, 402004, 402006, 402007, 402008, 402009, 402010, 402013, 402014, 402015,
          402016, 402017, 402018, 402019, 402020, 402021, 402022, 402023, 502000, 502001,
          602000}) {
        EXPECT_EQ(numbers.count(code), 1u) << code;
    }
    // With all 44 listed codes present and none repeated, a size of 44 means the table holds
    // exactly these codes.
    EXPECT_EQ(numbers.size(), 44u);
    EXPECT_STREQ(GetDrovoErrorName(DROVO_NOT_INITIALISED), "DROVO_NOT_INITIALISED");
    EXPECT_EQ(HAPSET_NO_DEVICE, 402001);
    EXPECT_EQ(HAPSET_CANNOT_MAP, 402002);
    EXPECT_EQ(HAPSET_OK, 0);
    // 202009 sits in a gap between listed codes; INT32_MIN tests the lowest value.
    for (int32_t unknown : {1, 202009, 999999, INT32_MIN}) {
        EXPECT_STREQ(GetDrovoErrorName(unknown), "DROVO_UNKNOWN_ERROR");
        EXPECT_STREQ(GetDrovoErrorText(unknown), "unknown error code");
    }
}

}  // namespace
