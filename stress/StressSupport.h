// Pieces the soak and the load programs share: a pool of simulated controllers, clocks,
// percentiles, and the process's memory and descriptor counts.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define STRESS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRESS_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef STRESS_ADDRESS_SANITIZER
// From the sanitizer's runtime; GCC installs no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace stress {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident memory of this process in MB.
inline double ResidentMegabytes() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Memory the program's live allocations hold, in MB: what a leak makes grow. Unlike the resident
// figure it leaves out what the allocator keeps for later, which under the address sanitizer
// (freed blocks in quarantine, size classes it never hands back, allocation stacks) is large.
inline double HeapInUseMegabytes() {
#ifdef STRESS_ADDRESS_SANITIZER
    return static_cast<double>(__sanitizer_get_current_allocated_bytes()) / 1048576.0;
#else
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
#endif
}

// Open file descriptors of this process.
inline int OpenDescriptors() {
    int count = 0;
    DIR* directory = opendir("/proc/self/fd");
    if (!directory)
        return -1;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(directory);
    return count - 1;  // the directory's own descriptor
}

// The value below which the given fraction of values lies (nearest rank); 0 for none.
template <typename T>
T Percentile(std::vector<T> values, double fraction) {
    if (values.empty())
        return T{};
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(rank, values.size() - 1)];
}

// The kit writes its diagnostic lines to standard output; the programs send those to /dev/null
// and write their own report to the standard output they were started with.
class Report {
  public:
    Report() {
        std::fflush(stdout);
        m_out = fdopen(dup(1), "w");
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        close(null);
    }
    ~Report() { std::fclose(m_out); }
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::vfprintf(m_out, format, args);
        va_end(args);
        std::fputc('\n', m_out);
        std::fflush(m_out);
    }

  private:
    FILE* m_out;
};

}  // namespace stress
