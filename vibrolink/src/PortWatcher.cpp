/*
 * Watches a set of paths for appearing and vanishing and reports each change through the callback.
 * Watch and Unwatch keep a counted map of paths, each with the presence and link identity last
 * seen. One thread does the work. It is woken by the eventfd, by inotify on the folder nearest
 * each path and its link target, or by the udev monitor. On each wake it re-arms those folder
 * watches and then compares every path with what it saw before. The only event content it reads is
 * inotify's notice that a watch was dropped; Settle hands out numbered requests that the thread
 * marks served after each full pass.
 */
#include "PortWatcher.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

namespace {

// Events that change which names a folder holds or their attributes, and the folder itself going
// away; IN_ONLYDIR makes inotify_add_watch fail on anything that is not a folder.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// "/dev/ttyUSB0" gives "/dev", "/dev" gives "/", and a bare "ttyUSB0" gives ".".
std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder whose change tells first that path may have appeared: its own folder, or, while
// that does not exist yet, the nearest folder above it that does.
std::string NearestFolder(const std::string& path) {
  std::string folder = FolderOf(path);
  while (!IsFolder(folder) && folder != "/" && folder != ".") folder = FolderOf(folder);
  return folder;
}

// Where a link points, relative targets taken from the link's folder; empty for a non-link.
std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  // readlink does not terminate the text, so only length bytes are taken; a non-link or failure
  // gives -1, hence empty.
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  std::string resolved(target, static_cast<size_t>(length));
  // A relative "../../ttyUSB0" under /dev/serial/by-id becomes "/dev/serial/by-id/../../ttyUSB0",
  // which stat in NearestFolder resolves.
  if (resolved[0] != '/') resolved = FolderOf(path) + "/" + resolved;
  return resolved;
}

}  // namespace

PortWatcher::PortWatcher(Callback callback) : callback_(std::move(callback)) {
  inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Either descriptor failing leaves ok_ false and starts no thread, so Watch only records paths
  // and Settle returns at once.
  if (inotifyFd_ < 0 || wakeFd_ < 0) {
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    inotifyFd_ = wakeFd_ = -1;
    return;
  }
  // udev only adds a second way to be woken; without it (no netlink in a container) the folder
  // watch still sees every path that comes and goes.
  udev_ = udev_new();
  if (udev_ != nullptr) {
    udevMonitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (udevMonitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(udevMonitor_, "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(udevMonitor_, "usb", nullptr) < 0 ||
        udev_monitor_enable_receiving(udevMonitor_) < 0) {
      if (udevMonitor_ != nullptr) udev_monitor_unref(udevMonitor_);
      udevMonitor_ = nullptr;
    }
  }
  // The thread starts only after every descriptor and the monitor are set, because Run reads them
  // without the lock.
  ok_ = true;
  thread_ = std::thread(&PortWatcher::Run, this);
}

PortWatcher::~PortWatcher() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that Run's check and Settle's wait both see it.
      stopping_ = true;
    }
    Wake();
    // Joined before the descriptors are closed, since the thread polls and reads them.
    thread_.join();
  }
  if (udevMonitor_ != nullptr) udev_monitor_unref(udevMonitor_);
  if (udev_ != nullptr) udev_unref(udev_);
  if (inotifyFd_ >= 0) close(inotifyFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool PortWatcher::IsPresent(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

PortWatcher::LinkId PortWatcher::LinkIdentity(const std::string& path) {
  struct stat info {};
  LinkId id;
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    id.device = static_cast<uint64_t>(info.st_dev);
    id.inode = static_cast<uint64_t>(info.st_ino);
    // A link removed and made again under the same name changes its change time even when the
    // inode number is reused.
    id.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  }
  return id;
}

void PortWatcher::Watch(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Watched& watched = paths_[path];
    // Only the first Watch records the baseline, so a second Watch of the same path changes
    // neither state nor reports.
    if (watched.count++ == 0) {
      watched.present = IsPresent(path);
      watched.link = LinkIdentity(path);
    }
  }
  // Wakes the thread so that its next pass arms the folder for the new path.
  Wake();
}

