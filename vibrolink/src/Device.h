// One connected tactor controller and the update thread that does all of its wire traffic.
// This header is where a newcomer finds the device's states and who may touch what.
//
// States (m_iConnected, with the thread's own flags):
//   new         constructed, not connected (0); AddFalseConnectedDevice leaves a planning device
//               here for good, with no platform and no thread.
//   connecting  Connect opened the port, started UpdateThread (1) and waits for the first
//               write and a good read; the thread holds back until Connect lets it go.
//   connected   1: the thread sends, reads and calls back; the manager lists the device.
//   stopping    -1: the device gave up on its own (the error handler, a failed read or write);
//               the thread leaves its loop, decides its stop reason and tells the client once.
//               A close the client asked for (RequestStop) leaves the loop with no notice.
//   closed      0: the port is closed on the thread, queued actions are released, writes still
//               waiting fail; the manager sweeps the device, waits for the thread and for the
//               last reference, and frees it.
//
// Who may touch what:
// - Client threads (the exported calls, through the manager's references): the public
//   operations only. AddToList queues actions; WriteToBoard hands raw bytes to the thread and
//   waits; the rest reads state or stores settings and callbacks.
// - UpdateThread: everything else. It does every write to the port, every read, the reply
//   processing and the error handler, and calls every callback, holding no lock of the kit.
// - The platform: only the DeviceConnection it is handed (PlatformInterface.h).
// - Tests and the reader fuzzer: the private parts, through DeviceTestAccess only.
//
// The write turn (m_TurnLock) is not a lock anyone waits for: UpdateThread holds it at all times
// except while it sleeps in WaitForWork, and a client thread only ever try-locks it. A client
// that queued a command to an idle device and got the turn writes the packet itself
// (QueueCommand), so the port is still written by one thread at a time, never after its close,
// and the silence limit still counts from the write. The client does so only when no
// tactor-state or outgoing-data callback is set, so every callback still runs on the device's
// own thread; it never takes the turn on a device thread.
//
// Locks (all plain, none held across a port write, a read, a wait or a callback):
// - m_Lock guards m_pActions, m_iActionCount, m_QueuedAtNs, m_Tags, m_NotBeforeNs, m_Segments,
//   m_TimelineOwner and the port name while another thread may read it. Taken after the
//   manager's list lock, never before it. The timeline ring's own lock (Timeline.h) is taken
//   under it, and nothing is taken under that one.
// - m_RawLock guards the raw writes waiting for UpdateThread (m_RawWrites, m_bRawClosed).
// - m_RefLock only pairs with m_Unreferenced for the wait for the last reference.
// Fields that one thread writes while another polls them are atomics; the counters of the
// reader, the reply processing, the error handler and what a silence repeats (m_LastWrite) are
// written only on UpdateThread.
//
// Lifecycle: construct, Connect once (which starts UpdateThread), then Device::Destroy. Client
// threads reach a device only through a reference the manager hands out (Acquire/Release);
// Destroy stops the thread, waits for it and for the last reference, and frees the device, or,
// when called on the device's own thread (from inside a callback), leaves all of that to the
// thread as it ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Action.h"
#include "DeviceStats.h"
#include "DrovoIoRecord.h"
#include "DrovoWire.h"
#include "MMTimer.h"
#include "PlatformInterface.h"
#include "ReadPacket.h"
#include "Timeline.h"
#include "Timer.h"
#include "Vibrolink.h"  // the client callback types

class ReplyPayload;
class Device;

// Told when a device stops on its own (not when a client closes it), on the device's own thread
// after the client's ResponseCallback and before the port closes, with no lock of the kit held.
// The device manager listens, so that a device whose port went away can wait for it to return.
class DeviceStopListener {
  public:
    virtual void OnStoppedOnItsOwn(Device& device) = 0;
    // Then, on the same thread, once the port is closed: the port's name now shows whether
    // the port itself is still there, not the last holder's hold on it.
    virtual void OnPortClosed(Device& device) = 0;

