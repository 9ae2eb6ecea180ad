#include "PlatformWinUSB.h"

#include "DebugPrint.h"
#include "Device.h"
#include "DrovoErrorCodes.h"
#include "WinUsbModule.h"

int32_t PlatformWinUSB::Init() {
    return 0;
}

namespace {

// The module's reason for its last failure on this thread; without the module, an internal error.
int32_t LastModuleError() {
    const WinUsbModule* module = GetWinUsbModule();
    return module ? module->GetLastDrovoError() : DROVO_INTERNAL_ERROR;
}

}  // namespace

int32_t PlatformWinUSB::Discover(std::vector<std::string>& names, const CancelFlag*, int32_t) {
    names.clear();
    drovo::LogPrintfTime(drovo::kLogVibrolink, "[PlatformWinUSB] DISCOVER ROUTINE NOT WRITTEN!\n");
    return -1;
}

int32_t PlatformWinUSB::Connect(DeviceConnection& connection) {
    const WinUsbModule* module = GetWinUsbModule();
    void* handle = module ? module->Connect(connection.portName) : nullptr;
    if (handle) {
        connection.handle = handle;
        return 0;
    }
    const int32_t code = LastModuleError();
    DebugPrint("[TI:D] ERROR %s %s %i\n", "PlatformWinUSB::Connect", "PlatformWinUSB", 52);
    DebugPrint("[TI:D] ERROR Handle Set %i\n", 0);
    return code;
}

// Without the module there is no connection to close, read or write: a device reaches these
// only after a successful Connect, which loaded it.
int32_t PlatformWinUSB::Close(DeviceConnection& connection) {
    const WinUsbModule* module = GetWinUsbModule();
    return module ? module->Close(connection.handle, &connection.readRecord) : -1;
}

int32_t PlatformWinUSB::Read(DeviceConnection& connection, int32_t bytesWanted, uint8_t* buffer,
                             int32_t* bytesRead, int32_t mode) {
    const WinUsbModule* module = GetWinUsbModule();
    if (!module)
        return DROVO_INTERNAL_ERROR;
    const int32_t result = module->Read(connection.handle, &connection.readRecord, bytesWanted,
                                        buffer, bytesRead, mode);
    return result < 0 ? LastModuleError() : 0;
}

int32_t PlatformWinUSB::Write(DeviceConnection& connection, const uint8_t* bytes, int32_t count) {
    const WinUsbModule* module = GetWinUsbModule();
    return module ? module->Write(connection.handle, bytes, count) : -1;
}
