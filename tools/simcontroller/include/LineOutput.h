// Lines of text for a reader that may not keep up, or not read at all.
//
// The simulated controller reports each packet on the worker thread that answers the host; a
// write that waits for a slow reader (a pipe nobody reads fills after a few dozen lines) would
// stop the controller answering, and a stop signal could then never be served. So Write only
// queues the line, and a thread of its own writes the queue out as the reader takes it. The
// tests count every packet from these lines, so a reader that is merely slow loses none: a line
// is dropped (whole) only when the queue already holds more than its limit, which takes a
// reader that does not read at all. Lines go out in order and are never torn or interleaved
// while the output lives.
//
// Thread safety: Write may be called from any thread; the queue is guarded by one mutex that is
// never held across a write to the output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace drovo_sim {

class LineOutput {
  public:
    // Bytes the queue may hold before new lines are dropped.
    static constexpr size_t kDefaultQueueLimit = 64u << 20;

    // Writes to fd, which stays the caller's and stays in blocking mode (other holders of the
    // same open file, such as the shell's terminal, are not affected).
    explicit LineOutput(int fd, size_t queueLimit = kDefaultQueueLimit);
    // Writes out what the reader still takes, giving up once it has taken nothing for half a
    // second, so that a stop is never held up by a reader that went quiet. A line cut short
    // there is the only line a reader may find unfinished.
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Queues line and a newline; never waits for the reader. Drops the line when the queue is
    // over its limit. A reader that went away (EPIPE, a hang-up) drops every later line.
    void Write(const std::string& line);
    // Lines dropped so far.
    size_t Dropped() const;

  private:
    void WriteOut();
    // Writes what the output takes within timeoutMs of the front of m_writing. Answers false
    // when the reader is gone.
    bool WriteSome(int timeoutMs);

    const int m_fd;
    const size_t m_limit;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_queued;      // m_lock; lines not yet taken by the writing thread
    size_t m_dropped = 0;      // m_lock
    bool m_stopping = false;   // m_lock
    bool m_gone = false;       // m_lock; the reader went away
    std::string m_writing;     // writing thread only; what it is writing out now
    size_t m_written = 0;      // writing thread only; bytes of m_writing already out
    std::thread m_thread;
};

}  // namespace drovo_sim
