#include "LogLine.h"

#include <cstdarg>
#include <cstdio>

#include "DrovoLogWrite.h"

void LogLine(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    drovo::LogPrintf(drovo::kLogHapsetManager, "%s\n", line);
}
