// Recording a device's traffic to a file as JSON lines: every packet out and in with both
// clocks, decoded, and the device's state changes.
//
// Threads: the device's threads and the manager call Note*; they copy the event into a bounded
// queue under the recorder's own lock (a leaf, held only for the copy) and never wait for the
// file. One writer thread per recording formats and writes the lines. A full queue drops the
// event and counts it; the count goes into the file. A device with no recording pays one relaxed
// atomic load per packet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Recorder {
  public:
    // What one queued event is.
    enum class Kind : uint8_t { Out, In, State };

    ~Recorder();

    // Opens path (truncating it) and starts the writer. Returns false when the file does not
    // open or a recording is already running; the recorder is unchanged then.
    bool Start(int32_t deviceId, const char* path, const std::string& portName);
    // Writes what is queued and the closing line, joins the writer and closes the file. Returns
    // false when no recording was running.
    bool Stop();
    bool On() const { return m_on.load(std::memory_order_relaxed); }

    void NotePacket(Kind kind, const uint8_t* bytes, int32_t length);
    void NoteState(int32_t state, int32_t reason);
    uint64_t Dropped() const;

  private:
    struct Event {
        Kind kind;
        int64_t monotonicNs;
        int64_t realtimeNs;
        int32_t state;
        int32_t reason;
        std::vector<uint8_t> bytes;  // capacity kept across reuse: no allocation per event
    };

    // Takes a free slot (the lock held), or nullptr with the drop counted.
    Event* Claim();
    void Run();
    void WriteLine(const Event& event);

    mutable std::mutex m_lock;
    std::condition_variable m_wake;  // with m_lock: an event was queued or a stop was asked
    std::vector<Event> m_slots;      // m_lock; a ring
    size_t m_head = 0;               // m_lock
    size_t m_count = 0;              // m_lock
    uint64_t m_dropped = 0;          // m_lock
    uint64_t m_droppedWritten = 0;   // writer only; the count the file last told
    bool m_stopAsked = false;        // m_lock
    std::atomic<bool> m_on{false};

    std::mutex m_control;  // serialises Start and Stop
    std::thread m_writer;
    FILE* m_file = nullptr;  // writer thread while running; m_control otherwise
    int32_t m_deviceId = -1;
    std::string m_line;  // writer only
};

// The recorder of a device ID (0 to 64), kept for the life of the process so that a device
// thread may look at it without holding anything; nullptr for any other ID.
Recorder* RecorderOf(int32_t deviceId);
// The recorder of deviceId when it is recording, else nullptr.
Recorder* ActiveRecorder(int32_t deviceId);

// Appends the JSON array of the commands of a packet to the controller to out; answers false
// (appending nothing) when the packet does not decode.
bool AppendPacketCommands(std::string& out, const uint8_t* bytes, int32_t length);
