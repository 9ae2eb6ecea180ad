// Pieces every fuzz target shares: a check that stops the run with a message, and silencing of
// the kit's diagnostic lines, which would otherwise cost more than the code under test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "DrovoLog.h"

// Stops the run when cond is false; libFuzzer then saves the input that led here.
#define FUZZ_CHECK(cond, what)                                                        \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__,   \
                         __LINE__);                                                   \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

// Silences the kit's one output path (so no line is even formatted) and points standard output
// at /dev/null; libFuzzer reports on standard error.
inline void SilenceStandardOutput() {
    SetDrovoLogOutput(DROVO_LOG_SILENT);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        std::fflush(stdout);
        dup2(null, 1);
        close(null);
    }
}
