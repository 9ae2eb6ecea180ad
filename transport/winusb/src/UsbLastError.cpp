#include "UsbLastError.h"

namespace drovo_winusb {
namespace {

// Per thread: each device reads on its own thread and must see only its own failures.
thread_local int t_lastError = 0;

}  // namespace

void SetLastError(int code) {
    t_lastError = code;
}
int LastError() {
    return t_lastError;
}

int Fail(int code) {
    SetLastError(code);
    return -1;
}

}  // namespace drovo_winusb
