// Why a device stopped on its own, decided once on its thread before the client is told.
#include <poll.h>

#include "Device.h"
#include "DrovoErrorCodes.h"

namespace {

// Codes of a platform read after which the reader goes on; any other stops the device.
bool ReaderGoesOnAfter(int32_t code) {
    switch (code) {
        case DROVO_OK:
        case DROVO_BAD_PARAMETER:
        case DROVO_INTERNAL_ERROR:
        case DROVO_PARTIAL_READ:
        case DROVO_READ_PENDING:
        case DROVO_NO_READ:
            return true;
        default:
            return false;
    }
}

}  // namespace

void Device::StopAsPortGone() {
    int32_t connected = 1;
    m_bPortVanished = 1;
    if (m_iConnected.compare_exchange_strong(connected, -1))
        Wake();
}

bool Device::PortHungUp() {
    // A USB adapter unplugged answers ENODEV or EIO at once, before any hang-up shows: the
    // platform noted it when the read or write failed.
    if (m_Connection.portGone)
        return true;
    const int fd = m_pPlatform ? m_pPlatform->GetReadableDescriptor(m_Connection) : -1;
    if (fd < 0)
        return false;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 0) < 0)
        return false;
    return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Device::DecideStopReason() {
    // The port is still open here, so a controller that went away shows as a hang-up or as a
    // record the module marked gone. A read that failed for another reason left its code behind; the error handler stops a device
    // only while reads merely wait, so its own stops leave a waiting read.
    int32_t reason;
    const int32_t readError = m_iLastReadFailure;
    if (m_bPortVanished || PortHungUp()) {
        reason = VIBROLINK_STOPPED_PORT_GONE;
    } else if (m_iLastError == DROVO_SEND_FAILED || !ReaderGoesOnAfter(readError)) {
        reason = VIBROLINK_STOPPED_IO_ERROR;
    } else {
        reason = m_iReplyTrials > 0 ? VIBROLINK_STOPPED_REFUSALS : VIBROLINK_STOPPED_SILENT;
    }
    m_StopReason = reason;
}
