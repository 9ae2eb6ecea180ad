// The mailbox's speed between two processes beside the floor of the machine it runs on: each
// figure of the kit is measured in the same run as the same traffic over a plain socket, so the
// ratio holds on any machine. Every measurement runs five times in fresh processes; the rows show
// the medians as markdown table rows: | path | kit | floor | ratio | goal |
//
// Only the public header and the shared library are used, as a client program would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mailbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every figure is the median of this many runs, and each run forks fresh processes, so no run
// inherits another's connections.
constexpr int kRuns = 5;
// Messages per one-way run; the rate is this count divided by the seconds from release to the last
// arrival.
constexpr int kOneWayMessages = 200000;
constexpr int kRoundTrips = 20000;
// Round trips made before timing starts; each round-trip run exchanges kWarmUp + kRoundTrips
// messages and keeps only the last kRoundTrips samples.
constexpr int kWarmUp = 1000;
constexpr uint16_t kPayload = 64;
// 8 + 64 = 72 bytes; with the 2-byte length header a framed message is 74 bytes, the size the
// socket baselines send.
constexpr size_t kSerialised = 8 + kPayload;  // a mailbox message's header and data
constexpr size_t kFramed = 2 + kSerialised;   // behind the pipe's length header

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Takes a copy and returns the upper middle element, index 2 of five runs; the vector must not be
// empty.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One byte each way between the two processes of a measurement, so each side knows when the
// other is ready, may start, or may stop.
struct Signal {
    // Created before fork, so both processes hold both ends: the parent uses side 0 and the child
    // side 1, and a byte written on one side is read on the other.
    int fds[2];
    Signal() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            perror("socketpair");
            exit(1);
        }
    }
    // A short write or read ends the process with status 1, which Reap in the parent turns into a
    // failed benchmark.
    void Send(int side, char value = 1) {
        if (write(fds[side], &value, 1) != 1)
            exit(1);
    }
    void Wait(int side) {
        char value;
        if (read(fds[side], &value, 1) != 1)
            exit(1);
    }
    // Carries a port number between the two processes in host byte order, which both share on one
    // machine; WaitValue reads it on the other side.
    void Send(int side, uint16_t value) {
        if (write(fds[side], &value, sizeof value) != sizeof value)
            exit(1);
    }
    uint16_t WaitValue(int side) {
        uint16_t value = 0;
        if (read(fds[side], &value, sizeof value) != sizeof value)
            exit(1);
        return value;
    }
};

// Runs body in a child process whose standard output (the kit's connection lines) goes nowhere.
pid_t Spawn(const std::function<void()>& body) {
    // Flushes all streams before fork so text buffered in the parent is not written a second time
    // by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only the child's standard output is silenced; _exit skips the parent's static
        // destructors and atexit handlers, so the streams are flushed by hand first.
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        body();
        fflush(nullptr);
        _exit(0);
    }
    return pid;
}

void Reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Any child that did not exit normally with status 0 stops the whole program, so a failed run
    // never yields a figure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "a measuring process failed (status %d)\n", status);
        exit(1);
    }
}

