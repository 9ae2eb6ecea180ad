#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "DebugPrint.h"
#include "Device.h"
#include "DrovoErrorCodes.h"
#include "DrovoWire.h"
#include "ThreadId.h"

namespace {

constexpr int32_t kPulseUnitMs = 10;
// One cycle of the loop: the pause after an empty read when something is due soon.
constexpr int kCycleMs = 1;

// What the tactor-state callback is told about one queued pulse.
struct PulseReport {
    int32_t durationMs;
    int32_t tactor;
    int32_t delayMs;
};

}  // namespace

void Device::UpdateThread() {
    // Held for the whole life of the thread but its sleeps: see the write turn in Device.h.
    m_TurnLock.lock();
    drovo::LogDeviceScope logDevice(m_ID.load());
    m_iThreadId = CurrentThreadId();
    MarkDeviceThread();
    while (m_bHoldThread && m_iConnected == 1 && m_bKeepRunning) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_bThreadRunning = 1;
    try {
        RunLoop();
    } catch (...) {
        DebugPrint("[TI:D] ERROR %s %s %i\n", "UpdateThread", "Device", 501);
        m_iLastError = DROVO_INTERNAL_ERROR;
    }
    Disconnect();
    if (m_StopReason != 0 && m_pStopListener)
        m_pStopListener->OnPortClosed(*this);
    m_bThreadRunning = 0;
    m_TurnLock.unlock();
    // Waiters on this device learn that it stopped.
    device_progress::Notify();
    if (m_bReleaseWhenThreadEnds) {
        // The clients still holding the device were told it is closing (their writes failed
        // in Disconnect), so their references go soon.
        WaitUnreferenced();
        delete this;
    }
}

void Device::RunLoop() {
    // A processed reply is told to waiters after the next packet went out, not before: a client
    // waiting for room would otherwise wake, find the list still full and compete for the core
    // with the write it waits for.
    bool progressUntold = false;
    while (m_iConnected == 1 && m_bKeepRunning) {
        const int32_t trialsBefore = trialCounter;
        ErrorHandler();
        const int32_t trialsAfterHandler = trialCounter;
        ReportDroppedActions();
        WriteOffLateReplies();
        WriteHandedOver();
        if (m_iActionCount > 0 && m_iAwaitingResponse == 0 && m_iLateReplies == 0 &&
            NextBatchDue()) {
            SendNextBatch();  // tells waiters itself
            progressUntold = false;
        }
        if (progressUntold) {
            device_progress::Notify();
            progressUntold = false;
        }
        int32_t readResult = Read(&m_ReadPacket, m_iAwaitingResponse);
        if (m_ReadPacket.m_iReadState == READ_STATE_COMPLETE) {
            ProcessPacket(m_ReadPacket.m_PacketData, m_ReadPacket.m_itotalBytesRead);
            ResetReadPacket(&m_ReadPacket);
            m_ReadPacket.m_iFailedReads = 0;
            m_ReadPacket.m_iQuietSinceNs = SteadyNowNs();
            progressUntold = true;
        }
        // A read that brought nothing leaves the worker asleep until there is work; one that
        // raised an error count lets the error handler act first. After a probe the closing
        // step is due: the probe's answer gets one cycle, not a whole silence limit.
        if (readResult < 0 && trialCounter == trialsAfterHandler && m_iConnected == 1) {
            if (progressUntold) {
                device_progress::Notify();
                progressUntold = false;
            }
            WaitForWork(trialsAfterHandler != trialsBefore ? kCycleMs : -1);
        }
        if (!m_bKeepRunning) {
            if (progressUntold)
                device_progress::Notify();
            return;
        }
    }
    if (progressUntold)
        device_progress::Notify();
    if (m_bKeepRunning) {
        // Before any callback: a client thread blocked writing to this device must give up now,
        // not hold the callback's calls into the kit until its write time-out.
        SignalStop();
        StopOnItsOwn();
    }
}

void Device::StopOnItsOwn() {
    DecideStopReason();
    ReportDroppedActions();
    // The client learns once, before the port is closed, that this device gave up.
    if (ResponseCallback callback = m_pResponseCallback)
        callback(m_ID, nullptr, -1);
    if (ResponseCallback hook = m_pHapsetPacketCallback)
        hook(m_ID, nullptr, -1);
    if (m_pStopListener)
        m_pStopListener->OnStoppedOnItsOwn(*this);
}

