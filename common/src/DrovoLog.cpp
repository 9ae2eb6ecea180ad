// The kit's one output path. The destination is read under a reader-writer lock for the whole
// delivery of a line, so a setter that takes it for writing knows that no line is on its way to
// the previous destination when it returns: a client may free the old handler's data at once.
//
// A handler may call into the kit, and the lines those calls write come back on the same
// thread while it still holds the lock for reading; t_delivering lets them through without
// taking it again (a reader-writer lock must not be taken twice by one reader), and makes the
// setters refuse, since waiting for writing there would wait for the thread itself.
#include "DrovoLog.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "DrovoErrorCodes.h"
#include "DrovoLogWrite.h"

namespace {

// The client's choice; DROVO_LOG_STDOUT etc., or kToHandler.
constexpr int32_t kToHandler = 100;

// Statically initialised, so lines written by other libraries' static destructors still find
// it; it is never destroyed. A waiting setter goes before new readers: with readers first, a
// device writing lines without pause would keep a setter out for ever.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
std::atomic<int32_t> g_destination{DROVO_LOG_STDOUT};  // written under g_lock held for writing
DrovoLogHandler g_handler = nullptr;                   // guarded by g_lock
void* g_userData = nullptr;                            // guarded by g_lock
std::atomic<void (*)(int32_t)> g_failureReporter{nullptr};

thread_local int t_delivering = 0;  // depth of deliveries on this thread
thread_local int32_t t_device = -1;

int Deliver(const char* library, const char* text, size_t length) {
    switch (g_destination.load(std::memory_order_relaxed)) {
        case DROVO_LOG_STDOUT:
            return std::fwrite(text, 1, length, stdout) == length ? static_cast<int>(length) : -1;
        case DROVO_LOG_STDERR:
            return std::fwrite(text, 1, length, stderr) == length ? static_cast<int>(length) : -1;
        case kToHandler: {
            size_t shown = (length > 0 && text[length - 1] == '\n') ? length - 1 : length;
            std::string line(text, shown);
            g_handler(line.c_str(), library, t_device, g_userData);
            return static_cast<int>(length);
        }
        default:
            return 0;
    }
}

class Delivering {
  public:
    Delivering() {
        if (t_delivering++ == 0)
            pthread_rwlock_rdlock(&g_lock);
    }
    ~Delivering() {
        if (--t_delivering == 0)
            pthread_rwlock_unlock(&g_lock);
    }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;
};

int32_t Refuse(int32_t code) {
    if (auto reporter = g_failureReporter.load())
        reporter(code);
    return -1;
}

int32_t Configure(int32_t destination, DrovoLogHandler handler, void* userData) {
    if (t_delivering > 0)
        return Refuse(DROVO_BAD_PARAMETER);
    pthread_rwlock_wrlock(&g_lock);
    g_destination.store(destination);
    g_handler = handler;
    g_userData = userData;
    pthread_rwlock_unlock(&g_lock);
    return 0;
}

}  // namespace

namespace drovo {

void LogWrite(const char* library, const char* text, size_t length) {
    if (LogSilent())
        return;
    Delivering delivering;
    Deliver(library, text, length);
}

int LogVPrintf(const char* library, const char* format, va_list args) {
    if (LogSilent())
        return 0;
    char small[1024];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    std::string large;
    const char* text = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        large.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&large[0], large.size(), format, again);
        text = large.c_str();
    }
    va_end(again);
    Delivering delivering;
    return Deliver(library, text, static_cast<size_t>(n));
}

int LogPrintf(const char* library, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = LogVPrintf(library, format, args);
    va_end(args);
    return n;
}

bool LogSilent() {
    return g_destination.load(std::memory_order_relaxed) == DROVO_LOG_SILENT;
}

int32_t CurrentLogDevice() {
    return t_device;
}

LogDeviceScope::LogDeviceScope(int32_t deviceId) : m_previous(t_device) {
    t_device = deviceId;
}

LogDeviceScope::~LogDeviceScope() {
    t_device = m_previous;
}

void SetLogFailureReporter(void (*reporter)(int32_t code)) {
    g_failureReporter.store(reporter);
}

}  // namespace drovo

extern "C" {

int32_t SetDrovoLogOutput(int32_t destination) {
    if (destination != DROVO_LOG_STDOUT && destination != DROVO_LOG_STDERR &&
        destination != DROVO_LOG_SILENT)
        return Refuse(DROVO_BAD_PARAMETER);
    return Configure(destination, nullptr, nullptr);
}

int32_t SetDrovoLogHandler(DrovoLogHandler handler, void* userData) {
    if (!handler)
        return Configure(DROVO_LOG_STDOUT, nullptr, nullptr);
    return Configure(kToHandler, handler, userData);
}

}  // extern "C"
