#include "LineOutput.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace drovo_sim {

namespace {

// How long the last lines may wait for a reader that has stopped taking them.
constexpr auto kGiveUpAfter = std::chrono::milliseconds(500);
// How often the writing thread looks at the queue while the output has no room.
constexpr int kPollMs = 50;

}  // namespace

LineOutput::LineOutput(int fd, size_t queueLimit)
    : m_fd(fd), m_limit(queueLimit), m_thread([this] { WriteOut(); }) {}

LineOutput::~LineOutput() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
    }
    m_changed.notify_one();
    m_thread.join();
}

void LineOutput::Write(const std::string& line) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_gone || m_queued.size() > m_limit) {
            ++m_dropped;
            return;
        }
        m_queued += line;
        m_queued += '\n';
    }
    m_changed.notify_one();
}

size_t LineOutput::Dropped() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_dropped;
}

void LineOutput::WriteOut() {
    auto lastProgress = std::chrono::steady_clock::now();
    while (true) {
        bool stopping;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            if (m_written == m_writing.size()) {
                m_changed.wait(hold, [this] { return m_stopping || !m_queued.empty(); });
                m_writing.swap(m_queued);
                m_queued.clear();
                m_written = 0;
            }
            stopping = m_stopping;
        }
        if (m_writing.empty())
            return;  // stopping, and nothing is left
        const size_t before = m_written;
        const bool open = WriteSome(kPollMs);
        const auto now = std::chrono::steady_clock::now();
        if (m_written != before)
            lastProgress = now;
        if (!open || (stopping && now - lastProgress >= kGiveUpAfter)) {
            std::lock_guard<std::mutex> hold(m_lock);
            m_gone = true;
            m_queued.clear();
            m_writing.clear();
            m_written = 0;
            if (stopping)
                return;
        }
    }
}

bool LineOutput::WriteSome(int timeoutMs) {
    while (m_written < m_writing.size()) {
        pollfd ready{m_fd, POLLOUT, 0};
        const int polled = poll(&ready, 1, timeoutMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
        if (polled == 0)
            return true;  // no room yet: the caller looks at the queue and the clock again
        // A pipe with room takes up to PIPE_BUF bytes without waiting.
        const size_t chunk = std::min(m_writing.size() - m_written, static_cast<size_t>(PIPE_BUF));
        const ssize_t put = write(m_fd, m_writing.data() + m_written, chunk);
        if (put < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (put <= 0)
            return false;
        m_written += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace drovo_sim