  protected:
    ~DeviceStopListener() = default;
};

// Slots in a device's outgoing list.
constexpr int32_t kActionListSlots = 1000;
// The largest wire packet, and so the size of the framing buffer and of m_LastWrite.
constexpr int32_t kMaxPacketBytes = DROVO_WIRE_MAX_PACKET_BYTES;
// Payload bytes that fit one packet beside its 5-byte header and its checksum.
constexpr int32_t kMaxPacketPayloadBytes = kMaxPacketBytes - DROVO_WIRE_PACKET_FRAMING_BYTES;
// Bytes of the device's platform read buffer.
constexpr int32_t kReadBufferBytes = DROVO_WIRE_MAX_REPLY_BYTES;
// Time without a complete reply, while one is awaited, after which the reader reports silence
// and the error handler resends, probes and closes: 201 failed reads of at least 1 ms each.
constexpr int64_t kSilenceNs = 201LL * 1000 * 1000;
// How long before a held block's start time the device's thread wakes and then waits the rest
// out on the processor: poll's time-out counts whole milliseconds.
constexpr int64_t kScheduleSpinNs = 2LL * 1000 * 1000;
// Longest port name a device accepts, in characters.
constexpr size_t kMaxPortNameLength = 511;
// How long WriteToBoard called on another device's thread waits for this device to take its
// bytes: the longest a platform write may take.
constexpr int kRawHandOffLimitMs = 2000;

// A segment the controller reported: its first and last tactor.
using Segment = std::pair<int32_t, int32_t>;

// Where the answer to the segment-list request that Connect sends stands.
enum SegmentListState : int32_t {
    SEGMENT_LIST_NOT_ASKED = 0,  // a planning device, or a device not yet connected
    SEGMENT_LIST_ASKED,          // asked, no answer yet
    SEGMENT_LIST_REPORTED,       // the controller reported its segments
    SEGMENT_LIST_MISSING,        // answered without a segment list
};

class Device {
  public:
    Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Stops the device's thread and releases the device (the destruction step). Waits for the
    // thread and then for the last reference without time limit, unless called on that thread,
    // in which case the thread does both as it ends and the caller must not touch the device
    // afterwards. Accepts nullptr.
    static void Destroy(Device* device);
    // As Destroy, and once the thread has ended (so the counters are final: the actions its
    // list still held are counted as dropped), adds the device's counters to successor's.
    // Never on the device's own thread.
    static void DestroyInto(Device* device, DeviceStats& successor);

    // Clears the packet and returns the reader to asking for 6 bytes; keeps m_iFailedReads.
    static void ResetReadPacket(ReadPacket* rp);

    // References held by client threads that found the device through the manager. Acquire is
    // called only under the manager's list lock, while the device is still listed, so no new
    // reference appears once the manager has taken the device out of its list.
    void Acquire();
    void Release();
    // Asks UpdateThread to stop and makes a write waiting on the port give up: the first,
    // non-blocking step of a close. Any thread.
    void RequestStop();
    // True on the device's own UpdateThread.
    bool OnOwnThread() const;

    // Opens portName on the platform of platformType, starts UpdateThread, queues the firmware
    // request and waits until it has been written and one platform read has succeeded.
    // Blocks; cancel is polled meanwhile. Returns 0, or the code of the failure (also kept in
    // m_iLastError, which UpdateTI reports for a device that stays listed).
    int32_t Connect(const char* portName, int32_t platformType, ResponseCallback callback,
                    const CancelFlag* cancel);

