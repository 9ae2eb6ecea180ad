// The writing side of the kit's output path, for the kit's own libraries (clients configure it
// through DrovoLog.h). Every diagnostic line of every library goes through LogWrite or
// LogPrintf, which honour the destination the client chose.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "DrovoCommonExport.h"

namespace drovo {

// The library names a client's handler receives.
constexpr const char* kLogVibrolink = "Vibrolink";
constexpr const char* kLogHapsetManager = "HapsetManager";
constexpr const char* kLogCommon = "drovo_common";
constexpr const char* kLogSerial = "drovo_serial";
constexpr const char* kLogWinUsb = "drovo_winusb";

// Writes length bytes of text as one line of library, exactly as given, to the chosen
// destination. By default that is standard output through the C library's stream, as printf
// would write them (same buffer, same buffering). A handler gets the text without one final
// newline, with the current log device of the calling thread. Never blocks on a lock other than
// a client changing the destination.
DROVO_COMMON_API void LogWrite(const char* library, const char* text, size_t length);

// printf-style LogWrite. Returns what printf would return for the same text by default, the
// formatted length for standard error and a handler, and 0 when silent (nothing is formatted).
DROVO_COMMON_API int LogPrintf(const char* library, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
DROVO_COMMON_API int LogVPrintf(const char* library, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// "[HH:MM:SS.uuuuuu]\tmessage", the time-stamped line of utl::Timer::printfTime, written as
// library's line; the message is cut to 5119 characters.
DROVO_COMMON_API int LogPrintfTime(const char* library, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
DROVO_COMMON_API int LogVPrintfTime(const char* library, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// True when lines are dropped, so callers can skip costly formatting.
DROVO_COMMON_API bool LogSilent();

// The device the calling thread's lines concern (-1: none).
DROVO_COMMON_API int32_t CurrentLogDevice();

// Makes deviceId the calling thread's log device while it lives; the previous one comes back at
// its end. A device's worker thread holds one for its whole life; an exported call that acts on
// one device holds one while it does.
class DROVO_COMMON_API LogDeviceScope {
  public:
    explicit LogDeviceScope(int32_t deviceId);
    ~LogDeviceScope();
    LogDeviceScope(const LogDeviceScope&) = delete;
    LogDeviceScope& operator=(const LogDeviceScope&) = delete;

  private:
    int32_t m_previous;
};

// The setters of DrovoLog.h answer a refused call with -1 and hand the code to reporter, which
// the device library sets at load (to its last error) and clears at unload. nullptr: none.
DROVO_COMMON_API void SetLogFailureReporter(void (*reporter)(int32_t code));

}  // namespace drovo
