// Kernel thread ids for the device library's log lines, and which threads are device threads.
#pragma once

#include <cstdint>

// The kernel id of the calling thread.
uint32_t CurrentThreadId();

// Marks the calling thread as a device's update thread, for the rest of its life.
void MarkDeviceThread();
// True on any device's update thread: code there may be inside a client callback, and must not
// wait without limit for another device's thread, whose callback may be waiting for this one.
bool OnSomeDeviceThread();
