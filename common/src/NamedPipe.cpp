#include "NamedPipe.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "MMTimer.h"
#include "PipePeerCheck.h"
#include "PosixCall.h"
#include "Timer.h"

namespace {

using utl::Timer;

// How long the reader looks for more bytes after the last ones came, before it blocks.
constexpr auto kLookBeforeBlocking = std::chrono::microseconds(50);

constexpr size_t kHeaderSize = 2;

int ClampToInt(uint64_t value) {
    return value > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(value);
}

size_t Total(const iovec* parts, int count) {
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    return total;
}

// The abstract-namespace address of a pipe path: a NUL byte, then the path without terminator.
socklen_t AbstractAddress(const char* path, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    size_t length = strlen(path);
    memcpy(address->sun_path + 1, path, length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

int NewStreamSocket() {
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

std::atomic<int> NamedPipe::defaultWriteStallLimitMs{NamedPipe::kWriteStallLimitMs};

NamedPipe::NamedPipe(bool isClient, bool useReadThread)
    : pipeName{},
      pipeHandle(-1),
      listenHandle(-1),
      isConnected(false),
      isClient(isClient),
      keepConnecting(true),
      usePrependedLengthHeader(true),
      readBuffer(new uint8_t[kMaxMessage]),
      readBufferSize(kMaxMessage),
      amountRead(0),
      amountToRead(0),
      useReadThread(useReadThread),
      readDataCallback(nullptr),
      readDataContext(nullptr),
      disconnectCallback(nullptr),
      disconnectContext(nullptr),
      closedByOwner(false),
      connections(0),
      droppedMessages(0),
      created(false),
      createError(0),
      inbound(kInboundSize),
      inboundHead(0),
      inboundTail(0),
      inboundBuffered(0),
      outboundHead(0),
      stopping(false),
      writeStallLimitMs(defaultWriteStallLimitMs) {}

NamedPipe::~NamedPipe() {
    {
        std::lock_guard<std::mutex> guard(fdLock);
        keepConnecting = false;
        isConnected = false;
        // Wakes a server blocked in accept and any thread blocked in a read or write.
        if (listenHandle >= 0)
            shutdown(listenHandle, SHUT_RDWR);
        if (pipeHandle >= 0)
            shutdown(pipeHandle, SHUT_RDWR);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(sendLock);
        stopping = true;
    }
    outboundReady.notify_all();
    if (readThread.joinable())
        readThread.join();
    if (writeThread.joinable())
        writeThread.join();
    DropOutbound();
    if (listenHandle >= 0)
        close(listenHandle);
    if (pipeHandle >= 0)
        close(pipeHandle);
    delete[] readBuffer;
}

bool NamedPipe::CreatePipe(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        Timer::printfTime(
            "[Pipe] Cannot create pipe, nullptr or 0 length string provided for name.\r\n");
        return false;
    }
    if (strlen(name) > static_cast<size_t>(kMaxNameLength)) {
        Timer::printfTime("[Pipe] Cannot create pipe, name longer than %d characters: %s\n",
                          kMaxNameLength, name);
        return false;
    }
    if (created) {
        Timer::printfTime("[Pipe] Pipe already created: %s\n", pipeName);
        return false;
    }
    created = true;
    snprintf(pipeName, sizeof pipeName, "\\\\.\\pipe\\%s", name);
    if (!isClient && !CreateListener()) {
        Timer::printfTime("[Pipe] Error (%d) calling CreateNamedPipe!\n", createError);
    }
    if (useReadThread) {
        writeThread = std::thread(&NamedPipe::NamedPipeWriteThread, this);
        readThread = std::thread(&NamedPipe::NamedPipeReadThread, this);
        return true;
    }
    return AttemptConnect();
}

bool NamedPipe::CreateListener() {
    int fd = NewStreamSocket();
    if (fd < 0) {
        createError = errno;
        return false;
    }
    sockaddr_un address;
    socklen_t length = AbstractAddress(pipeName, &address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 1) != 0) {
        createError = errno;
        close(fd);
        return false;
    }
    // Published as PublishConnection does, so that destruction either sees the listener to
    // wake or the read thread sees the stop.
    std::lock_guard<std::mutex> guard(fdLock);
    if (!keepConnecting || closedByOwner) {
        close(fd);
        return false;
    }
    listenHandle = fd;
    return true;
}

bool NamedPipe::AttemptConnect() {
    return isClient ? ConnectAsClient() : AcceptClient();
}

bool NamedPipe::AcceptClient() {
    Timer::printfTime("[Pipe] Listening for connections on %s\n", pipeName);
    for (;;) {
        int listener = listenHandle;
        int fd = listener < 0 ? -1 : RetryOnEintr([&] {
            return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        });
        if (fd < 0) {
            // Being destroyed or closed is no connect failure worth a line.
            if (keepConnecting && !closedByOwner) {
                Timer::printfTime("[Pipe] Client connect failure (%d): %s\n",
                                  listener < 0 ? createError : errno, pipeName);
            }
            return false;
        }
        // A peer of another user is turned away and the server goes on waiting for its own.
        if (!PipePeerIsCurrentUser(fd, pipeName)) {
            close(fd);
            continue;
        }
        if (!PublishConnection(fd))
            return false;
        Timer::printfTime("[Pipe] Client connected on: %s\n", pipeName);
        return true;
    }
}

bool NamedPipe::ConnectAsClient() {
    Timer::printfTime("[Pipe] Attempting to connect as client to %s\n", pipeName);
    sockaddr_un address;
    socklen_t length = AbstractAddress(pipeName, &address);
    MMTimer timer;
    while (keepConnecting) {
        int fd = NewStreamSocket();
        if (fd >= 0 && RetryOnEintr([&] {
                           return connect(fd, reinterpret_cast<sockaddr*>(&address), length);
                       }) == 0) {
            if (!PublishConnection(fd))
                break;
            Timer::printfTime("[Pipe] Connected as client to pipe %s\n", pipeName);
            return true;
        }
        if (fd >= 0)
            close(fd);
        timer.Sleep();
    }
    isConnected = false;
    return false;
}

// Hands the new connection over unless the object is already being destroyed, so that the
// destructor either sees the descriptor to wake or the thread sees the stop.
bool NamedPipe::PublishConnection(int fd) {
    std::lock_guard<std::mutex> guard(fdLock);
    if (!keepConnecting || closedByOwner) {
        close(fd);
        return false;
    }
    pipeHandle = fd;
    // The server serves one client at a time: the name is free for another server until this
    // connection ends.
    if (listenHandle >= 0) {
        close(listenHandle);
        listenHandle = -1;
    }
    ++connections;
    isConnected = true;
    return true;
}

bool NamedPipe::ListenAgain() {
    {
        std::lock_guard<std::recursive_mutex> sending(sendLock);
        // Bytes meant for the old peer must never reach the next one.
        DropOutbound();
        std::lock_guard<std::mutex> guard(fdLock);
        if (!keepConnecting || closedByOwner)
            return false;
        close(pipeHandle);
        pipeHandle = -1;
    }
    {
        std::lock_guard<std::recursive_mutex> reading(readLock);
        inboundHead = 0;
        inboundTail = 0;
        inboundBuffered = 0;
    }
    if (!CreateListener()) {
        if (!keepConnecting || closedByOwner)
            return false;
        Timer::printfTime("[Pipe] Error (%d) calling CreateNamedPipe!\n", createError);
    }
    return AcceptClient();
}

void NamedPipe::NamedPipeReadThread() {
    MMTimer timer;
    bool connected = AttemptConnect();
    if (usePrependedLengthHeader)
        amountToRead = 1;
    while (connected) {
        while (isConnected) {
            if (amountToRead == 0) {
                timer.Sleep();
                continue;
            }
            // Blocks in the receive call; closing the pipe wakes it with an end of stream.
            uint64_t count = 0;
            if (ReadData(readBuffer, amountToRead, count) && readDataCallback != nullptr) {
                readDataCallback(readDataContext, readBuffer, count);
            }
        }
        if (disconnectCallback != nullptr)
            disconnectCallback(disconnectContext);
        connected = !isClient && ListenAgain();
    }
}

// Writes what senders queued for a peer that was slow to take it. Holds sendLock except while
// it waits for room, and gives up on a peer that takes nothing for the stall limit.
void NamedPipe::NamedPipeWriteThread() {
    std::unique_lock<std::recursive_mutex> guard(sendLock);
    while (!stopping) {
        if (outboundHead == outbound.size()) {
            outboundReady.wait(guard);
            continue;
        }
        if (!isConnected) {
            DropOutbound();
            continue;
        }
        iovec part{outbound.data() + outboundHead, outbound.size() - outboundHead};
        iovec* parts = &part;
        int count = 1;
        ssize_t written = WriteNow(parts, count);
        if (written < 0) {
            Break();
            DropOutbound();
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (written > 0) {
            Advance(static_cast<size_t>(written));
            lastProgress = now;
            CompactOutbound();
            continue;
        }
        auto deadline = lastProgress + std::chrono::milliseconds(writeStallLimitMs);
        if (now >= deadline) {
            ReportStall(outbound.size() - outboundHead);
            Break();
            DropOutbound();
            continue;
        }
        int waitMs = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        int fd = pipeHandle;
        guard.unlock();
        pollfd ready{fd, POLLOUT, 0};
        RetryOnEintr([&] { return poll(&ready, 1, waitMs); });
        guard.lock();
    }
}

void NamedPipe::ClosePipe() {
    {
        std::lock_guard<std::mutex> guard(fdLock);
        // A server between two clients stops listening; one still waiting for its first client
        // goes on waiting, as it always has.
        if (connections > 0)
            closedByOwner = true;
        if (closedByOwner && listenHandle >= 0)
            shutdown(listenHandle, SHUT_RDWR);
        if (isConnected) {
            isConnected = false;
            shutdown(pipeHandle, SHUT_RDWR);
        }
    }
    // Nothing can queue once the pipe is not connected; what waits is counted now, so an owner
    // that reads the count after closing reads the final figure.
    std::lock_guard<std::recursive_mutex> sending(sendLock);
    DropOutbound();
}

void NamedPipe::Break() {
    std::lock_guard<std::mutex> guard(fdLock);
    isConnected = false;
    if (pipeHandle >= 0)
        shutdown(pipeHandle, SHUT_RDWR);
}

void NamedPipe::ReportStall(size_t unsent) {
    Timer::printfTime("[Pipe] Peer took nothing for %d ms; %d bytes not sent, closing %s\n",
                      writeStallLimitMs, ClampToInt(unsent), pipeName);
}

void NamedPipe::DropOutbound() {
    droppedMessages += outboundMessages.size();
    outboundMessages.clear();
    // A large queue gives its memory back; a small one keeps it for the next burst.
    if (outbound.capacity() > kInboundSize) {
        std::vector<uint8_t>().swap(outbound);
    } else {
        outbound.clear();
    }
    outboundHead = 0;
}

void NamedPipe::Advance(size_t written) {
    outboundHead += written;
    while (written > 0) {
        uint32_t& rest = outboundMessages.front();
        if (written < rest) {
            rest -= static_cast<uint32_t>(written);
            return;
        }
        written -= rest;
        outboundMessages.pop_front();
    }
}

void NamedPipe::CompactOutbound() {
    if (outboundHead == outbound.size()) {
        DropOutbound();
    } else if (outboundHead >= kInboundSize && outboundHead * 2 >= outbound.size()) {
        outbound.erase(outbound.begin(), outbound.begin() + static_cast<ptrdiff_t>(outboundHead));
        outboundHead = 0;
    }
}

void NamedPipe::SetReadDataCallback(NamedPipeReadCallback callback, void* context) {
    readDataCallback = callback;
    readDataContext = context;
}

void NamedPipe::SetDisconnectCallback(NamedPipeDisconnectCallback callback, void* context) {
    disconnectCallback = callback;
    disconnectContext = context;
}

uint64_t NamedPipe::SendData(const void* bytes, uint64_t length) {
    if (!isConnected)
        return 0;
    if (length > kMaxMessage) {
        Timer::printfTime("[Pipe] Cannot send more than %d bytes! (Requested to send %d.)\n",
                          static_cast<int>(kMaxMessage), static_cast<int>(length));
        return 0;
    }
    uint8_t header[kHeaderSize] = {static_cast<uint8_t>(length >> 8),
                                   static_cast<uint8_t>(length & 0xFF)};
    iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(bytes), length}};
    iovec* next = usePrependedLengthHeader ? parts : parts + 1;
    int count = usePrependedLengthHeader ? 2 : 1;
    std::lock_guard<std::recursive_mutex> guard(sendLock);
    if (!isConnected)
        return 0;
    return useReadThread ? SendOrQueue(next, count, length) : SendAndWait(next, count, length);
}

ssize_t NamedPipe::WriteNow(iovec*& parts, int& count) {
    // A small frame is joined into one buffer: the kernel takes one buffer through send() for
    // less than a header and a body through sendmsg(), and small frames are where that shows.
    constexpr size_t kJoinLimit = 1024;
    const size_t total = Total(parts, count);
    ssize_t written;
    if (count == 1 || total <= kJoinLimit) {
        uint8_t joined[kJoinLimit];
        const void* from = parts->iov_base;
        if (count > 1) {
            size_t at = 0;
            for (int i = 0; i < count; ++i) {
                memcpy(joined + at, parts[i].iov_base, parts[i].iov_len);
                at += parts[i].iov_len;
            }
            from = joined;
        }
        written = RetryOnEintr(
            [&] { return send(pipeHandle, from, total, MSG_NOSIGNAL | MSG_DONTWAIT); });
    } else {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        written = RetryOnEintr(
            [&] { return sendmsg(pipeHandle, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
    }
    if (written < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    // Step over what went out; a message may leave in pieces when the peer is slow.
    size_t left = static_cast<size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
        left -= parts->iov_len;
        ++parts;
        --count;
    }
    if (count > 0) {
        parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
        parts->iov_len -= left;
    }
    return written;
}

uint64_t NamedPipe::SendOrQueue(iovec* parts, int count, uint64_t length) {
    size_t waiting = outbound.size() - outboundHead;
    if (waiting == 0) {
        if (WriteNow(parts, count) < 0) {
            Break();
            return 0;
        }
        if (count == 0)
            return length;
        // The stall clock starts with the first byte that has to wait.
        lastProgress = std::chrono::steady_clock::now();
    } else if (waiting + Total(parts, count) > kMaxQueuedBytes) {
        Timer::printfTime("[Pipe] Message of %d bytes refused: %d bytes already wait for the "
                          "peer on %s\n",
                          static_cast<int>(length), ClampToInt(waiting), pipeName);
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const uint8_t* base = static_cast<const uint8_t*>(parts[i].iov_base);
        outbound.insert(outbound.end(), base, base + parts[i].iov_len);
    }
    outboundMessages.push_back(static_cast<uint32_t>(Total(parts, count)));
    outboundReady.notify_one();
    return length;
}

uint64_t NamedPipe::SendAndWait(iovec* parts, int count, uint64_t length) {
    lastProgress = std::chrono::steady_clock::now();
    while (count > 0) {
        ssize_t written = WriteNow(parts, count);
        if (written < 0) {
            Break();
            return 0;
        }
        auto now = std::chrono::steady_clock::now();
        if (written > 0) {
            lastProgress = now;
            continue;
        }
        auto deadline = lastProgress + std::chrono::milliseconds(writeStallLimitMs);
        if (now >= deadline) {
            ReportStall(Total(parts, count));
            Break();
            return 0;
        }
        pollfd ready{pipeHandle, POLLOUT, 0};
        int waitMs = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        RetryOnEintr([&] { return poll(&ready, 1, waitMs); });
        if (!isConnected)
            return 0;
    }
    return length;
}

bool NamedPipe::ReadData(void* destination, uint64_t size, uint64_t& bytesRead) {
    bytesRead = 0;
    if (!isConnected)
        return false;
    std::lock_guard<std::recursive_mutex> guard(readLock);
    amountToRead = size;
    amountRead = 0;
    uint8_t* target = static_cast<uint8_t*>(destination);
    bool ok = usePrependedLengthHeader ? ReadMessage(target, size) : ReadRaw(target, size);
    inboundBuffered = inboundTail - inboundHead;
    bytesRead = amountRead;
    return ok;
}

bool NamedPipe::ReceiveMore() {
    if (inboundHead > 0) {
        memmove(inbound.data(), inbound.data() + inboundHead, inboundTail - inboundHead);
        inboundTail -= inboundHead;
        inboundHead = 0;
    }
    uint8_t* at = inbound.data() + inboundTail;
    const size_t room = inbound.size() - inboundTail;
    // Bytes often follow bytes within microseconds (the rest of a burst, or the peer's answer to
    // what a callback just sent). Looking for them a moment before blocking costs less than
    // waking a sleeping reader, which the sender would otherwise pay for with each message.
    // While looking, poll does not wait (and reads the queue without taking the lock that the
    // peer's send takes). Then it waits, in poll rather than in recv: the socket's wait queue
    // serves both directions, and a reader asleep in recv is woken each time the peer takes
    // bytes this side sent, only to find nothing and sleep again.
    ssize_t count = -1;
    bool wouldBlock = true;
    const auto until = lastReceived + kLookBeforeBlocking;
    while (wouldBlock) {
        const int waitMs = std::chrono::steady_clock::now() < until ? 0 : -1;
        pollfd ready{pipeHandle, POLLIN, 0};
        if (RetryOnEintr([&] { return poll(&ready, 1, waitMs); }) == 0) {
            std::this_thread::yield();
            continue;
        }
        count = recv(pipeHandle, at, room, MSG_DONTWAIT);
        wouldBlock = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    if (count <= 0) {
        // End of stream or a broken connection: the peer is gone.
        isConnected = false;
        return false;
    }
    inboundTail += static_cast<size_t>(count);
    lastReceived = std::chrono::steady_clock::now();
    return true;
}

bool NamedPipe::ReadMessage(uint8_t* destination, uint64_t size) {
    while (inboundTail - inboundHead < kHeaderSize) {
        if (!ReceiveMore())
            return false;
    }
    uint32_t length =
        static_cast<uint32_t>(inbound[inboundHead] << 8 | inbound[inboundHead + 1]);
    while (inboundTail - inboundHead < kHeaderSize + length) {
        if (!ReceiveMore())
            return false;
    }
    const uint8_t* body = inbound.data() + inboundHead + kHeaderSize;
    inboundHead += kHeaderSize + length;
    bool intoOwnBuffer = destination == readBuffer;
    if (length >= readBufferSize) {
        Timer::printfTime(
            "[Pipe] Pipe said there was %d bytes in the message, but our buffer is only %d "
            "bytes! Growing buffer!\n",
            static_cast<int>(length), static_cast<int>(readBufferSize));
        SetBufferSize(static_cast<int32_t>(length));
        if (intoOwnBuffer)
            destination = readBuffer;
    }
    // A message longer than a caller's destination is consumed whole (so the next message still
    // starts at a header), and only what fits is copied out.
    bool fits = intoOwnBuffer || length <= size;
    uint64_t copied = fits ? length : size;
    if (copied > 0)
        memcpy(destination, body, copied);
    amountRead = copied;
    if (fits)
        return true;
    Timer::printfTime("[Pipe] Message of %d bytes cut to the %d bytes of the destination on %s\n",
                      static_cast<int>(length), static_cast<int>(size), pipeName);
    return false;
}

bool NamedPipe::ReadRaw(uint8_t* destination, uint64_t size) {
    if (destination == readBuffer && size > readBufferSize)
        size = readBufferSize;
    if (size == 0)
        return false;
    size_t buffered = inboundTail - inboundHead;
    if (buffered > 0) {
        size_t copied = static_cast<size_t>(std::min<uint64_t>(buffered, size));
        memcpy(destination, inbound.data() + inboundHead, copied);
        inboundHead += copied;
        amountRead = copied;
        return true;
    }
    ssize_t count = RetryOnEintr([&] { return recv(pipeHandle, destination, size, 0); });
    if (count <= 0) {
        isConnected = false;
        return false;
    }
    amountRead = static_cast<uint64_t>(count);
    return true;
}

uint64_t NamedPipe::Available() {
    if (!isConnected)
        return 0;
    int waiting = 0;
    if (ioctl(pipeHandle, FIONREAD, &waiting) != 0 || waiting < 0)
        return 0;
    return static_cast<uint64_t>(waiting) + inboundBuffered;
}

void NamedPipe::SetBufferSize(int32_t size) {
    if (size < 1 || size > static_cast<int32_t>(kMaxMessage))
        throw std::range_error("size");
    uint8_t* replacement = new uint8_t[size];
    delete[] readBuffer;
    readBuffer = replacement;
    readBufferSize = static_cast<uint32_t>(size);
}
