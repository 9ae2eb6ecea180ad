// One end of a local, per-user message pipe between two processes. The server end creates the
// pipe and waits for one client; the client end retries about every millisecond until the
// server exists. Optionally every message travels behind a big-endian two-byte length header,
// and optionally a read thread of the object's own connects and hands each message to a
// callback.
//
// On Linux the pipe "\\.\pipe\NAME" is a Unix domain stream socket in the abstract namespace
// under that same path, so no file is left behind; the server accepts only peers that run as
// its own user.
//
// Reading: bytes come from the socket with as few receive calls as possible (one call brings
// every message that is waiting) into an inbound buffer, where messages are cut apart; a message
// is written with one call.
//
// Writing never waits on the peer while the object has a read thread: what the socket does not
// take at once queues, in order, for the object's writer thread. A peer that takes nothing for
// the write stall limit (5 s) breaks the pipe, and a message that would queue more than 32 MB for
// a peer that is that far behind is refused. Without a read thread a write waits instead, with the
// same stall limit. Messages that were accepted but had not gone out whole when the connection
// ended are dropped and counted (GetDroppedMessageCount).
//
// A server end with a read thread serves one client at a time: whatever ends a connection (the
// peer hanging up, a failed read or write, the stall limit, Break) other than ClosePipe or
// destruction, it listens again under the same name for its next client.
//
// Locks: sendLock keeps one writer at a time and the outgoing queue in order; readLock serialises
// readers and guards the inbound buffer. Neither is held across a wait on the peer, except
// readLock in a blocking ReadData, which only readers share. The read callback runs on the read
// thread without any lock of this object held, so it may send.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "DrovoCommonExport.h"

struct iovec;

// Called by the read thread after each complete message: the context given with the callback,
// the bytes (valid until the next read) and their count.
typedef void (*NamedPipeReadCallback)(void* context, uint8_t* bytes, uint64_t length);
// Called by the read thread when a connection it served has ended, before a server end listens
// again, so that nothing the callback clears can outlive the connection it belonged to.
typedef void (*NamedPipeDisconnectCallback)(void* context);

class DROVO_COMMON_API NamedPipe {
  public:
    static constexpr int kPipeNameSize = 256;
    static constexpr uint32_t kMaxMessage = 65535;
    // The abstract socket address holds the path without a terminator behind one NUL byte, which
    // leaves room for names of at most this many characters.
    static constexpr int kMaxNameLength = 98;
    // A peer that takes no byte for this long while a message waits for it breaks the pipe.
    static constexpr int kWriteStallLimitMs = 5000;
    // Bytes that may wait for a slow peer; a message that would pass it is refused.
    static constexpr size_t kMaxQueuedBytes = 32u << 20;
    // Room for several messages, so that one receive call brings all that are waiting, and always
    // for the rest of a message that has begun.
    static constexpr size_t kInboundSize = 256 * 1024;

    explicit NamedPipe(bool isClient = true, bool useReadThread = false);
    // Interrupts a server waiting for its client, a client still retrying and a read in
    // progress, then waits for the read thread. Must not run on the read thread itself.
    ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    // Builds the path and creates (server) or opens (client) the pipe. With the read thread,
    // connecting goes on there and the result is true; otherwise the result says whether the
    // connection is up. False, with a line, for a null, empty or too long name, or when this
    // object already made its pipe.
    bool CreatePipe(const char* name);
    // Disconnects when connected; the read thread ends at its next check and a server end does
    // not listen again. Messages still queued for the peer are dropped and counted.
    void ClosePipe();
    // Ends the connection as a failed peer would: a server end with a read thread then listens
    // for its next client; a client end stays unconnected. Does not block; safe on any thread.
    void Break();
    // Writes one message with one call. With a read thread it never waits: what the socket does
    // not take queues for the writer thread, and a message that would queue more than
    // kMaxQueuedBytes is refused with a line. Without one it waits while the peer's side is full,
    // for at most the stall limit. Returns the payload bytes accepted (the header not counted);
    // 0 when not connected, above 65,535 bytes, refused, or on failure. A failed write, or a peer
    // that takes nothing for the stall limit, marks the pipe not connected.
    uint64_t SendData(const void* bytes, uint64_t length);
    // Reads one message (with the header) or what one read returns (without), blocking until
    // bytes arrive. Messages already in the inbound buffer are served without a system call. Never writes more than size bytes into a caller's destination: a longer
    // message is cut, reported with a line, and the read counts as failed. End of stream or a
    // read error marks the pipe not connected.
    bool ReadData(void* destination, uint64_t size, uint64_t& bytesRead);
    // Bytes waiting to be read (those already received into the inbound buffer included); 0 when
    // not connected or when asking fails.
    uint64_t Available();

