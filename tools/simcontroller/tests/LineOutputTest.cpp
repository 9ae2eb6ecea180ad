// Packet lines for a reader that does not keep up: never waited for, never torn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "LineOutput.h"

namespace {

constexpr int kPipeSize = 8192;

class LineOutputOnAPipe : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(m_ends), 0);
        // Two pages: a pipe that fills after 8 KiB, as any pipe nobody reads fills at last.
        ASSERT_EQ(fcntl(m_ends[1], F_SETPIPE_SZ, kPipeSize), kPipeSize);
    }
    void TearDown() override {
        close(m_ends[0]);
        close(m_ends[1]);
    }

    // Everything the pipe holds now, without waiting.
    std::string Drain() {
        std::string text;
        fcntl(m_ends[0], F_SETFL, O_NONBLOCK);
        char buffer[8192];
        ssize_t got = 0;
        while ((got = read(m_ends[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }

    int m_ends[2] = {-1, -1};
};

TEST_F(LineOutputOnAPipe, DropsWholeLinesAndFinishesAStartedOne) {
    drovo_sim::LineOutput output(m_ends[1]);
    const std::string longLine(10000, 'a');  // longer than the pipe: goes out in two parts
    output.Write(longLine);                  // the pipe takes 8192 bytes of it
    output.Write("dropped");                 // the rest of the long line waits: dropped whole
    EXPECT_EQ(Drain(), longLine.substr(0, kPipeSize));
    output.Write("next");  // the rest of the long line first, then this one
    EXPECT_EQ(Drain(), longLine.substr(kPipeSize) + "\nnext\n");

    // A full pipe: later lines are dropped, and the first one after the reader catches up is
    // whole.
    const std::string filler(kPipeSize - 1, 'f');
    output.Write(filler);
    output.Write("no room");
    EXPECT_EQ(Drain(), filler + "\n");
    output.Write("room again");
    EXPECT_EQ(Drain(), "room again\n");
}

}  // namespace
