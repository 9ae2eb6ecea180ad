// Why the calling thread's last serial_Connect failed, in words a user can act on. Kept per
// thread, so that connects on other threads never change what a thread reads back.
#pragma once

#include <cstdint>

namespace drovo_serial {

// The open steps whose failure the reason tells apart.
enum class OpenStep { Name, Open, Lock, Exclusive, Settings };

// Forgets the calling thread's reason: a connect is starting.
void ClearOpenFailure();

// Keeps the reason for `error` (an errno value) at `step` of opening `name`.
void RecordOpenFailure(OpenStep step, int error, const char* name);

// Copies the calling thread's reason into text (cut to size - 1 characters, always terminated
// when size > 0; text may be null when size is 0) and returns its errno value, 0 for none.
int CopyOpenFailure(char* text, int32_t size);

}  // namespace drovo_serial