// The process id and run number keep names apart between runs and concurrent benchmarks, for
// example "floorbench-rtt-4242-3".
std::string PipeName(const char* what, int run) {
    return std::string("floorbench-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(run);
}

// Polls every 200 µs and exits after 60 s, so a connection that never forms stops the benchmark
// instead of hanging it.
void WaitUntil(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (Clock::now() > deadline) {
            fprintf(stderr, "a measurement did not finish within a minute\n");
            exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// What a client callback counts, with a wake-up for the thread that waits for the last one.
struct Counter {
    // Incremented on the transport's thread; target is set before any message is sent.
    std::atomic<int> count{0};
    int target = 0;
    std::mutex lock;
    std::condition_variable done;
    static bool Callback(const MailboxMessageData&, void* context, bool) {
        auto* self = static_cast<Counter*>(context);
        // The notify happens under the lock so WaitForAll cannot check the predicate, miss this
        // wake-up and then sleep the full minute.
        if (++self->count == self->target) {
            std::lock_guard<std::mutex> guard(self->lock);
            self->done.notify_all();
        }
        return true;
    }
    void WaitForAll() {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate returns false only on timeout with fewer than target messages counted.
        if (!done.wait_for(guard, std::chrono::seconds(60), [&] { return count >= target; })) {
            fprintf(stderr, "messages went missing: %d of %d\n", count.load(), target);
            exit(1);
        }
    }
};

// Builds the 74-byte frame: a big-endian length of 72, then the name, the payload length and
// zeroed header bytes, then payload bytes 0 to 63.
void Frame(uint8_t* frame) {
    frame[0] = static_cast<uint8_t>(kSerialised >> 8);
    frame[1] = static_cast<uint8_t>(kSerialised & 0xFF);
    memcpy(frame + 2, "SINK", 4);
    frame[6] = kPayload;
    frame[7] = 0;
    frame[8] = frame[9] = 0;
    for (size_t i = 0; i < kPayload; ++i)
        frame[10 + i] = static_cast<uint8_t>(i);
}

// Returns false on end of stream or error, which is how the socket echo child learns the parent
// has closed its end.
bool ReadFully(int fd, uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t count = recv(fd, bytes + done, length - done, 0);
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

// --- pipe, one way -------------------------------------------------------------------------

double KitOneWay(int run) {
    // Both processes derive the same pipe name: the child is forked after it is computed and
    // inherits it.
    std::string name = PipeName("oneway", run);
    Signal signal;
    Counter counter;
    counter.target = kOneWayMessages;
    Mailbox broker;
    // SINK is registered before the child exists, so the child can wait until it sees the
    // registration through the pipe.
    broker.Register("SINK", &Counter::Callback, &counter);
    pid_t child = Spawn([&] {
        Mailbox sender;
        MailboxHelpers::AddPipeClientToMailbox(sender, name.c_str());
        WaitUntil([&] { return sender.IsRegistered("SINK"); });
        signal.Send(1);
        signal.Wait(1);
        uint8_t data[kPayload] = {};
        for (int i = 0; i < kOneWayMessages; ++i)
            sender.SendMessage("SINK", data, kPayload, 0);
        signal.Wait(1);  // every message is in before the pipe closes
    });
    // The server is added after the fork, so the child copies no transport threads; the child's
    // WaitUntil covers the time until the server is up.
    MailboxHelpers::AddPipeServerToMailbox(broker, name.c_str());
    signal.Wait(0);
    // The clock starts only when the child is released, so connection setup stays out of the
    // figure.
    auto start = Clock::now();
    signal.Send(0);
    counter.WaitForAll();
    // For example 200,000 messages in 0.5 s give 400,000 per second, printed as 400 k/s.
    double rate = kOneWayMessages / Seconds(Clock::now() - start);
    // Releases the child's final wait only after every message was counted.
    signal.Send(0);
    Reap(child);
    return rate;
}

double FloorOneWay(int) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    Signal signal;
    pid_t child = Spawn([&] {
        // Each process closes the other's end so that a peer that exits shows up as end of stream.
        close(pair[0]);
        uint8_t frame[kFramed];
        Frame(frame);
        signal.Wait(1);
        for (int i = 0; i < kOneWayMessages; ++i) {
            if (send(pair[1], frame, kFramed, MSG_NOSIGNAL) != static_cast<ssize_t>(kFramed))
                exit(1);
        }
        signal.Wait(1);
    });
    close(pair[1]);
    std::vector<uint8_t> buffer(256 * 1024);
    size_t head = 0, tail = 0;
    int frames = 0;
    auto start = Clock::now();
    signal.Send(0);
    while (frames < kOneWayMessages) {
        // Moves a partial frame to the buffer's start before each read, so a frame split across
        // reads is completed by the next one.
        if (head > 0) {
            memmove(buffer.data(), buffer.data() + head, tail - head);
            tail -= head;
            head = 0;
        }
        ssize_t count = recv(pair[0], buffer.data() + tail, buffer.size() - tail, 0);
        if (count <= 0)
            exit(1);
        tail += static_cast<size_t>(count);
        // For example with 150 unread bytes: the first 74-byte frame advances head to 74, the
        // second to 148, and the 2 left are too few for a 74-byte frame, so the loop waits for
        // more.
        while (tail - head >= 2) {
            size_t length = static_cast<size_t>(buffer[head] << 8 | buffer[head + 1]);
            if (tail - head < 2 + length)
                break;
            head += 2 + length;
            ++frames;
        }
    }
    double rate = kOneWayMessages / Seconds(Clock::now() - start);
    signal.Send(0);
    Reap(child);
    close(pair[0]);
    return rate;
}

// --- round trips ----------------------------------------------------------------------------

// The parent's end of a kit round trip: each answer, on the transport's thread, sends the next
// question at once, so nothing but the mailbox lies between two round trips.
struct Pinger {
    Mailbox* broker = nullptr;
    std::vector<double> micros;
    Clock::time_point sentAt;
    int rounds = 0;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    uint8_t data[kPayload] = {};

    // sentAt is written just before sending; only one question is ever outstanding, so the next
    // answer reads the time of its own question.
    void Ask() {
        sentAt = Clock::now();
        broker->SendMessage("ECHO", data, kPayload, 0);
    }
    static bool Callback(const MailboxMessageData&, void* context, bool) {
        auto* self = static_cast<Pinger*>(context);
        auto now = Clock::now();
        // The first kWarmUp answers are counted but not timed.
        if (self->rounds >= kWarmUp) {
            self->micros.push_back(
                std::chrono::duration<double, std::micro>(now - self->sentAt).count());
        }
        // rounds is incremented before Ask sends the next question, so the next answer sees the
        // new count.
        if (++self->rounds < kWarmUp + kRoundTrips) {
            self->Ask();
        } else {
            std::lock_guard<std::mutex> guard(self->lock);
            self->finished = true;
            self->done.notify_all();
        }
        return true;
    }
    double MedianMicros() {
        std::unique_lock<std::mutex> guard(lock);
        if (!done.wait_for(guard, std::chrono::seconds(60), [&] { return finished; })) {
            fprintf(stderr, "round trips stopped after %d\n", rounds);
            exit(1);
        }
        return Median(micros);
    }
};

// Sends the received data straight back as PING; the context is the child's own mailbox.
bool Echo(const MailboxMessageData& message, void* context, bool) {
    return static_cast<Mailbox*>(context)->SendMessage("PING", message.data, message.dataLength, 0);
}

double KitPipeRoundTrip(int run) {
    std::string name = PipeName("rtt", run);
    Signal signal;
    pid_t child = Spawn([&] {
        Mailbox echo;
        // ECHO is registered before connecting, so the parent can wait for it to appear before
        // asking.
        echo.Register("ECHO", &Echo, &echo);
        MailboxHelpers::AddPipeClientToMailbox(echo, name.c_str());
        // The child stays alive, answering on its transport's thread, until the parent has its
        // median.
        signal.Wait(1);
    });
    Mailbox broker;
    Pinger pinger;
    pinger.broker = &broker;
    pinger.micros.reserve(kRoundTrips);
    broker.Register("PING", &Pinger::Callback, &pinger);
    MailboxHelpers::AddPipeServerToMailbox(broker, name.c_str());
    // The first question is sent only once the parent's mailbox knows ECHO, so it has somewhere to
    // go.
    WaitUntil([&] { return broker.IsRegistered("ECHO"); });
    pinger.Ask();
    double micros = pinger.MedianMicros();
    signal.Send(0);
    Reap(child);
    return micros;
}

double FloorPipeRoundTrip(int) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    pid_t child = Spawn([&] {
        close(pair[0]);
        uint8_t frame[kFramed];
        // Echoes whole frames until the parent closes its end, then returns, so the child exits
        // with status 0.
        while (ReadFully(pair[1], frame, kFramed))
            send(pair[1], frame, kFramed, MSG_NOSIGNAL);
    });
    close(pair[1]);
    uint8_t frame[kFramed];
    Frame(frame);
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        auto start = Clock::now();
        // The same buffer is sent and overwritten by the echo, which returns identical bytes.
        send(pair[0], frame, kFramed, MSG_NOSIGNAL);
        if (!ReadFully(pair[0], frame, kFramed))
            exit(1);
        if (i >= kWarmUp)
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Closing before Reap ends the child's ReadFully loop; reaping first would wait forever.
    close(pair[0]);
    Reap(child);
    return Median(micros);
}

// Port 0 lets bind pick a free port, which getsockname then reads back.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The child starts first: a process that forks should have no threads running yet.
double KitUdpRoundTrip(int) {
    Signal signal;
    pid_t child = Spawn([&] {
        Mailbox echo;
        echo.Register("ECHO", &Echo, &echo);
        auto* own = new MailboxUdp();
        own->Initialize(0);
        // Ports are swapped in a fixed order: the child sends its port, then blocks until the
        // parent sends its own.
        signal.Send(1, own->GetBoundPort());
        own->SubscribeToRemote("127.0.0.1", signal.WaitValue(1));
        echo.AssignRemoteTransport(own);
        // Signals only after the transport is assigned, so the parent's first question finds ECHO
        // reachable.
        signal.Send(1);
        signal.Wait(1);
    });
    Mailbox broker;
    auto* udp = new MailboxUdp();
    udp->Initialize(0);
    uint16_t childPort = signal.WaitValue(0);
    signal.Send(0, udp->GetBoundPort());
    broker.AssignRemoteTransport(udp);
    udp->SubscribeToRemote("127.0.0.1", childPort);
    // Waits for the child's readiness byte before the first question.
    signal.Wait(0);
    Pinger pinger;
    pinger.broker = &broker;
    pinger.micros.reserve(kRoundTrips);
    broker.Register("PING", &Pinger::Callback, &pinger);
    pinger.Ask();
    double micros = pinger.MedianMicros();
    signal.Send(0);
    Reap(child);
    return micros;
}

double FloorUdpRoundTrip(int) {
    Signal signal;
    int parent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Loopback(0);
    bind(parent, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    getsockname(parent, reinterpret_cast<sockaddr*>(&local), &size);
    uint16_t parentPort = ntohs(local.sin_port);
    pid_t child = Spawn([&] {
        int own = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in mine = Loopback(0);
        bind(own, reinterpret_cast<sockaddr*>(&mine), sizeof mine);
        socklen_t length = sizeof mine;
        getsockname(own, reinterpret_cast<sockaddr*>(&mine), &length);
        signal.Send(1, ntohs(mine.sin_port));
        sockaddr_in to = Loopback(parentPort);
        uint8_t datagram[kSerialised];
        // The child answers exactly as many datagrams as the parent sends, then closes its socket
        // and exits.
        for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
            if (recv(own, datagram, sizeof datagram, 0) != static_cast<ssize_t>(kSerialised))
                exit(1);
            sendto(own, datagram, kSerialised, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        close(own);
    });
    sockaddr_in to = Loopback(signal.WaitValue(0));
    // The buffer holds 74 bytes but only 72 are sent, the same size as the kit's message without a
    // frame header; a reply of any other size exits.
    uint8_t datagram[kFramed];
    Frame(datagram);  // the header bytes do not matter here, only the size
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        auto start = Clock::now();
        sendto(parent, datagram, kSerialised, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (recv(parent, datagram, sizeof datagram, 0) != static_cast<ssize_t>(kSerialised))
            exit(1);
        if (i >= kWarmUp)
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    close(parent);
    Reap(child);
    return Median(micros);
}

// Kit and floor alternate run by run, so a change in the machine's load falls on both.
std::pair<double, double> Measure(double (*kit)(int), double (*floor)(int)) {
    std::vector<double> kits, floors;
    for (int run = 0; run < kRuns; ++run) {
        kits.push_back(kit(run));
        floors.push_back(floor(run));
        // Progress for each run goes to standard error, which stays visible while standard output
        // carries only the table.
        fprintf(stderr, "run %d: kit %.2f floor %.2f\n", run, kits.back(), floors.back());
    }
    return {Median(kits), Median(floors)};
}

bool Wanted(int argc, char** argv, const char* name) {
    // With no arguments every measurement runs; otherwise only the named ones, so "rtt udp" skips
    // the one-way line.
    if (argc < 2)
        return true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], name) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Arguments name the measurements to run (oneway, rtt, udp); none runs them all.
int main(int argc, char** argv) {
    // The report goes to standard output; the kit's own lines (connections) go nowhere.
    fflush(stdout);
    // The report writes to a copy of the original standard output taken before fd 1 is pointed at
    // /dev/null, so table rows still arrive while the kit's lines vanish.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);

    // Each line: the kit's figure, its floor and their ratio, in the units of the format.
    struct Line {
        const char* name;
        double (*kit)(int);
        double (*floor)(int);
        // Divides both figures for display, 1000 turning messages per second into k/s; the ratio
        // uses the unscaled values, so the scale cancels.
        double scale;
        const char* format;
    };
    const Line lines[] = {
        {"oneway", &KitOneWay, &FloorOneWay, 1000,
         "| pipe transport, two processes, 64-byte messages one way | %.0f k/s | same framing "
         "over a raw Unix socket between two processes: %.0f k/s | %.2f | >= 0.9 |\n"},
        {"rtt", &KitPipeRoundTrip, &FloorPipeRoundTrip, 1,
         "| pipe round trip p50 | %.1f us | raw two-process %.1f us | %.2fx | <= 1.2x |\n"},
        {"udp", &KitUdpRoundTrip, &FloorUdpRoundTrip, 1,
         "| UDP transport round trip p50 | %.1f us | raw UDP %.1f us | %.2fx | <= 2x |\n"},
    };
    for (const Line& line : lines) {
        if (!Wanted(argc, argv, line.name))
            continue;
        auto measured = Measure(line.kit, line.floor);
        // For example kit 400,000 and floor 500,000 per second print as 400 k/s, 500 k/s and 0.80.
        fprintf(report, line.format, measured.first / line.scale, measured.second / line.scale,
                measured.first / measured.second);
        // Flushed after each row, so finished rows appear before a later measurement can fail.
        fflush(report);
    }
    fclose(report);
    return 0;
}
