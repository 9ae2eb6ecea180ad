// Tells when a port's path appears or vanishes, so that a device whose port went away can be
// reopened the moment the same port is back, without polling.
//
// Two sources feed it, and both only wake it: inotify on the folders that hold the watched paths
// (which sees a link such as /dev/serial/by-id/... or a simulator's --link come and go, and
// device nodes that devtmpfs creates), and a thin libudev monitor for the tty and usb subsystems
// (which sees real hardware even where a folder event is missed). On every wake-up the watcher
// looks at each watched path again and reports the ones whose presence changed. An idle watcher
// sleeps in poll with no timer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class PortWatcher {
 public:
  // Receives a watched path and whether it is present now (it exists and, for a link, so does
  // what it points to). Runs on the watcher's thread with no lock of the watcher held, so it may
  // call Watch and Unwatch; it must not destroy the watcher.
  using Callback = std::function<void(const std::string& path, bool present)>;

  // Starts the watcher's thread. When neither inotify nor the wake-up descriptor can be made,
  // Ok() answers false and nothing is ever reported.
  explicit PortWatcher(Callback callback);
  // Stops the thread and waits for it, including a callback in progress.
  ~PortWatcher();

  PortWatcher(const PortWatcher&) = delete;
  PortWatcher& operator=(const PortWatcher&) = delete;

  bool Ok() const { return ok_; }
  // Whether the libudev monitor is running beside the folder watch (it is not in a container
  // without udev, where the folder watch does the work alone).
  bool HasUdev() const { return udevMonitor_ != nullptr; }

  // Starts reporting changes of path's presence, as it is when Watch is called (no report for
  // that first state). A path may be watched before its folder exists. Watching a path twice
  // counts twice; each Watch needs its Unwatch.
  void Watch(const std::string& path);
  void Unwatch(const std::string& path);

  // Whether path exists now, following links.
  static bool IsPresent(const std::string& path);

  // Which link path is, told apart from a link made again under the same name (a restarted
  // simulator's --link, a by-id link udev makes anew on a replug); all zero for a path that is
  // not a link. A link left behind by a killed program may come to point at a pseudo-terminal
  // that another program has been given since: only a link made again is the port come back.
  struct LinkId {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changedNs = 0;
    bool IsLink() const { return inode != 0; }
    bool operator==(const LinkId& other) const {
      return device == other.device && inode == other.inode && changedNs == other.changedNs;
    }
    bool operator!=(const LinkId& other) const { return !(*this == other); }
  };
  static LinkId LinkIdentity(const std::string& path);

  // Wakes the thread and returns once it has looked at every watched path since the call
  // (tests use it to rule out a report still on its way).
  void Settle();

 private:
  void Run();
  void Wake();
  void RearmFolders();
  void CheckPaths();
  void DrainInotify();
  void DrainUdev();

  struct Watched {
    int count = 0;
    bool present = false;
    LinkId link;  // reported again when a present link is made anew
  };

  Callback callback_;
  bool ok_ = false;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  struct udev* udev_ = nullptr;
  struct udev_monitor* udevMonitor_ = nullptr;

  std::mutex mutex_;
  std::condition_variable settled_;
  std::map<std::string, Watched> paths_;
  std::map<std::string, int> folders_;  // folder -> inotify watch descriptor
  bool stopping_ = false;
  uint64_t requested_ = 0;  // Settle requests made
  uint64_t served_ = 0;     // Settle requests the thread has looked at
  std::thread thread_;
};