    // Outgoing list. AddToList takes ownership of the queued records (0) or leaves them with
    // the caller (-1, m_iLastError set). Thread-safe.
    // firstSequence, when given, receives the sequence number of the (first) action, also when
    // the list was full (the action then ends with a dropped event).
    int32_t AddToList(Action* action);
    // notBeforeNs above 0 holds the block in the list until CLOCK_MONOTONIC reaches it; the
    // actions queued after it wait behind it. With `taken`, the block queues as many of its
    // leading actions as the list takes at that moment (0 when it is full), writes their count
    // and returns 0; the rest stay with the caller and nothing counts as dropped.
    int32_t AddToList(Action* const* actions, int32_t count, uint64_t* firstSequence = nullptr,
                      int64_t notBeforeNs = 0, int32_t* taken = nullptr);
    // AddToList for a client's command: when the device is idle (nothing in flight, nothing
    // to resend, its thread asleep) the calling thread takes the write turn and writes the
    // packet itself, which spares the wake-up of the device's thread; otherwise the thread is
    // woken and sends as AddToList has it. Same result and ownership as AddToList.
    // With latest wins on, the action first replaces the queued actions of the same kind for
    // the same tactor.
    int32_t QueueCommand(Action* action, uint64_t* sequence = nullptr);
    // A client's bytes, written unchanged by UpdateThread in its send path; the caller waits for
    // the outcome, which comes after the outgoing-data callback ran on UpdateThread. Once
    // written they are what a silence repeats (bytes beyond one packet's size leave nothing to
    // repeat), and the silence limit counts from this write. Called on UpdateThread itself (from
    // a callback) it writes at once. A caller that is another device's thread waits at most
    // kRawHandOffLimitMs for the device to take the bytes, so two callbacks writing to each
    // other's device cannot wait for ever. Returns the platform's write result, or -1 when the
    // device is closing, has no thread or no platform, or did not take the bytes in time.
    int32_t WriteToBoard(const uint8_t* bytes, int32_t length);
    // 192, 64, or -1 for a controller that takes no action lists.
    int32_t GetMaxActions() const;
    // How many more actions AddToList takes now; 0 when full. Thread-safe.
    int32_t GetActionCapacity() const;
    // Held by a caller that reads the room and then fills it with a block, so that blocks
    // queued from several threads at once never take the same room twice.
    std::mutex& BlockLock() { return m_BlockLock; }
    // The most actions the list can ever take at once.
    int32_t GetMaxCapacity() const;
    // True when nothing is queued and no written packet waits for its answer, nor for a late one.
    bool IsIdle() const;
    // A copy of the segment list the controller reported.
    std::vector<Segment> GetSegments() const;
    // Notes that the segment-list request is about to be queued. Thread-safe.
    void ExpectSegmentList();

