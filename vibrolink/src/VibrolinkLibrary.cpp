/*
 * Keeps the one library object of the process and routes every error code into the process-wide
 * last error and the calling thread's own. The helpers copy in the manager's or the Hapset
 * manager's last error after a call fails there.
 */
#include "VibrolinkLibrary.h"

#include "DebugPrint.h"

namespace {

VibrolinkLibrary g_library;
thread_local int32_t t_lastError = 0;

void ReportLogFailure(int32_t code) {
    SetLastError(code);
}

}  // namespace

VibrolinkLibrary::VibrolinkLibrary() {
    drovo::SetLogFailureReporter(ReportLogFailure);
    manager.SetAfterReconnect(ResumeAfterReconnect);
}

VibrolinkLibrary::~VibrolinkLibrary() {
    drovo::SetLogFailureReporter(nullptr);
    manager.Unload();
    TM_ReleaseHapsetManagerState(&hapsetState);
}

VibrolinkLibrary& Library() {
    return g_library;
}

void SetLastError(int32_t code, int32_t threadCode) {
    Library().lastError.store(code);
    t_lastError = threadCode;
}

int32_t ThreadLastError() {
    return t_lastError;
}

void TakeManagerError() {
    int32_t code = Manager().GetLastDMError();
    int32_t own = DeviceManager::TakeThreadDMError();
    if (code != 0)
        DebugPrint("[TI:DM] GetLastDMError non-zero: %d\n", code);
    // With no thread code of its own, the thread's error falls back to the manager's shared one.
    SetLastError(code, own != 0 ? own : code);
}

void TakeHapsetError() {
    SetLastError(TM_GetLastTMError(HapsetState()));
}
