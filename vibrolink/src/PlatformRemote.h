// The remote platform (type 3): a device that another program, the tactord daemon, owns. The
// kit's own device runs here as for a local port: its packets go to the daemon as raw writes
// (the daemon's WriteToBoard) and the controller's replies come back as the daemon's reply
// events, which reads hand to the device's reader byte for byte. So framing, flow control,
// statistics, timeouts and callbacks are the kit's own; only the wire is longer.
//
// Port names are tactord://HOST:PORT/NAME. Connect opens a link, claims NAME shared and
// subscribes to its replies and state; Close releases the claim and ends the link.
#pragma once

#include "PlatformInterface.h"

class PlatformRemote : public PlatformInterface {
  public:
    int32_t Init() override { return 0; }
    // Lists the devices of the daemon at TACTORD_ADDRESS (HOST:PORT) as port names; none when
    // the variable is not set. Blocks for one exchange with the daemon.
    int32_t Discover(std::vector<std::string>& names, const CancelFlag* cancel,
                     int32_t limit) override;
    // Blocks for the link's opening exchange (at most a few seconds).
    int32_t Connect(DeviceConnection& connection) override;
    int32_t Close(DeviceConnection& connection) override;
    int32_t Read(DeviceConnection& connection, int32_t bytesWanted, uint8_t* buffer,
                 int32_t* bytesRead, int32_t mode) override;
    // Blocks until the daemon answered the write (or the device starts closing).
    int32_t Write(DeviceConnection& connection, const uint8_t* bytes, int32_t count) override;
    int32_t GetReadableDescriptor(DeviceConnection& connection) override;
};

// The name prefix that Connect takes for the remote platform whatever type it is given.
bool IsRemotePortName(const char* portName);
