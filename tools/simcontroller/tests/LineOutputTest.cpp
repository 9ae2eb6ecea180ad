// Packet lines for a reader that does not keep up: never waited for, never torn, none lost
// while the reader reads.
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
        if (m_ends[1] >= 0)
            close(m_ends[1]);
    }

    int m_ends[2] = {-1, -1};
};

// Reads the pipe until it holds text ending in tail, or the writer has closed its end.
std::string ReadUntil(int fd, const std::string& tail) {
    std::string text;
    char buffer[8192];
    while (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail)) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

TEST_F(LineOutputOnAPipe, ASlowReaderGetsEveryLineWholeAndInOrder) {
    std::string expected;
    {
        drovo_sim::LineOutput output(m_ends[1]);
        // Far more than the pipe holds, written while nobody reads: Write never waits.
        for (int i = 0; i < 2000; ++i) {
            const std::string line = "packet " + std::to_string(i) + std::string(40, 'x');
            output.Write(line);
            expected += line + "\n";
        }
        // The last line whole: every line ends alike, only the last one starts so.
        const std::string last = "packet 1999" + std::string(40, 'x') + "\n";
        EXPECT_EQ(ReadUntil(m_ends[0], last), expected);
        EXPECT_EQ(output.Dropped(), 0u);
    }
}

TEST_F(LineOutputOnAPipe, OverItsLimitLinesAreDroppedWholeAndAnUnreadPipeDoesNotHoldTheEnd) {
    {
        drovo_sim::LineOutput output(m_ends[1], 4 * kPipeSize);
        const std::string line(1000, 'a');
        for (int i = 0; i < 200; ++i)
            output.Write(line);
        EXPECT_GT(output.Dropped(), 0u);
        EXPECT_LT(output.Dropped(), 200u);
        // Leaving the block must not wait for a reader that never comes.
    }
    close(m_ends[1]);
    m_ends[1] = -1;
    const std::string text = ReadUntil(m_ends[0], "\xff");  // everything until the end
    // Only whole lines, save perhaps an unfinished last one cut at the end.
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_EQ(end - start, 1000u);
    EXPECT_LT(text.size() - start, 1000u);
}

}  // namespace