    bool IsConnected() const { return isConnected; }
    uint64_t GetAmountRead() const { return amountRead; }
    uint64_t GetAmountToRead() const { return amountToRead; }
    void SetAmountToRead(uint32_t amount) { amountToRead = amount; }
    bool GetUsePrependedLengthHeader() const { return usePrependedLengthHeader; }
    void SetUsePrependedLengthHeader(bool use) { usePrependedLengthHeader = use; }
    // Set before CreatePipe; the read thread reads it without a lock.
    void SetReadDataCallback(NamedPipeReadCallback callback, void* context);
    // Set before CreatePipe; the read thread calls it without any lock of this object held.
    void SetDisconnectCallback(NamedPipeDisconnectCallback callback, void* context);
    // Messages that SendData accepted (answered with their length) but that never went out whole,
    // because the connection ended while they waited for the peer; over the object's life.
    uint64_t GetDroppedMessageCount() const { return droppedMessages; }
    // Connections this object has made so far. A watcher that sees it change knows the peer
    // changed, even when it never saw the pipe unconnected in between.
    uint64_t GetConnectionCount() const { return connections; }
    const char* GetPipeName() const { return pipeName; }

  private:
    friend struct NamedPipeTestAccess;

    bool AttemptConnect();
    bool AcceptClient();
    bool ConnectAsClient();
    bool PublishConnection(int fd);
    // Server end after a connection ended: drops what waited for the old peer, closes its
    // connection and listens again. False when it must not (closed by the owner, destroyed) or
    // cannot (the name is taken).
    bool ListenAgain();
    void NamedPipeReadThread();
    void NamedPipeWriteThread();
    // Replaces the read buffer; a size outside 1 to 65,535 throws std::range_error("size").
    void SetBufferSize(int32_t size);
    // Receives once, blocking, into the free end of the inbound buffer. False at end of stream
    // or on error, which mark the pipe not connected. Needs readLock.
    bool ReceiveMore();
    bool ReadMessage(uint8_t* destination, uint64_t size);
    bool ReadRaw(uint8_t* destination, uint64_t size);
    bool CreateListener();
    // Writes without waiting; the iovecs are advanced past what went out. -1 on a failed socket.
    ssize_t WriteNow(struct iovec*& parts, int& count);
    uint64_t SendAndWait(struct iovec* parts, int count, uint64_t length);
    uint64_t SendOrQueue(struct iovec* parts, int count, uint64_t length);
    void ReportStall(size_t unsent);
    void DropOutbound();     // needs sendLock; counts the messages that had not gone out whole
    void Advance(size_t written);  // needs sendLock; what the writer thread wrote from the queue
    void CompactOutbound();  // needs sendLock
    int StallLimitMs() const { return writeStallLimitMs; }

    char pipeName[kPipeNameSize];
    std::atomic<int> pipeHandle;    // the connection; guarded by fdLock for shutdown and close
    std::atomic<int> listenHandle;  // server only, until its client is accepted; fdLock as above
    std::atomic<bool> isConnected;
    const bool isClient;
    std::atomic<bool> keepConnecting;  // false once the object is being destroyed
    std::atomic<bool> usePrependedLengthHeader;
    uint8_t* readBuffer;      // used by readers under readLock
    uint32_t readBufferSize;  // guarded by readLock
    std::atomic<uint64_t> amountRead;
    std::atomic<uint64_t> amountToRead;
    const bool useReadThread;
    std::recursive_mutex sendLock;
    std::recursive_mutex readLock;
    std::mutex fdLock;  // publishing, shutting down and closing the two descriptors
    NamedPipeReadCallback readDataCallback;
    void* readDataContext;
    NamedPipeDisconnectCallback disconnectCallback;
    void* disconnectContext;
    std::atomic<bool> closedByOwner;  // ClosePipe ran: a server end does not listen again
    std::atomic<uint64_t> connections;
    std::atomic<uint64_t> droppedMessages;
    std::thread readThread;
    bool created;
    int createError;  // errno of a failed server creation, reported by the connect step

    std::vector<uint8_t> inbound;  // guarded by readLock; bytes [inboundHead, inboundTail) unread
    size_t inboundHead;
    size_t inboundTail;
    std::atomic<size_t> inboundBuffered;  // inboundTail - inboundHead after the last read
    std::chrono::steady_clock::time_point lastReceived;  // guarded by readLock

    std::vector<uint8_t> outbound;  // guarded by sendLock; bytes [outboundHead, end) wait
    size_t outboundHead;
    // Guarded by sendLock: the bytes still to write of each queued message, oldest first (the
    // first may have gone out in part), so that a break can count what it drops.
    std::deque<uint32_t> outboundMessages;
    std::chrono::steady_clock::time_point lastProgress;  // guarded by sendLock
    std::condition_variable_any outboundReady;           // with sendLock
    std::thread writeThread;
    std::atomic<bool> stopping;  // the writer thread ends
    int writeStallLimitMs;
    static std::atomic<int> defaultWriteStallLimitMs;  // tests shorten it
};
