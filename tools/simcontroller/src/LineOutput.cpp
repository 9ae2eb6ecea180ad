#include "LineOutput.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace drovo_sim {

LineOutput::LineOutput(int fd) : m_fd(fd) {}

void LineOutput::Write(const std::string& line) {
    if (!Flush())
        return;
    m_pending = line + "\n";
    const size_t whole = m_pending.size();
    // A line of which nothing went out is dropped whole, not left for a later line to push.
    if (!Flush() && m_pending.size() == whole)
        m_pending.clear();
}

bool LineOutput::Flush() {
    while (!m_pending.empty()) {
        pollfd ready{m_fd, POLLOUT, 0};
        int polled = poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0 || !(ready.revents & POLLOUT))
            return false;
        // A pipe with room takes up to PIPE_BUF bytes without waiting.
        size_t chunk = std::min(m_pending.size(), static_cast<size_t>(PIPE_BUF));
        ssize_t put = write(m_fd, m_pending.data(), chunk);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN)
            return false;
        if (put <= 0) {
            m_pending.clear();
            return false;
        }
        m_pending.erase(0, static_cast<size_t>(put));
    }
    return true;
}

}  // namespace drovo_sim