    // Identity and state, for the manager and the exported calls; any thread unless said.
    // Gives the device its ID before it is shared.
    void SetId(int32_t id);
    // The ID while connected, -1 once disconnected.
    int32_t Id() const { return m_ID.load(); }
    // The ID the manager gave, kept after the disconnect.
    int32_t GivenId() const { return m_iGivenId; }
    // True while connected and not closing.
    bool IsConnected() const { return m_iConnected.load() == 1; }
    // True once the device has closed, failed or begun closing.
    bool HasStopped() const { return m_iConnected.load() <= 0; }
    // True while a device that stops on its own has not yet decided why (its thread runs on).
    bool IsDecidingStop() const;
    // Why the device stopped on its own (a VIBROLINK_STOPPED_* value); 0 while it runs or when
    // the client closed it.
    int32_t StopReason() const { return m_StopReason.load(); }
    // The code of the device's last failure that UpdateTI has not reported yet, 0 for none;
    // ForgetError clears it unless a newer code replaced it meanwhile.
    int32_t PendingError() const { return m_iLastError.load(); }
    void ForgetError(int32_t code);
    // The platform type while connected, -1 once disconnected.
    int32_t PlatformType() const { return m_iPlatformType.load(); }
    // Appends the connected port name to out; false (nothing appended) once disconnected.
    bool CopyPortName(std::string& out) const;
    // Testing mode off (1, act on errors) or on (0).
    void SetCloseOnNak(uint8_t flag) { m_bCloseOnNak.store(flag); }
    // Callbacks, stored for the device's thread to call; nullptr removes one.
    void SetHapsetPacketCallback(ResponseCallback callback) { m_pHapsetPacketCallback = callback; }
    void SetTactorStateCallback(TactorStateCallback callback) { m_pTactorStateCallback = callback; }
    void SetOutgoingDataCallback(OutgoingDataCallback callback) {
        m_pOutgoingDataCallback = callback;
    }
    void SetDroppedActionsCallback(DroppedActionsCallback callback) {
        m_pDroppedActionsCallback = callback;
    }
    // The callbacks as stored, for a device that takes this one's place under its ID.
    ResponseCallback GetResponseCallback() const { return m_pResponseCallback; }
    TactorStateCallback GetTactorStateCallback() const { return m_pTactorStateCallback; }
    OutgoingDataCallback GetOutgoingDataCallback() const { return m_pOutgoingDataCallback; }
    // Stops a connected device on its own with VIBROLINK_STOPPED_PORT_GONE: its port's name went
    // away while the port was open (a link removed). Does nothing once it stops. Any thread.
    void StopAsPortGone();
    // Set before Connect, so that the thread reads it without a lock; nullptr for none.
    void SetStopListener(DeviceStopListener* listener) { m_pStopListener = listener; }
    // Between BeginStoreHapset and FinishStoreHapset.
    bool IsStoringHapset() const { return m_bStoringHapset.load() != 0; }
    void SetStoringHapset(bool storing) { m_bStoringHapset.store(storing ? 1 : 0); }
    // Where the connect-time segment-list request stands, and when it was asked.
    SegmentListState SegmentListAnswer() const {
        return static_cast<SegmentListState>(m_SegmentListState.load());
    }
    int64_t SegmentListAskedNs() const { return m_SegmentListAskedNs.load(); }
    // Turns the timeline on with room for capacity events, or off (0); the ring is made on the
    // first use and lives as long as the last device that shares it. Thread-safe.
    void SetTimeline(int32_t capacity);
    // The ring, for a reader that must not hold the device while it waits; nullptr when the
    // timeline was never turned on. Thread-safe.
    std::shared_ptr<TimelineRing> Timeline() const;
    void SetLatestWins(bool on) { m_bLatestWins.store(on ? 1 : 0); }
    // Takes over earlier's ring and latest-wins setting: this device carries on under its ID.
    // Any thread; the reconnect does it before the device is listed.
    void ContinueTimelineOf(const Device& earlier);
    // Counters and latencies for GetDeviceStats; thread-safe.
    DeviceStats& Stats() { return m_Stats; }

  private:
    friend class DeviceTestAccess;

    ~Device();

    // Closes the platform connection and resets the connection fields under m_Lock, after any
    // write in progress has ended (it is told to give up). Called by UpdateThread as it ends.
    // Returns the platform's close result, -1 without a platform.
    int32_t Disconnect();
    // Queues the connect-time firmware request (time factor 10). Returns AddToList's result.
    int32_t RequestFirmwareVersion();
    // Sleeps ms milliseconds when the port is a Bluetooth virtual serial port.
    void WaitIfBluetoothPort(uint32_t ms);
    // The worker loop; runs on the device's own thread.
    void UpdateThread();

    // Releases every queued record and clears m_iAwaitingResponse. Takes m_Lock.
    void ClearActionList();
    // Moves the next batch into batch (room for kActionListSlots records) and sets *count when
    // the list is not empty. A batch never holds more than one packet's payload: the actions
    // that would pass it stay queued, in order, for the next batch. Caller holds m_Lock.
    void TakeNextBatch(Action** batch, int32_t* count, int64_t* queuedAtNs = nullptr,
                       ActionTag* tags = nullptr);
    // Checks a batch, frames and sends it; releases its records either way. Returns the write
    // result or -1. UpdateThread only.
    int32_t CreateActionList(Action** batch, int32_t count);
    // Frames the batch into one packet, releases the records and writes the packet.
    int32_t SendActionList(Action** batch, int32_t count, int32_t payloadLength);
    // Writes bytes unchanged; on success awaits a reply and tells the outgoing-data callback.
    // Counts the attempt in m_iPacketsSent. Returns the platform's write result, or -1 without
    // writing once the device is closing: no byte is written through a port after its close.
    // UpdateThread only (and tests that drive a device without its thread).
    int32_t WriteRaw(const uint8_t* bytes, int32_t length);

