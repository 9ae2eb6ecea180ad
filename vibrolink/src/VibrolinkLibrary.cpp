#include "VibrolinkLibrary.h"

#include "DebugPrint.h"

namespace {

VibrolinkLibrary g_library;

void ReportLogFailure(int32_t code) {
    SetLastError(code);
}

}  // namespace

VibrolinkLibrary::VibrolinkLibrary() {
    drovo::SetLogFailureReporter(ReportLogFailure);
}

VibrolinkLibrary::~VibrolinkLibrary() {
    drovo::SetLogFailureReporter(nullptr);
    manager.Unload();
    TM_ReleaseHapsetManagerState(&hapsetState);
}

VibrolinkLibrary& Library() {
    return g_library;
}

void TakeManagerError() {
    int32_t code = Manager().GetLastDMError();
    if (code != 0)
        DebugPrint("[TI:DM] GetLastDMError non-zero: %d\n", code);
    SetLastError(code);
}

void TakeHapsetError() {
    SetLastError(TM_GetLastTMError(HapsetState()));
}
