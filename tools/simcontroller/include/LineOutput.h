// Lines of text for a reader that may not keep up, or not read at all.
//
// The simulated controller reports each packet on the worker thread that answers the host; a
// write that waits for a slow reader (a pipe nobody reads fills after a few dozen lines) would
// stop the controller answering, and a stop signal could then never be served. So a line goes out
// only when the output can take it at once: a line that finds no room is dropped whole, and a
// line that the output took only in part is finished before any later line is tried, so a reader
// never sees a torn or interleaved line.
//
// Thread safety: none; one thread writes (the controller's worker). Writes never block on a pipe
// (each write is at most PIPE_BUF bytes and made only after poll reports room).
#pragma once

#include <string>

namespace drovo_sim {

class LineOutput {
  public:
    // Writes to fd, which stays the caller's and stays in blocking mode (other holders of the
    // same open file, such as the shell's terminal, are not affected).
    explicit LineOutput(int fd);

    // Writes line and a newline if the output takes it now; otherwise drops it. A reader that
    // went away (EPIPE with SIGPIPE ignored, a hang-up) drops every later line.
    void Write(const std::string& line);

  private:
    // Writes what the output takes now of m_pending. True when all of it went out.
    bool Flush();

    int m_fd;
    std::string m_pending;  // the rest of a line the output took only in part
};

}  // namespace drovo_sim
