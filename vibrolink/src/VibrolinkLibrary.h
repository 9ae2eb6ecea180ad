// The library-wide state behind the exported functions: one instance per process, alive from
// load to unload.
#pragma once

#include <atomic>
#include <cstdint>

#include "DeviceManager.h"
#include "HapsetManager.h"
#include "PlatformInterface.h"

struct VibrolinkLibrary {
    // Makes refusals of the output-path setters (DrovoLog.h) land in the last error.
    VibrolinkLibrary();
    // Closes every device before the Hapset manager state goes, since device threads hand
    // their replies to it until they have stopped.
    ~VibrolinkLibrary();
    VibrolinkLibrary(const VibrolinkLibrary&) = delete;
    VibrolinkLibrary& operator=(const VibrolinkLibrary&) = delete;

    std::atomic<int32_t> lastError{0};     // what GetLastDrovoError answers
    std::atomic<uint32_t> timeFactor{10};  // of every Action the command functions make
    CancelFlag discoveryCancel{0};         // cleared by InitializeTI, raised by ShutdownTI
    HapsetManagerState hapsetState{};      // passed to every TM_ call
    DeviceManager manager;
};

VibrolinkLibrary& Library();

inline DeviceManager& Manager() {
    return Library().manager;
}
inline HapsetManagerState* HapsetState() {
    return &Library().hapsetState;
}
// Every code a call leaves for its caller passes here: the process-wide last error and the
// calling thread's own. Only client calls reach it (device threads keep their codes in their
// device until UpdateTI reports them), so the thread is always the caller's. threadCode differs
// from code only where the process-wide source may already hold another thread's code.
void SetLastError(int32_t code, int32_t threadCode);
inline void SetLastError(int32_t code) {
    SetLastError(code, code);
}
// What GetThreadLastDrovoError answers.
int32_t ThreadLastError();

// Registers a device that came back under its ID with the Hapset manager and asks for its
// segment list, as Connect does after a first connect. Runs on the reconnect thread.
void ResumeAfterReconnect(int32_t id);

// Logs the manager's error when it is set and makes it the last error (0 included).
void TakeManagerError();
// Makes the Hapset manager's last error the library's last error.
void TakeHapsetError();
