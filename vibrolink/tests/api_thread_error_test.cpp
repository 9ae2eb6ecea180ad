// Each thread's own last error, while other threads fail differently at the same moment. Some of
// the failures pass through the device manager's shared error, where another thread's code may
// already stand by the time the caller reads it.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"

namespace {

struct Failure {
    const char* call;
    std::function<int32_t()> fail;  // answers the call's result
    int32_t threadCode;             // GetThreadLastDrovoError afterwards
};

class ThreadErrorTest : public KitTest {
  protected:
    void SetUp() override {
        KitTest::SetUp();
        // Thousands of refusals would otherwise each write their line.
        SetDrovoLogOutput(DROVO_LOG_SILENT);
        // Every ID is taken, so a further device gets no ID and ID 65 is unknown.
        for (int32_t id = 0; id <= 64; ++id)
            ASSERT_EQ(AddFalseDevice(), id);
    }
    void TearDown() override {
        SetDrovoLogOutput(DROVO_LOG_STDOUT);
        KitTest::TearDown();
    }
};

constexpr int32_t kUnknownId = 65;
const uint8_t kByte = 0x30;

TEST_F(ThreadErrorTest, EachThreadReadsTheCodeOfItsOwnFailures) {
    const std::vector<Failure> failures = {
        {"SetTimeFactor", [] { return SetTimeFactor(256); }, 202002},
        {"AddFalseConnectedDevice", [] { return AddFalseConnectedDevice(0, nullptr, 0); }, 204011},
        {"Pulse", [] { return Pulse(kUnknownId, 1, 100, 0); }, 202002},
        {"WriteToBoard", [] { return WriteToBoard(kUnknownId, &kByte, 1); }, 202012},
        // Leaves the last error alone but puts its own code into the manager's shared error.
        {"Close", [] { return Close(kUnknownId); }, 0},
    };
    constexpr int kRounds = 2000;
    std::atomic<int> ready{0};
    std::vector<std::vector<int32_t>> seen(failures.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < failures.size(); ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < static_cast<int>(failures.size()))
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                if (failures[i].fail() != -1)
                    seen[i].push_back(-2);
                int32_t code = GetThreadLastDrovoError();
                if (code != failures[i].threadCode)
                    seen[i].push_back(code);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < failures.size(); ++i)
        EXPECT_TRUE(seen[i].empty()) << failures[i].call << " saw " << seen[i].size()
                                     << " wrong outcomes, first " << seen[i].front();
}

TEST_F(ThreadErrorTest, SetLastDrovoErrorSetsTheCallersCodeOnly) {
    EXPECT_EQ(GetThreadLastDrovoError(), 0);
    std::thread([] {
        EXPECT_EQ(SetTimeFactor(256), -1);
        EXPECT_EQ(GetThreadLastDrovoError(), 202002);
        EXPECT_EQ(SetLastDrovoError(0), 0);
        EXPECT_EQ(GetThreadLastDrovoError(), 0);
        EXPECT_EQ(SetLastDrovoError(7), 7);
    }).join();
    // The process-wide code follows every thread; this thread's own code saw none of it.
    EXPECT_EQ(GetLastDrovoError(), 7);
    EXPECT_EQ(GetThreadLastDrovoError(), 0);
    // A successful call leaves the thread's code as it is, as it leaves the process-wide one.
    EXPECT_EQ(WriteToBoard(kUnknownId, &kByte, 1), -1);
    EXPECT_EQ(SetTimeFactor(10), 0);
    EXPECT_EQ(GetThreadLastDrovoError(), 202012);
    EXPECT_EQ(GetLastDrovoError(), 202012);
}

}  // namespace
