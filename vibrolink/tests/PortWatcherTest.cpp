#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PortWatcher.h"

namespace {

namespace fs = std::filesystem;
using Report = std::pair<std::string, bool>;

// Collects the watcher's reports and lets a test wait for the next one.
class Reports {
 public:
  PortWatcher::Callback Sink() {
    return [this](const std::string& path, bool present) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.emplace_back(path, present);
      changed_.notify_all();
    };
  }
  // Waits (generously: a loaded machine may be slow) until count reports have arrived.
  std::vector<Report> AwaitCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> seen_;
};

class PortWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/portwatcher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

// A simulator's --link and a /dev/serial/by-id name are links whose folder may not exist yet:
// the watcher follows the folders into being and reports the link each time it comes and goes.
TEST_F(PortWatcherTest, ReportsALinkComingAndGoingInFoldersMadeLater) {
  const std::string target = root_ + "/tty0";
  const std::string link = root_ + "/by-id/usb-board/port";
  { std::FILE* made = std::fopen(target.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }

  Reports reports;
  PortWatcher watcher(reports.Sink());
  ASSERT_TRUE(watcher.Ok());
  watcher.Watch(link);
  watcher.Settle();

  fs::create_directory(root_ + "/by-id");
  fs::create_directory(root_ + "/by-id/usb-board");
  fs::create_symlink(target, link);
  EXPECT_EQ(reports.AwaitCount(1), (std::vector<Report>{{link, true}}));

  fs::remove(link);
  EXPECT_EQ(reports.AwaitCount(2).back(), Report(link, false));

  // The whole folder goes and comes back, as by-id does when the last USB serial port goes.
  fs::remove_all(root_ + "/by-id");
  watcher.Settle();
  fs::create_directories(root_ + "/by-id/usb-board");
  fs::create_symlink(target, link);
  EXPECT_EQ(reports.AwaitCount(3).back(), Report(link, true));
}

TEST_F(PortWatcherTest, ReportsALinkWhoseTargetVanishesAndNothingOnceUnwatched) {
  const std::string target = root_ + "/pts/7";
  const std::string link = root_ + "/sim-port";
  fs::create_directory(root_ + "/pts");
  { std::FILE* made = std::fopen(target.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }
  fs::create_symlink(target, link);

  Reports reports;
  PortWatcher watcher(reports.Sink());
  watcher.Watch(link);
  watcher.Settle();
  EXPECT_TRUE(PortWatcher::IsPresent(link));

  // A killed simulator leaves its link behind, dangling.
  fs::remove(target);
  EXPECT_EQ(reports.AwaitCount(1), (std::vector<Report>{{link, false}}));

  watcher.Unwatch(link);
  watcher.Settle();
  { std::FILE* made = std::fopen(target.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }
  watcher.Settle();
  EXPECT_EQ(reports.AwaitCount(1).size(), 1u);
}

// Nothing is reported for the state a path has when it is first watched, and a path watched twice
// stays watched until both have let go.
TEST_F(PortWatcherTest, CountsWatchesAndReportsOnlyChanges) {
  const std::string path = root_ + "/ttyUSB3";
  Reports reports;
  PortWatcher watcher(reports.Sink());
  watcher.Watch(path);
  watcher.Watch(path);
  watcher.Unwatch(path);
  watcher.Settle();
  EXPECT_TRUE(reports.AwaitCount(0).empty());

  { std::FILE* made = std::fopen(path.c_str(), "w"); ASSERT_NE(made, nullptr); std::fclose(made); }
  EXPECT_EQ(reports.AwaitCount(1), (std::vector<Report>{{path, true}}));
}

}  // namespace
