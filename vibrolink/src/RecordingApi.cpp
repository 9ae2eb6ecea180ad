// The exported recording functions: a device's traffic and state changes to a JSON lines file.
#include <string>

#include "Device.h"
#include "DrovoErrorCodes.h"
#include "Recorder.h"
#include "Vibrolink.h"
#include "VibrolinkLibrary.h"

namespace {

// Records code through SetLastError and answers -1, so each refusal below takes one return.
int32_t Refuse(int32_t code) {
    SetLastError(code);
    return -1;
}

}  // namespace

extern "C" {

VIBROLINK_API int32_t StartRecording(int32_t deviceId, const char* path) {
    if (!Manager().IsInitialized())
        return Refuse(DROVO_NOT_INITIALISED);
    if (!path || !*path)
        return Refuse(DROVO_BAD_PARAMETER);
    std::string portName;
    // The port name is copied while the manager holds the device; when the ID names no device, the
    // manager's own error is passed on through TakeManagerError instead of a parameter error.
    if (!Manager().WithDevice(deviceId,
                              [&portName](Device& device) { device.CopyPortName(portName); })) {
        TakeManagerError();
        return -1;
    }
    Recorder* recorder = RecorderOf(deviceId);
    // RecorderOf gives nullptr for an ID outside 0 to 64; that and a Start that fails (the file
    // does not open, or a recording already runs) are both answered as a bad parameter.
    if (!recorder || !recorder->Start(deviceId, path, portName))
        return Refuse(DROVO_BAD_PARAMETER);
    return 0;
}

VIBROLINK_API int32_t StopRecording(int32_t deviceId) {
    if (!Manager().IsInitialized())
        return Refuse(DROVO_NOT_INITIALISED);
    Recorder* recorder = RecorderOf(deviceId);
    if (!recorder || !recorder->Stop())
        return Refuse(DROVO_BAD_PARAMETER);
    return 0;
}

// Unlike the two calls above, this one does not ask whether the manager is initialised; each
// recorder lives for the process, so its count can be read after a Stop.
VIBROLINK_API int32_t GetRecordingDropped(int32_t deviceId, uint64_t* dropped) {
    Recorder* recorder = RecorderOf(deviceId);
    if (!recorder || !dropped)
        return Refuse(DROVO_BAD_PARAMETER);
    *dropped = recorder->Dropped();
    return 0;
}

}  // extern "C"
