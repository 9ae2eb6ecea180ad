#include "ThreadId.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local uint32_t t_threadId = 0;
thread_local bool t_deviceThread = false;

}  // namespace

uint32_t CurrentThreadId() {
    // Asked on every WriteToBoard; the kernel's answer never changes for a thread.
    if (t_threadId == 0)
        t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_threadId;
}

void MarkDeviceThread() {
    t_deviceThread = true;
}

bool OnSomeDeviceThread() {
    return t_deviceThread;
}
