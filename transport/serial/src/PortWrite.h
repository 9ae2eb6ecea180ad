// Writing a whole buffer to a non-blocking port.
#pragma once

#include <cstdint>

namespace drovo_serial {

// Arguments are already checked. A readable `cancelFd` (-1 for none) ends a wait for the port
// at once. Returns count, or -1 with the module's last error set (and marked as the port gone
// when it went away).
int WriteAll(int fd, int cancelFd, const uint8_t* bytes, int32_t count);

}  // namespace drovo_serial