    // Reader: one platform read at most per call. Returns 0, or -1 to pause the loop. UpdateThread
    // only.
    int32_t Read(ReadPacket* rp, int32_t awaiting);
    // Appends count bytes to the packet; -1 when the packet was thrown away.
    int32_t AddToPacketData(ReadPacket* rp, const uint8_t* bytes, int32_t count);

    // Interprets one complete reply. Returns 0, or -1 for a bad checksum or a 0xEE reply.
    int32_t ProcessPacket(const uint8_t* packet, int32_t length);
    // Resend, probe or close according to the error counters. UpdateThread only.
    void ErrorHandler();
    // Clears m_bFirmwareRequestPending and wakes the worker, so a resend held back for the
    // connect-time firmware request goes out now rather than at the next deadline.
    void EndFirmwareRequestWait();

    // Tells the dropped-actions callback what was dropped since the last call, on the device's
    // own thread without any lock held. UpdateThread only.
    void ReportDroppedActions();

    // Asks the thread to stop and waits for it. Returns false when called on the thread itself,
    // which then releases the device as it ends.
    bool Close();
    int32_t FailConnect(int32_t line, int32_t code);
    int32_t StartThread();
    int32_t AwaitFirstExchange(const CancelFlag& cancel);
    void ResetConnectionFields();
    void ReleasePortName();
    const char* PortNameForLog() const;

    void RunLoop();
    // Sleeps until the port is readable, a command was queued to an empty list, the device is
    // closing, the silence rule's deadline falls due while an answer is awaited, late replies
    // are written off, or capMs passes (-1: no cap). Without a port descriptor (a transport
    // that has none) it sleeps at most 1 ms.
    void WaitForWork(int capMs = -1);
    // Makes m_WakeEvent readable: the worker looks at the list at once.
    void Wake();
    void ReportPulses();
    void SendNextBatch();
    // Adds one record; *wasEmpty tells whether it is now the only one queued. single: a
    // client's single command, which with latest wins on first replaces the queued single
    // commands of its kind for its tactor. Takes m_Lock.
    int32_t AddOne(Action* action, bool* wasEmpty, uint64_t* sequence, bool single);
    // When the first queued action may go (CLOCK_MONOTONIC ns), 0 when nothing is held for a
    // start time. Takes m_Lock only while a held block is queued.
    int64_t FirstActionDueNs() const;
    // True when the next batch may go now; one due within kScheduleSpinNs is waited for here,
    // on the write turn, so that it goes out on time rather than at the next wake-up.
    bool NextBatchDue();
    // Releases the queued records that later replaces and tells the timeline. Caller holds
    // m_Lock.
    void ReplaceSameKind(const Action* later, TimelineRing* ring);
    // The ring while the timeline is on, else nullptr. Any thread.
    TimelineRing* ActiveTimeline() const;
    // Tells the timeline how the batch of count actions tagged tags fared: written (result 0 or
    // more) or dropped. Holder of the write turn only.
    void NoteBatchOutcome(int32_t result, const ActionTag* tags, int32_t count);
    // Ends the actions of the packet in flight with kind (acknowledged, refused, dropped).
    // Holder of the write turn only.
    void EndInFlight(int32_t kind, const TimelineStamp& stamp);
    // Drops every queued action: counted, told to the timeline, released. Caller holds m_Lock
    // and the write turn.
    void DropQueuedLocked();
    // The client's side of QueueCommand: with the turn, sends the queued batch when the device
    // is idle. Returns false when it left the sending to UpdateThread.
    bool SendNowIfIdle();
    void StopOnItsOwn();
    int32_t ListBound() const;

