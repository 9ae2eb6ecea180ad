#include "Device.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "ActionRecord.h"
#include "DebugPrint.h"
#include "DeviceTestHooks.h"
#include "DrovoErrorCodes.h"
#include "PlatformRemote.h"
#include "RegistryKeys.h"
#include "ThreadId.h"

namespace {

std::atomic<bool> g_failNextThreadStart{false};

// Bluetooth port names of the form \\.\COM12 are looked up without their device prefix.
constexpr size_t kDevicePrefixLength = 4;
constexpr size_t kPrefixedNameLimit = 508;
constexpr uint32_t kConnectTimeFactor = 10;

}  // namespace

void FailNextDeviceThreadStartForTesting() {
    g_failNextThreadStart = true;
}

Device::Device() {
    m_WaitTimer.ChangeDelay(1);
    m_Connection.stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_WakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Device::~Device() {
    for (int32_t i = 0; i < m_iActionCount; ++i)
        ReleaseAction(m_pActions[i]);
    ReleasePortName();
    if (m_Connection.stopEvent >= 0)
        close(m_Connection.stopEvent);
    if (m_WakeEvent >= 0)
        close(m_WakeEvent);
}

void Device::SignalStop() {
    // Without m_WriteLock: the write holding it is what this wakes. A write that saw the flag
    // still clear sees the event, which stays readable.
    if (m_bStopping.exchange(1))
        return;
    if (m_Connection.stopEvent >= 0) {
        const uint64_t one = 1;
        ssize_t written;
        do {
            written = write(m_Connection.stopEvent, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
    }
}

void Device::Destroy(Device* device) {
    if (device && device->Close()) {
        device->WaitUnreferenced();
        delete device;
    }
}

void Device::DestroyInto(Device* device, DeviceStats& successor) {
    if (device && device->Close()) {
        successor.Carry(device->m_Stats);
        device->WaitUnreferenced();
        delete device;
    }
}

void Device::Acquire() {
    m_iRefs.fetch_add(1);
}

void Device::Release() {
    if (m_iRefs.fetch_sub(1) == 1) {
        // Under m_RefLock, so a closer between its test and its wait cannot miss this.
        std::lock_guard<std::mutex> hold(m_RefLock);
        m_Unreferenced.notify_all();
    }
}

void Device::WaitUnreferenced() {
    std::unique_lock<std::mutex> hold(m_RefLock);
    m_Unreferenced.wait(hold, [this] { return m_iRefs.load() == 0; });
}

void Device::RequestStop() {
    m_bKeepRunning = 0;
    SignalStop();
    Wake();
}

void Device::SetId(int32_t id) {
    m_ID = id;
    m_iGivenId = id;
}

bool Device::IsDecidingStop() const {
    return m_iConnected.load() <= 0 && m_bThreadRunning.load() && m_StopReason.load() == 0;
}

void Device::ForgetError(int32_t code) {
    m_iLastError.compare_exchange_strong(code, 0);
}

bool Device::CopyPortName(std::string& out) const {
    // The thread releases the name when it disconnects, under m_Lock.
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_pPortName)
        return false;
    out += m_pPortName;
    return true;
}

bool Device::OnOwnThread() const {
    return m_iThreadId.load() == CurrentThreadId();
}

bool Device::Close() {
    RequestStop();
    if (!m_hThread.joinable())
        return true;
    if (m_hThread.get_id() == std::this_thread::get_id()) {
        // Called from one of our own callbacks: the thread cannot wait for itself, so it
        // releases the device once it has left its loop.
        m_hThread.detach();
        m_bReleaseWhenThreadEnds = 1;
        return false;
    }
    if (m_bThreadRunning) {
        DebugPrint("[TI:D] Close() Waiting for thread: 0x%x (From thread: 0x%x)\n",
                   m_iThreadId.load(), CurrentThreadId());
    }
    m_hThread.join();
    return true;
}

int32_t Device::FailConnect(int32_t line, int32_t code) {
    DebugPrint("[TI:D] ERROR %s %s %i\n", "Device::Connect", "Device", line);
    m_iLastError = code;
    return code;
}

void Device::ReleasePortName() {
    delete[] m_pPortName;
    m_pPortName = nullptr;
    m_Connection.portName = nullptr;
}

const char* Device::PortNameForLog() const {
    return m_pPortName ? m_pPortName : "(null)";
}

int32_t Device::Connect(const char* portName, int32_t platformType, ResponseCallback callback,
                        const CancelFlag* cancel) {
    if (!cancel)
        return FailConnect(155, DROVO_BAD_PARAMETER);
    if (!portName)
        return FailConnect(160, DROVO_BAD_PARAMETER);
    size_t nameLength = strnlen(portName, kMaxPortNameLength + 1);
    if (nameLength > kMaxPortNameLength)
        return FailConnect(166, DROVO_BAD_PARAMETER);

    // A daemon's device is named by its address, so the name alone chooses the platform.
    if (IsRemotePortName(portName))
        platformType = PLATFORM_TYPE_DAEMON;
    m_iPlatformType = platformType;
    m_pPlatform = GetPlatformInterface(platformType);
    if (!m_pPlatform) {
        DebugPrint("[TI:D] Failed to get platform interface!\n");
        return FailConnect(179, DROVO_BAD_PARAMETER);
    }
    m_pPortName = new char[nameLength + 1];
    std::memcpy(m_pPortName, portName, nameLength + 1);
    m_Connection.portName = m_pPortName;

    if (m_pPlatform->Connect(m_Connection) != 0) {
        // The platform's reason goes to the connect-failure report; the device's own is that
        // the connect failed.
        const int32_t failure = FailConnect(189, DROVO_CONNECT_FAILED);
        DebugPrint("[TI:D] Connect Error: %d.\n", -1);
        ReleasePortName();
        return failure;
    }
    if (callback)
        m_pResponseCallback = callback;
    if (const int32_t failure = StartThread())
        return failure;
    return AwaitFirstExchange(*cancel);
}

int32_t Device::StartThread() {
    m_iConnected = 1;
    m_bKeepRunning = 1;
    m_bHoldThread = 1;
    try {
        if (g_failNextThreadStart.exchange(false))
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        m_hThread = std::thread(&Device::UpdateThread, this);
    } catch (const std::system_error&) {
        DebugPrint("[TI:D] Error Creating Thread\n");
        const int32_t failure = FailConnect(213, DROVO_THREAD_START_FAILED);
        m_iConnected = -1;
        // No thread will ever run Disconnect, so the port opened above is closed here rather
        // than left open until the process ends.
        m_pPlatform->Close(m_Connection);
        m_bPortClosed = true;
        ResetConnectionFields();
        ReleasePortName();
        return failure;
    }
    return 0;
}

int32_t Device::AwaitFirstExchange(const CancelFlag& cancel) {
    uint8_t closeOnNak = m_bCloseOnNak;
    m_bCloseOnNak = 1;
    RequestFirmwareVersion();
    WaitIfBluetoothPort(1000);
    m_bHoldThread = 0;

    while (m_iPacketsSent == 0 && m_iConnected > 0) {
        if (cancel)
            return FailConnect(243, DROVO_CONNECT_FAILED);
        m_WaitTimer.Sleep();
    }
    if (cancel)
        return FailConnect(256, DROVO_CONNECT_FAILED);
    while (m_iReadStarted != 1 && m_iConnected == 1) {
        m_WaitTimer.Sleep();
        if (cancel)
            return FailConnect(256, DROVO_CONNECT_FAILED);
    }
    m_bCloseOnNak = closeOnNak;
    if (m_iConnected != 1) {
        DebugPrint("[TI:D] connect is returning -1 m_iConnected !=1\n");
        EndFirmwareRequestWait();
        return FailConnect(275, DROVO_CONNECT_FAILED);
    }
    EndFirmwareRequestWait();
    return 0;
}

void Device::EndFirmwareRequestWait() {
    m_bFirmwareRequestPending = 0;
    Wake();
}

int32_t Device::RequestFirmwareVersion() {
    Action* action = AllocateAction(kConnectTimeFactor);
    if (!action)
        return -1;
    m_bFirmwareRequestPending = 1;
    if (ReadFirmwareVersion(action) < 0 || AddToList(action) < 0) {
        ReleaseAction(action);
        return -1;
    }
    return 0;
}

void Device::WaitIfBluetoothPort(uint32_t ms) {
    if (!m_pPortName)
        return;
    const char* name = m_pPortName;
    size_t limit = kMaxPortNameLength;
    if (name[0] == '\\') {
        name += strnlen(name, kDevicePrefixLength);
        limit = kPrefixedNameLimit;
    }
    char shortName[512];
    std::snprintf(shortName, sizeof(shortName), "%.*s", static_cast<int>(limit), name);
    char path[600];
    std::snprintf(path, sizeof(path), "software\\toshiba\\bluetoothstack\\v1.0\\localcom\\%s",
                  shortName);
    if (CurrentUserRegistryKeyExists(path)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void Device::ResetConnectionFields() {
    m_Connection.handle = nullptr;
    m_Connection.readRecord = DrovoIoRecord{};
    m_Connection.writeRecord = DrovoIoRecord{};
    m_Connection.portGone = false;
}

int32_t Device::Disconnect() {
    SignalStop();
    // Every write happens on this thread (or, for a device whose thread never started, on the
    // caller's), so no write is in progress here and none reaches the platform after this: a
    // descriptor the system hands out again is never written to.
    CloseHandOver();
    m_iConnected = 0;
    int32_t result = -1;
    if (m_pPlatform) {
        result = m_pPlatform->Close(m_Connection);
    } else {
        drovo::LogPrintfTime(drovo::kLogVibrolink,
                             "[TI:D] Platform Interface null, can't call Close()\n");
    }
    m_bPortClosed = true;
    ResetConnectionFields();
    WaitIfBluetoothPort(300);
    m_iPlatformType = -1;
    m_ID = -1;
    std::lock_guard<std::mutex> lock(m_Lock);
    // Counted, so that a client following a device that comes back under its ID (whose counters
    // carry these) accounts for every action.
    DropQueuedLocked();
    ReleasePortName();
    return result;
}

std::vector<Segment> Device::GetSegments() const {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Segments;
}

void Device::ExpectSegmentList() {
    m_SegmentListAskedNs = SteadyNowNs();
    m_SegmentListState = SEGMENT_LIST_ASKED;
}
