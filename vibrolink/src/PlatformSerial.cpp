/*
 * Adapts the serial module to the platform seam: each operation calls the matching serial_
 * function with the connection's handle and records. Read and Init turn a negative result into the
 * module's per-thread error code. Discovery asks the module for candidate ports and keeps only
 * those on which a temporary Device connects, so each candidate costs a full connect and close. An
 * installed test observer sees each probe's id and port before that probe starts.
 */
#include "PlatformSerial.h"

#include <atomic>
#include <memory>

#include "ConnectFailure.h"
#include "DebugPrint.h"
#include "Device.h"
#include "DrovoSerial.h"

namespace {

// Loaded once per probe on the discovering thread; nullptr means no observer.
std::atomic<SerialProbeObserver> g_probeObserver{nullptr};

// Connects a temporary device to name and closes it again. True when the port answered.
bool ProbePort(const std::string& name, int32_t deviceId, const CancelFlag* cancel) {
    if (SerialProbeObserver observer = g_probeObserver.load())
        observer(deviceId, name.c_str());
    Device* probe = new Device();
    probe->SetId(deviceId);
    bool answered = probe->Connect(name.c_str(), PLATFORM_TYPE_SERIAL, nullptr, cancel) == 0;
    // Destroy stops the update thread and waits for it; it closes the port on its way out.
    Device::Destroy(probe);
    return answered;
}

}  // namespace

void SetSerialProbeObserverForTesting(SerialProbeObserver observer) {
    g_probeObserver = observer;
}

namespace {

// The serial module answers a negative result and keeps the reason per thread.
int32_t CodeOf(int32_t result) {
    // Any result of 0 or more becomes 0, so a Read that brought bytes still answers plain success.
    return result < 0 ? serial_GetLastDrovoError() : 0;
}

}  // namespace

int32_t PlatformSerial::Init() {
    return CodeOf(serial_Init());
}

int32_t PlatformSerial::Discover(std::vector<std::string>& names, const CancelFlag* cancel,
                                 int32_t limit) {
    names.clear();
    auto candidates = std::make_unique<DrovoSerialPortList>();
    int32_t offered = serial_Discover(candidates.get());
    // Zero or a negative from the module is passed on unchanged, with names left empty.
    if (offered <= 0)
        return offered;
    for (int32_t i = 0; i < candidates->count; ++i) {
        // Cancelling answers -1 and discards names already found, unlike reaching the limit.
        if (cancel && *cancel)
            return -1;
        const std::string name = candidates->names[i];
        // ~i gives each probe its own negative id: index 0 becomes -1, index 1 becomes -2.
        if (!ProbePort(name, ~i, cancel))
            continue;
        names.push_back(name);
        if (limit > 0 && static_cast<int32_t>(names.size()) >= limit)
            return static_cast<int32_t>(names.size());
    }
    return static_cast<int32_t>(names.size());
}

int32_t PlatformSerial::Connect(DeviceConnection& connection) {
    DrovoSerialHandle handle = serial_Connect(connection.portName);
    DebugPrint("[TI:D] Break from Serial %i %s\n",
               static_cast<int32_t>(reinterpret_cast<intptr_t>(handle)), connection.portName);
    if (handle) {
        connection.handle = handle;
        return 0;
    }
    const int32_t code = serial_GetLastDrovoError();
    KeepSerialConnectFailure();
    DebugPrint("[TI:D] ERROR %s %s %i\n", "PlatformSerial::Connect", "PlatformSerial", 110);
    return code;
}

int32_t PlatformSerial::Close(DeviceConnection& connection) {
    return serial_Close(connection.handle, &connection.readRecord, &connection.writeRecord);
}

int32_t PlatformSerial::Read(DeviceConnection& connection, int32_t bytesWanted, uint8_t* buffer,
                             int32_t* bytesRead, int32_t mode) {
    const int result = serial_Read(connection.handle, &connection.readRecord, bytesWanted, buffer,
                                   bytesRead, mode);
    // Checked straight after the failing call, on the same thread, because the module keeps its
    // reason per thread.
    if (result < 0 && serial_LastErrorMeansPortGone())
        connection.portGone = true;
    return CodeOf(result);
}

int32_t PlatformSerial::GetReadableDescriptor(DeviceConnection& connection) {
    return connection.handle ? serial_GetReadableDescriptor(connection.handle) : -1;
}

int32_t PlatformSerial::Write(DeviceConnection& connection, const uint8_t* bytes, int32_t count) {
    // A device that starts closing ends a write stalled on a controller that stopped reading.
    connection.writeRecord.cancel = connection.stopEvent + 1;
    const int result = serial_Write(connection.handle, &connection.writeRecord, bytes, count);
    if (result < 0 && serial_LastErrorMeansPortGone())
        connection.portGone = true;
    // The raw result is returned rather than CodeOf's, so success keeps its non-negative value.
    return result;
}