    void Trace(const char* label, const uint8_t* bytes, int32_t count);
    void TracePacket(const char* label, const ReadPacket* rp);
    // Throws the gathered packet away; with rescan, a start byte after its first byte (and the
    // bytes behind it) are kept for the next packet.
    void DiscardPacket(ReadPacket* rp, bool rescan = true);
    void Carry(ReadPacket* rp, const uint8_t* bytes, int32_t count);
    void CarryFromStartByte(ReadPacket* rp, const uint8_t* bytes, int32_t count);
    void CarryRest(ReadPacket* rp);
    void CompletePacket(ReadPacket* rp);
    void DropBeforeStartByte(ReadPacket* rp);
    int32_t ReadCarried(ReadPacket* rp);
    int32_t ReadFirstChunk(ReadPacket* rp, int32_t bytesRead);
    int32_t ReadNextChunk(ReadPacket* rp, int32_t bytesRead);
    int32_t ReadFailed(ReadPacket* rp, int32_t bytesRead, int32_t code);
    int32_t ReadPartial(ReadPacket* rp, int32_t bytesRead);

    void ClearErrorCounters();
    // Notes how a reply answered the segment-list request, when it did.
    void NoteSegmentListAnswer(uint8_t replyType, const ReplyPayload& payload);
    // Sets m_StopReason from what the device saw last. UpdateThread only, before the port closes.
    void DecideStopReason();
    // True when the port went away: it reports a hang-up or an error condition, or the module
    // marked a read or write through it gone (ENODEV, ENXIO, EIO).
    bool PortHungUp();
    // Takes a reply that answers a packet (an acknowledgement or an answer with data). When a
    // late reply is owed, this is it: the counters are cleared, the copy still awaited becomes
    // a late reply of its own, and true is answered. Otherwise false; nothing changes.
    bool TakeLateReply();
    // Writes off late replies whose time is over, so the next action list may go.
    void WriteOffLateReplies();
    // When the reader takes an awaited answer for silent: the later of the last progress and
    // the last write, plus the silence limit.
    int64_t SilenceDueNs(const ReadPacket* rp) const;
    // Returns true when the answer was a late one (TakeLateReply).
    bool ProcessDataAnswer(const ReplyPayload& payload);
    void ProcessBeltChange(const uint8_t* packet, int32_t length, const ReplyPayload& payload);
    void ProcessRefusal(const uint8_t* packet, int32_t length, const ReplyPayload& payload);
    void ProcessFaultList(const uint8_t* packet, int32_t length, const ReplyPayload& payload);

    // Writes the raw bytes clients handed over, in the order they came, and tells each writer
    // its outcome. UpdateThread only.
    void WriteHandedOver();
    // Fails every raw write still waiting and refuses new ones: the thread is ending.
    void CloseHandOver();

    void GiveUpAfterAlerts();
    void ResendLastWrite();
    // Writes through the platform. remember: the bytes become m_LastWrite once written. Returns
    // the platform's result, -1 when the device is closing. UpdateThread only.
    int32_t WritePort(const uint8_t* bytes, int32_t length, bool remember);
    // Counts a write that went out and tells the outgoing-data callback; counts the attempt.
    void AfterWrite(int32_t result, const uint8_t* bytes, int32_t length);
    void SendFirmwareProbe();
    void CloseAfterErrors();

    // Makes the stop event readable and refuses further writes: the device is closing.
    void SignalStop();

    // Waits until no reference is held. Never called with a reference of this thread held.
    void WaitUnreferenced();

    // Bytes a client handed to WriteToBoard, waiting on the client's stack for UpdateThread.
    struct RawWrite {
        const uint8_t* bytes;
        int32_t length;
        int32_t result = -1;
        bool taken = false;  // UpdateThread took it; the writer waits for the outcome then
        bool done = false;
    };

