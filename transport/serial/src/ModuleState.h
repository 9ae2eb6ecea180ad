// The module's state: the calling thread's last-error code, and the process-wide read time-out
// and folder that discovery searches.
#pragma once

#include <cstdint>
#include <string>

namespace drovo_serial {

void SetLastError(int code);
int LastError();
// Whether the calling thread's last failed read or write failed because the port went away.
// Set with the failure's code; every other code clears it.
void SetLastErrorPortGone(int code);
bool LastErrorPortGone();

// Nanoseconds without a new byte after which a pending read ends; 0 (the default) for never.
int64_t ReadTimeoutNs();
// Test hook: changes the read time-out; 0 or less restores the default.
void SetReadTimeoutNs(int64_t timeout);

// The folder under which discovery looks for "dev" and "sys/class/tty"; "" for "/".
std::string DiscoveryRoot();
void SetDiscoveryRoot(const char* root);

// Monotonic clock in nanoseconds; never 0.
int64_t NowNs();

}  // namespace drovo_serial