void PortWatcher::Unwatch(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = paths_.find(path);
    // Unwatching a path that is not watched does nothing.
    if (found == paths_.end()) return;
    if (--found->second.count == 0) paths_.erase(found);
  }
  Wake();
}

void PortWatcher::Settle() {
  if (!ok_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // A ticket: Run copies requested_ before each pass, so served_ reaching mine means a full pass
  // began after this call; stopping_ also releases the wait.
  const uint64_t mine = ++requested_;
  Wake();
  settled_.wait(lock, [&] { return served_ >= mine || stopping_; });
}

void PortWatcher::Wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing is lost when this write fails.
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void PortWatcher::Run() {
  for (;;) {
    uint64_t serving = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      serving = requested_;
    }
    // Folders are armed before paths are checked: a change before arming is caught by the check,
    // and one after it raises an inotify event and another pass.
    RearmFolders();
    CheckPaths();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      served_ = serving;
    }
    settled_.notify_all();

    pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}, {-1, POLLIN, 0}};
    // With no monitor fds[2] stays -1, which poll skips.
    if (udevMonitor_ != nullptr) fds[2].fd = udev_monitor_get_fd(udevMonitor_);
    // poll has no timeout, so an idle watcher sleeps until woken; an error other than EINTR ends
    // the loop.
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      // Reading resets the eventfd counter so the next poll blocks again.
      [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
    }
    if (fds[1].revents != 0) DrainInotify();
    if (fds[2].revents != 0) DrainUdev();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set again when the loop ends on a poll error, so that Settle callers waiting on served_ are
    // released.
    stopping_ = true;
  }
  settled_.notify_all();
}

void PortWatcher::RearmFolders() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> wanted;
  for (const auto& [path, watched] : paths_) {
    wanted.insert(NearestFolder(path));
    // A link whose target vanishes (a simulator's pseudo-terminal, a by-id link's tty) may stay
    // where it is; the target's folder tells that part.
    const std::string target = LinkTarget(path);
    if (!target.empty()) wanted.insert(NearestFolder(target));
  }
  for (auto it = folders_.begin(); it != folders_.end();) {
    // Watches no path needs any more are removed before new ones are added.
    if (wanted.count(it->first) == 0) {
      inotify_rm_watch(inotifyFd_, it->second);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& folder : wanted) {
    if (folders_.count(folder) != 0) continue;
    const int descriptor = inotify_add_watch(inotifyFd_, folder.c_str(), kFolderEvents);
    // A folder that cannot be watched (gone since NearestFolder looked) is tried again on the next
    // pass.
    if (descriptor >= 0) folders_[folder] = descriptor;
  }
}

void PortWatcher::CheckPaths() {
  std::vector<std::pair<std::string, bool>> changes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [path, watched] : paths_) {
      const bool present = IsPresent(path);
      const LinkId link = LinkIdentity(path);
      // A present link made anew counts as a change, so the callback gets present=true twice in a
      // row for it.
      if (present != watched.present || (present && link != watched.link)) {
        changes.emplace_back(path, present);
      }
      watched.present = present;
      watched.link = link;
    }
  }
  // Called after the lock is released so the callback may call Watch and Unwatch.
  for (const auto& [path, present] : changes) callback_(path, present);
}

void PortWatcher::DrainInotify() {
  alignas(inotify_event) char buffer[4096];
  std::vector<int> dropped;
  for (;;) {
    const ssize_t got = read(inotifyFd_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so the loop ends once the queue is empty.
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_IGNORED) != 0) dropped.push_back(event->wd);
      // Each record is the fixed header followed by len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (!dropped.empty()) {
    // The kernel dropped the watch of a folder that went away; forget it so that the next
    // re-arm watches the folder above it, or the folder again once it is back.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (std::find(dropped.begin(), dropped.end(), it->second) != dropped.end()) {
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void PortWatcher::DrainUdev() {
  while (udev_device* device = udev_monitor_receive_device(udevMonitor_)) udev_device_unref(device);
}
