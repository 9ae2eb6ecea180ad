// The device library's side of the Hapset manager: the packet hook every connected device
// carries.
#pragma once

#include <cstdint>

// Hands one reply of device id to the Hapset manager (no packet and length -1 when the device
// stopped on its own). Runs on the device's thread.
void ForwardPacketToHapsetManager(int32_t id, const uint8_t* packet, int32_t length);

// Registers device id with the Hapset manager when the ID is given to a new device. A
// controller still filed under the ID belonged to an earlier device that was swept without
// telling the manager (a planning device); it goes first, so the registry cannot fill up with
// stale entries and the new device is never planned against the old layout. Answers
// TM_AddController's result.
int32_t RegisterController(int32_t id);
