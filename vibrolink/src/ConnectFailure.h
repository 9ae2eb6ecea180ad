// Why the calling thread's last Connect could not open its port, as GetLastConnectFailure
// answers it. Kept per thread, like the serial module's own record it copies.
#pragma once

// Forgets the calling thread's reason: a Connect is starting.
void ClearConnectFailure();

// Keeps a reason found before any port was tried, such as a missing name.
void KeepConnectFailure(int error, const char* reason);

// Keeps the serial module's reason for the open that just failed on this thread.
void KeepSerialConnectFailure();

// For a Connect that failed after its port opened, which no system error explains: the device
// stopped during the opening exchange. Keeps nothing when a reason is already kept.
void KeepStoppedDuringConnect(const char* portName);
