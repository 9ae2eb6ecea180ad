/*
 * Keeps a per-user folder of running simulators that were given a link. Each process writes an
 * entry named by its process id, holding the link path and the port path, and removes it on exit.
 * Listing keeps the entries whose process exists and whose link still points at the recorded port,
 * and deletes the entries of dead processes.
 */
#include "SimRegistry.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace drovo_sim {

namespace {

// Without XDG_RUNTIME_DIR, the user id in the /tmp name keeps different users' folders apart.
std::string RegistryFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        return std::string(runtime) + "/tactorkit-sims";
    }
    return "/tmp/tactorkit-sims-" + std::to_string(getuid());
}

std::string EntryPath(const std::string& folder, int pid) {
    return folder + "/" + std::to_string(pid);
}

// A shared /tmp lets anyone make the folder first; an entry is only believed from a folder that
// belongs to this user and that nobody else may write.
bool FolderIsOurs(const std::string& folder) {
    // 022 are the group and other write bits.
    struct stat info{};
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 022) == 0;
}

bool LinkPointsAt(const std::string& link, const std::string& port) {
    char target[4096];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 && std::string(target, static_cast<size_t>(length)) == port;
}

}  // namespace

bool RegisterSim(const std::string& link, const std::string& port) {
    const std::string folder = RegistryFolder();
    // An existing folder is accepted here and vetted next.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    if (!FolderIsOurs(folder)) {
        return false;
    }
    // Written under a temporary name and renamed, so a reader never sees half an entry.
    const std::string entry = EntryPath(folder, getpid());
    const std::string temporary = entry + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << link << '\n' << port << '\n';
        if (!out.flush()) {
            unlink(temporary.c_str());
            return false;
        }
    }
    return rename(temporary.c_str(), entry.c_str()) == 0;
}

void UnregisterSim() {
    unlink(EntryPath(RegistryFolder(), getpid()).c_str());
}

std::vector<RegisteredSim> ListRegisteredSims() {
    std::vector<RegisteredSim> found;
    const std::string folder = RegistryFolder();
    if (!FolderIsOurs(folder)) {
        return found;
    }
    DIR* directory = opendir(folder.c_str());
    if (!directory) {
        return found;
    }
    while (dirent* item = readdir(directory)) {
        char* end = nullptr;
        // Skips ".", ".." and any ".tmp" file still being written, since only an all-digit name
        // parses fully.
        long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || *end) {
            continue;
        }
        RegisteredSim sim;
        sim.pid = static_cast<int>(pid);
        std::ifstream in(EntryPath(folder, sim.pid));
        std::getline(in, sim.link);
        std::getline(in, sim.port);
        // EPERM means the process exists but belongs to someone else; signal 0 only checks that it
        // exists.
        const bool alive = kill(sim.pid, 0) == 0 || errno == EPERM;
        // A live entry whose link was re-pointed is hidden but kept, and only entries of dead
        // processes are deleted.
        if (alive && !sim.link.empty() && LinkPointsAt(sim.link, sim.port)) {
            found.push_back(sim);
        } else if (!alive) {
            unlink(EntryPath(folder, sim.pid).c_str());
        }
    }
    closedir(directory);
    // readdir gives no set order, so entries are sorted by process id.
    std::sort(found.begin(), found.end(),
              [](const RegisteredSim& a, const RegisteredSim& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace drovo_sim