    // Fields. Each says which thread writes it, or which lock guards it.
    DeviceStats m_Stats;
    PlatformInterface* m_pPlatform = nullptr;  // not owned: platforms are process-wide
    MMTimer m_WaitTimer;                       // one 1 ms pause of the loop and the connect waits
    std::atomic<int32_t> trialCounter{0};      // errors since the last good answer
    std::atomic<uint8_t> m_bCloseOnNak{1};     // 1 act on errors, 0 testing mode
    std::atomic<int32_t> ls_trialCounter{0};   // last step taken: 0 none, 1 resent, 2 probed
    std::atomic<int32_t> _alerterror{0};       // resends and probes made while acting
    std::atomic<uint8_t> m_bStoringHapset{0};  // between BeginStoreHapset and FinishStoreHapset
    std::atomic<int32_t> m_iFirmwareMajor{-1};
    std::atomic<int32_t> m_iFirmwareMinor{-1};
    // Owned copy of the connected port name. Set by Connect before the thread starts and
    // released by Disconnect under m_Lock, so readers on other threads take m_Lock.
    char* m_pPortName = nullptr;
    std::atomic<int32_t> m_iPlatformType{0};
    std::vector<Segment> m_Segments;  // guarded by m_Lock
    std::atomic<uint8_t> m_bFirmwareRequestPending{0};
    mutable std::mutex m_Lock;
    std::thread m_hThread;                 // UpdateThread
    std::atomic<uint32_t> m_iThreadId{0};  // kernel thread id, set by the thread itself
    // The open connection as the platform keeps it (handle, I/O records, port name, stop
    // event). Only the platform touches it, through the operations below.
    DeviceConnection m_Connection;
    utl::Timer m_ElapsedTimer;     // time stamps of the trace lines
    std::atomic<int32_t> m_ID{0};  // given by the manager; -1 once disconnected
    // The ID the manager gave, kept after the disconnect; set before the device is shared.
    int32_t m_iGivenId = -1;
    Action* m_pActions[kActionListSlots] = {};  // guarded by m_Lock
    std::atomic<int32_t> m_iActionCount{0};     // written under m_Lock
    std::atomic<int32_t> m_iLastError{0};
    std::atomic<int32_t> m_iAwaitingResponse{0};  // a sent packet waits for its answer
    std::atomic<int32_t> m_iConnected{0};         // 1 connected, 0 closed, -1 failed or closing
    // What a silence repeats: the last action list framed, or the bytes of a WriteToBoard
    // written after it. UpdateThread only; tests that drive the error handler alone set them
    // directly.
    int32_t m_iLastWriteLength = 0;
    uint8_t m_LastWrite[kMaxPacketBytes] = {};
    int32_t m_iLastWriteActions = 0;              // actions in m_LastWrite, 0 for client bytes
    uint8_t m_ReadBuffer[kReadBufferBytes] = {};  // UpdateThread only
    int32_t m_iLastReadFailure = 0;          // UpdateThread only; the code of the last failed read
    std::atomic<int32_t> m_iReadStarted{0};  // reading from the platform works
    ReadPacket m_ReadPacket;                 // UpdateThread only
    std::atomic<ResponseCallback> m_pResponseCallback{nullptr};
    std::atomic<OutgoingDataCallback> m_pOutgoingDataCallback{nullptr};
    std::atomic<ResponseCallback> m_pHapsetPacketCallback{nullptr};  // the manager's packet hook
    std::atomic<TactorStateCallback> m_pTactorStateCallback{nullptr};
    std::atomic<int32_t> m_iPacketsSent{0};    // write attempts
    std::atomic<uint8_t> m_bThreadRunning{0};  // UpdateThread is in its loop
    std::atomic<uint8_t> m_bKeepRunning{1};    // cleared to ask UpdateThread to stop
    std::atomic<uint8_t> m_bHoldThread{1};     // UpdateThread waits while set
    // m_Connection.stopEvent is an eventfd made readable once, when the device starts closing,
    // and never read: a write waiting for a controller that stopped reading gives up at once,
    // so the close need not wait out its time limit. -1 when the system gave none (writes then
    // wait out their limit). Made by the constructor, closed by the destructor.
    // An eventfd the worker drains: written when a command is queued to an empty list.
    int m_WakeEvent = -1;
    std::atomic<int64_t> m_LastWriteNs{0};     // steady time of the last packet written
    std::atomic<uint8_t> m_bBatchInFlight{0};  // taken from the list, not yet written
    std::atomic<int32_t> m_SegmentListState{SEGMENT_LIST_NOT_ASKED};
    std::atomic<int64_t> m_SegmentListAskedNs{0};  // steady time of ExpectSegmentList
    // Why the device stopped on its own (a VIBROLINK_STOPPED_* value), set by UpdateThread
    // before it tells the client; 0 while it runs.
    std::atomic<int32_t> m_StopReason{0};
    std::atomic<DroppedActionsCallback> m_pDroppedActionsCallback{nullptr};
    DeviceStopListener* m_pStopListener = nullptr;  // set before the thread starts
    std::atomic<uint8_t> m_bPortVanished{0};        // StopAsPortGone stopped the device
    // Actions dropped and not yet told to the dropped-actions callback: found the list full
    // (client threads), discarded unsent (UpdateThread).
    std::atomic<int32_t> m_iUntoldListFull{0};
    std::atomic<int32_t> m_iUntoldUnsent{0};
    // Replies still to come for packets the reader declared silent: a controller that answers
    // just past the silence limit answers the first copy after the device resent it. The next
    // action list waits for them (or for m_LateRepliesDueNs), so that no packet is taken as
    // answered by the reply to another. Written on UpdateThread, read by IsIdle.
    std::atomic<int32_t> m_iLateReplies{0};
    int64_t m_LateRepliesDueNs = 0;  // UpdateThread only; the late replies are written off then
    int64_t m_QueuedAtNs[kActionListSlots] = {};  // m_Lock; acceptance time of each queued action
    ActionTag m_Tags[kActionListSlots] = {};      // m_Lock; sequence, command, tactor of each
    int64_t m_NotBeforeNs[kActionListSlots] = {};  // m_Lock; a held block's start time, or 0
    std::atomic<int32_t> m_iHeld{0};  // written under m_Lock: queued actions with a start time
    // The actions of the last packet written, while the timeline is on, until a reply answers
    // it or the device gives up on it. Write turn only.
    ActionTag m_InFlight[kActionListSlots] = {};
    int32_t m_iInFlight = 0;
    TimelineStamp m_WriteReturned;  // write turn only; when the last port write returned
    // The timeline's ring: made once under m_Lock, then only read. The owner keeps it alive as
    // long as this device (and its successors under the ID) or a reader needs it.
    std::shared_ptr<TimelineRing> m_TimelineOwner;  // m_Lock
    std::atomic<TimelineRing*> m_pTimeline{nullptr};
    std::atomic<uint8_t> m_bLatestWins{0};