void Device::ReportPulses() {
    TactorStateCallback callback = m_pTactorStateCallback;
    if (!callback)
        return;
    PulseReport pulses[kActionListSlots];
    int32_t count = 0;
    {
        // Collected under the lock, told without it: the callback may queue more actions.
        std::lock_guard<std::mutex> lock(m_Lock);
        for (int32_t i = 0; i < m_iActionCount; ++i) {
            const Action* action = m_pActions[i];
            if (!action || action->command != DROVO_COMMAND_PULSE || !action->data)
                continue;
            pulses[count++] = {action->data[1] * kPulseUnitMs, action->data[0],
                               static_cast<int32_t>(action->delay * action->timeFactor)};
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        callback(m_ID, pulses[i].durationMs, pulses[i].tactor, pulses[i].delayMs);
    }
}

void Device::WaitForWork(int capMs) {
    const int portFd = m_pPlatform ? m_pPlatform->GetReadableDescriptor(m_Connection) : -1;
    int timeoutMs = portFd < 0 ? kCycleMs : capMs;
    const int64_t now = SteadyNowNs();
    auto wakeAt = [&timeoutMs, now](int64_t dueAtNs) {
        const int64_t dueNs = dueAtNs - now;
        const int dueMs = dueNs <= 0 ? 0 : static_cast<int>((dueNs + 999999) / 1000000);
        timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
    };
    if (m_iAwaitingResponse && m_ReadPacket.m_iQuietSinceNs != 0)
        wakeAt(SilenceDueNs(&m_ReadPacket));
    if (m_iLateReplies > 0)
        wakeAt(m_LateRepliesDueNs);
    // A held block: wake a little early, NextBatchDue waits out the rest. Its start time is on
    // CLOCK_MONOTONIC, the clock SteadyNowNs reads too.
    if (const int64_t due = FirstActionDueNs(); due > 0 && m_iAwaitingResponse == 0)
        wakeAt(due - kScheduleSpinNs);
    pollfd waits[3] = {
        {m_WakeEvent, POLLIN, 0}, {m_Connection.stopEvent, POLLIN, 0}, {portFd, POLLIN, 0}};
    const nfds_t count = portFd >= 0 ? 3 : 2;
    m_TurnLock.unlock();
    const int ready = poll(waits, count, timeoutMs);
    m_TurnLock.lock();
    if (ready > 0 && (waits[0].revents & POLLIN)) {
        uint64_t wakes = 0;
        ssize_t drained = read(m_WakeEvent, &wakes, sizeof wakes);
        (void)drained;
    }
}

void Device::WriteOffLateReplies() {
    if (m_iLateReplies > 0 && SteadyNowNs() >= m_LateRepliesDueNs) {
        m_iLateReplies = 0;
        device_progress::Notify();
    }
}

void Device::Wake() {
    if (m_WakeEvent < 0)
        return;
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = write(m_WakeEvent, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

bool Device::SendNowIfIdle() {
    // A device thread never takes another device's turn, so no two turns are ever held at once.
    if (OnSomeDeviceThread() || !m_TurnLock.try_lock())
        return false;
    std::unique_lock<std::mutex> turn(m_TurnLock, std::adopt_lock);
    // Anything that the thread would do first, or that must run on it, leaves it the send.
    if (!m_bThreadRunning || m_iConnected != 1 || !m_bKeepRunning || m_bStopping || m_bPortClosed ||
        m_iAwaitingResponse || m_iLateReplies || m_bFirmwareRequestPending || trialCounter != 0 ||
        m_pTactorStateCallback.load() || m_pOutgoingDataCallback.load() || m_iUntoldListFull ||
        m_iUntoldUnsent)
        return false;
    {
        std::lock_guard<std::mutex> hold(m_RawLock);
        if (!m_RawWrites.empty())
            return false;
    }
    m_bClientWriting = true;
    SendNextBatch();
    m_bClientWriting = false;
    turn.unlock();
    // The packet is out; now the thread wakes to time its answer (the silence limit counts
    // from the write) or, after a failed write, to stop the device. An idle thread keeps no
    // timer, so this is what tells it.
    Wake();
    return true;
}

void Device::SendNextBatch() {
    if (!m_bClientWriting)
        ReportPulses();
    Action* batch[kActionListSlots];
    int64_t queuedAtNs[kActionListSlots];
    ActionTag tags[kActionListSlots];
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        TakeNextBatch(batch, &count, queuedAtNs, tags);
        m_bBatchInFlight = count > 0;
    }
    m_ReadPacket.m_iFailedReads = 0;
    m_ReadPacket.m_iQuietSinceNs = SteadyNowNs();
    const int32_t written = count > 0 ? CreateActionList(batch, count) : 0;
    if (written >= 0 && count > 0)
        m_Stats.AddQueuedToWritten(m_LastWriteNs, queuedAtNs, count);
    if (count > 0)
        NoteBatchOutcome(written, tags, count);
    m_bBatchInFlight = 0;
    device_progress::Notify();
    if (written < 0) {
        DebugPrint("[TI:D] Error sending action list, closing device (%s)\n", PortNameForLog());
        m_iConnected = -1;
    }
}
