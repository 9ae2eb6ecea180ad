/*
 * Formats diagnostic lines and writes each one to the kit's log; DetailLine writes only while a
 * process-wide flag is on.
 */
#include "LogLine.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "DrovoLogWrite.h"

namespace {

// Relaxed ordering is enough, since the flag orders no other data between threads.
std::atomic<bool> g_detailLines{false};

void writeLine(const char* format, va_list args) {
    // vsnprintf cuts longer output to 1023 characters.
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    drovo::LogPrintf(drovo::kLogHapsetManager, "%s\n", line);
}

}  // namespace

void LogLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

void DetailLine(const char* format, ...) {
    if (!g_detailLines.load(std::memory_order_relaxed)) {
        return;
    }
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

void SetDetailLines(bool on) {
    g_detailLines.store(on, std::memory_order_relaxed);
}