    std::atomic<uint8_t> m_bReleaseWhenThreadEnds{0};  // Destroy ran on UpdateThread
    // The write turn (see the top of this file): UpdateThread holds it except while it sleeps.
    // Whoever holds it may touch the fields marked UpdateThread only.
    std::mutex m_TurnLock;
    bool m_bClientWriting = false;  // m_TurnLock; a client writes: no callback from this write
    std::mutex m_RawLock;
    std::mutex m_BlockLock;  // see BlockLock
    std::condition_variable m_RawDone;  // a raw write ended, or the hand-over closed
    std::deque<RawWrite*> m_RawWrites;  // m_RawLock; in the order the writers came
    bool m_bRawClosed = false;          // m_RawLock; the thread ended, nothing more is taken
    std::atomic<int32_t> m_iRefs{0};
    std::mutex m_RefLock;
    std::condition_variable m_Unreferenced;  // with m_RefLock: m_iRefs fell to 0
    std::atomic<uint8_t> m_bStopping{0};  // SignalStop ran
    // Errors that replies (refusals, fault lists, 0xEE, bad checksums) added to trialCounter
    // since the last good answer; the rest were silences. UpdateThread only.
    int32_t m_iReplyTrials = 0;
    bool m_bPortClosed = false;  // UpdateThread; Disconnect closed the port
};

// Bytes Package_Action writes for a record: command, delay and the payload in use.
int32_t PackagedActionSize(const Action* action);

