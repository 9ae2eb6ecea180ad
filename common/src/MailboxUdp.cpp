/*
 * Runs a mailbox transport over one IPv4 UDP socket. A peer subscribes or unsubscribes by sending
 * a one-byte datagram, and every longer datagram is parsed as a message and delivered. Send
 * reaches the one remote this side subscribed to plus every subscribed client, and each client is
 * keyed by its address and port. Initialize opens the socket and an eventfd and starts a thread
 * that receives datagrams and sweeps out clients idle longer than clientTimeoutSeconds; Shutdown
 * signals the eventfd, joins that thread, then closes both handles. lock guards the socket, the
 * client table and the remote address, while lifecycleLock orders Initialize against Shutdown.
 */
#include "MailboxUdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "PosixCall.h"

namespace {

using utl::Timer;

// Every datagram fits this buffer, so the received count is at most 65535 and the uint16_t cast in
// ReceiveDatagrams cannot truncate it.
constexpr size_t kReceiveSize = 65535;
// A flood must not keep the thread from seeing a stop request or a due sweep.
constexpr int kDatagramsPerWake = 64;
// Returned by Send and InternalSend to mark a refused send, as distinct from a count of
// deliveries.
constexpr uint64_t kAllBits = std::numeric_limits<uint64_t>::max();

struct Endpoint {
    char dotted[INET_ADDRSTRLEN];
    int port;
};

Endpoint Describe(const sockaddr_in& address) {
    Endpoint endpoint{};
    inet_ntop(AF_INET, &address.sin_addr, endpoint.dotted, sizeof endpoint.dotted);
    endpoint.port = ntohs(address.sin_port);
    return endpoint;
}

}  // namespace

// A one-byte datagram of subscribeValue adds the sender as a client and one of unsubscribeValue
// removes it. A client that neither resubscribes nor receives a Send for 15 seconds is swept out.
MailboxUdp::MailboxUdp()
    : isRunning(false),
      isInitialized(false),
      udpSocket(-1),
      localPort(0),
      remoteAddress{},
      subscribeValue(0xFF),
      unsubscribeValue(0x00),
      clientTimeoutSeconds(15.0f),
      boundPort(0),
      wakeHandle(-1),
      maxClients(kMaxClients),
      tableFullReported(false),
      receiveBuffer(kReceiveSize) {}

MailboxUdp::~MailboxUdp() {
    Shutdown();
}

uint64_t MailboxUdp::ClientKey(const sockaddr_in& address) {
    // The address and port bytes as they stand in the socket address, each read as a
    // little-endian number.
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&address.sin_addr);
    const uint8_t* port = reinterpret_cast<const uint8_t*>(&address.sin_port);
    uint64_t ipValue = static_cast<uint64_t>(ip[0]) | static_cast<uint64_t>(ip[1]) << 8 |
                       static_cast<uint64_t>(ip[2]) << 16 | static_cast<uint64_t>(ip[3]) << 24;
    uint64_t portValue = static_cast<uint64_t>(port[0]) | static_cast<uint64_t>(port[1]) << 8;
    return ipValue << 32 | portValue;
}

// If opening fails, isInitialized stays false, so a later call can try again. isRunning is set
// before the thread starts so that its loop runs.
void MailboxUdp::Initialize(uint16_t port) {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock);
    if (isInitialized)
        return;
    if (!OpenSocket(port))
        return;
    isRunning = true;
    updateThread = std::thread(&MailboxUdp::MailboxUdpThread, this);
    isInitialized = true;
}

// A port of 0 lets the system choose one; getsockname then reads the chosen port into boundPort.
// Each failure closes the socket it opened.
bool MailboxUdp::OpenSocket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Timer::printfTime("[MailboxUdp] socket() Failed!\n");
        return false;
    }
    localPort = port;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Any local address, so brokers on other machines can subscribe to this one.
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        Timer::printfTime("[MailboxUdp] bind() Failed!\n");
        close(fd);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        Timer::printfTime("[MailboxUdp] ioctlsocket() failed: %d\n", errno);
        close(fd);
        return false;
    }
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        Timer::printfTime("[MailboxUdp] socket() Failed!\n");
        close(fd);
        return false;
    }
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    boundPort = ntohs(local.sin_port);
    wakeHandle = wake;
    std::lock_guard<std::mutex> guard(lock);
    udpSocket = fd;
    return true;
}

void MailboxUdp::Shutdown() {
    std::lock_guard<std::mutex> lifecycle(lifecycleLock);
    if (!isInitialized)
        return;
    isRunning = false;
    uint64_t one = 1;
    // The write makes the eventfd readable, so a poll with no timeout returns at once.
    ssize_t woken = write(wakeHandle, &one, sizeof one);
    (void)woken;  // the counter cannot overflow from one write; the thread also sees isRunning
    // Joining from the update thread itself would never return, so that thread is detached
    // instead.
    bool onOwnThread = updateThread.get_id() == std::this_thread::get_id();
    if (onOwnThread) {
        updateThread.detach();
    } else if (updateThread.joinable()) {
        updateThread.join();
    }
    // The handles are closed only after the thread has stopped, and under lock, so Send and the
    // subscribe calls cannot use a socket that is being closed.
    std::lock_guard<std::mutex> guard(lock);
    close(udpSocket);
    udpSocket = -1;
    // A thread that called Shutdown itself sees the stop before it polls again.
    close(wakeHandle);
    wakeHandle = -1;
    boundPort = 0;
    isInitialized = false;
}

// Called with lock held. Returns 1 when sendto accepted the datagram, 0 when it failed, and
// kAllBits when the length is too large to pass.
uint64_t MailboxUdp::InternalSend(const sockaddr_in& destination, const uint8_t* bytes,
                                  uint64_t length) {
    if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return kAllBits;
    ssize_t sent = RetryOnEintr([&] {
        return sendto(udpSocket, bytes, length, 0, reinterpret_cast<const sockaddr*>(&destination),
                      sizeof destination);
    });
    return sent >= 0 ? 1 : 0;
}

uint64_t MailboxUdp::Send(const uint8_t* bytes, uint64_t length) {
    // Receivers read any one-byte datagram as a subscribe or unsubscribe request, so a message
    // must be at least two bytes long.
    if (length <= 1) {
        Timer::printfTime("[MailboxUdp] Send() failed: Cannot send length <= 1.\n");
        return kAllBits;
    }
    std::lock_guard<std::mutex> guard(lock);
    uint64_t count = 0;
    // One datagram per endpoint: a side that subscribed to us while we subscribed to it is both
    // our remote and our client, and must not get every message twice. Only real hand-overs
    // count; an oversized datagram reached nobody.
    bool subscribed = IsSubscribedLocked();
    uint64_t remoteKey = subscribed ? ClientKey(remoteAddress) : 0;
    if (subscribed && InternalSend(remoteAddress, bytes, length) == 1)
        ++count;
    for (auto& entry : clients) {
        // Every send renews every client's time-out, including the one skipped as the remote, so a
        // client is swept out only after a full period with neither a send nor a resubscribe.
        entry.second.timer.reset();
        if (subscribed && entry.first == remoteKey)
            continue;
        if (InternalSend(entry.second.address, bytes, length) == 1)
            ++count;
    }
    return count;
}

bool MailboxUdp::SubscribeToRemote(const char* address, uint16_t port) {
    std::lock_guard<std::mutex> guard(lock);
    if (IsSubscribedLocked())
        return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    if (address == nullptr || inet_pton(AF_INET, address, &remote.sin_addr) != 1) {
        Timer::printfTime("[MailboxUdp] inet_pton() failed!\n");
        return false;
    }
    remote.sin_port = htons(port);
    remoteAddress = remote;
    // The result is not checked: the subscription is recorded even if the datagram was never
    // handed over.
    InternalSend(remoteAddress, &subscribeValue, 1);
    return true;
}

bool MailboxUdp::UnsubscribeFromRemote() {
    std::lock_guard<std::mutex> guard(lock);
    if (!IsSubscribedLocked())
        return false;
    InternalSend(remoteAddress, &unsubscribeValue, 1);
    // Zeroing the address makes IsSubscribedLocked false again.
    remoteAddress = sockaddr_in{};
    return true;
}

MailboxAddressStatus MailboxUdp::GetRemoteAddressStatus(const char* /*name*/) {
    // The UDP transport learns no remote address list, so no name can be confirmed either way.
    return MAILBOX_ADDRESS_STATUS_UNKNOWN;
}

bool MailboxUdp::IsSubscribedToRemote() {
    std::lock_guard<std::mutex> guard(lock);
    return IsSubscribedLocked();
}

bool MailboxUdp::IsSubscribedLocked() const {
    return remoteAddress.sin_addr.s_addr != 0 && remoteAddress.sin_port != 0;
}

void MailboxUdp::OnLocalAddressesChanged(const uint32_t* /*addresses*/, uint64_t /*count*/) {}

// Blocks on the socket until a datagram comes, Shutdown wakes it, or the oldest client is due to
// time out; no pass runs while nothing happens.
void MailboxUdp::MailboxUdpThread() {
    // The handles are copied once. Shutdown closes them only after this thread has ended, so the
    // copies stay valid for the whole loop.
    int socketHandle = udpSocket;
    int wake = wakeHandle;
    auto nextSweep = std::chrono::steady_clock::time_point::max();
    while (isRunning) {
        auto now = std::chrono::steady_clock::now();
        if (now >= nextSweep)
            nextSweep = SweepTimedOutClients();
        // With no clients, nextSweep is the maximum time point and poll waits with no timeout.
        int waitMs = -1;
        if (nextSweep != std::chrono::steady_clock::time_point::max()) {
            // Rounding up keeps poll from returning just before the deadline and spinning: a sweep
            // due in 2.3 ms waits 3 ms.
            waitMs = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(nextSweep - now).count());
        }
        pollfd ready[2] = {{socketHandle, POLLIN, 0}, {wake, POLLIN, 0}};
        RetryOnEintr([&] { return poll(ready, 2, waitMs); });
        if (!isRunning)
            break;
        // A sweep is scheduled only when a new client was added. A client that resubscribes only
        // moves its own deadline later, and the existing schedule still covers it.
        if ((ready[0].revents & POLLIN) != 0 && ReceiveDatagrams(socketHandle)) {
            // A new client times out one full period from now at the earliest.
            auto due = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<float>(clientTimeoutSeconds));
            nextSweep = std::min(nextSweep, due);
        }
    }
}

bool MailboxUdp::ReceiveDatagrams(int socketHandle) {
    bool added = false;
    // Reading stops at the batch limit, on a stop request, or when the non-blocking socket is
    // empty.
    for (int i = 0; i < kDatagramsPerWake && isRunning; ++i) {
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        ssize_t count = RetryOnEintr([&] {
            return recvfrom(socketHandle, receiveBuffer.data(), receiveBuffer.size(), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&sender), &size);
        });
        // A zero-length datagram ends this batch without being delivered.
        if (count == 0) {
            Timer::printfTime("[MailboxUdp] Unexpected recvfrom return value: 0x%x.\n", 0);
            return added;
        }
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Timer::printfTime("[MailboxUdp] Socket error on recvfrom()!\n");
            }
            return added;
        }
        if (count == 1) {
            added = HandleSubscription(receiveBuffer[0], sender) || added;
        } else {
            HandleMessage(receiveBuffer.data(), static_cast<uint16_t>(count));
        }
    }
    return added;
}

std::chrono::steady_clock::time_point MailboxUdp::SweepTimedOutClients() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<uint64_t> expired;
    // Only clients that stay count toward the next sweep time.
    float oldest = 0.0f;  // elapsed seconds of the oldest client that stays
    for (const auto& entry : clients) {
        float elapsed = entry.second.timer.getElapsedTime();
        if (elapsed <= clientTimeoutSeconds) {
            oldest = std::max(oldest, elapsed);
            continue;
        }
        Endpoint endpoint = Describe(entry.second.address);
        Timer::printfTime(
            "[MailboxUdp] Client %s:%d has timed out. Marking [0x%016x] for removal.\n",
            endpoint.dotted, endpoint.port, static_cast<uint32_t>(entry.first));
        expired.push_back(entry.first);
    }
    // Keys are erased after the loop because erasing during the range loop would invalidate its
    // iterator.
    for (uint64_t key : expired)
        clients.erase(key);
    // Once the table has room again, the next time it fills is logged again.
    if (clients.size() < maxClients)
        tableFullReported = false;
    if (clients.empty())
        return std::chrono::steady_clock::time_point::max();
    // Just past the moment the oldest remaining client passes the time-out.
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<float>(clientTimeoutSeconds - oldest)) +
           std::chrono::milliseconds(1);
}

bool MailboxUdp::HandleSubscription(uint8_t value, const sockaddr_in& sender) {
    if (value != subscribeValue && value != unsubscribeValue) {
        Timer::printfTime("[MailboxUdp] Unexpected Sub/Unsub message value: 0x%x.\n", value);
        return false;
    }
    // The key and the printable endpoint are built before the lock is taken, which keeps the time
    // under lock short.
    uint64_t key = ClientKey(sender);
    Endpoint endpoint = Describe(sender);
    std::lock_guard<std::mutex> guard(lock);
    auto known = clients.find(key);
    if (value == subscribeValue) {
        // A client that is already known just has its timer restarted and counts as not new.
        if (known != clients.end()) {
            known->second.timer.reset();
            return false;
        }
        if (clients.size() >= maxClients) {
            // A flood of subscribers from ever new ports must not grow the table without end;
            // the line comes once each time the table fills.
            if (!tableFullReported) {
                Timer::printfTime("[MailboxUdp] Client table full (%d clients), refused %s:%d.\n",
                                  static_cast<int>(maxClients), endpoint.dotted, endpoint.port);
                tableFullReported = true;
            }
            return false;
        }
        clients[key].address = sender;
        Timer::printfTime("[MailboxUdp] Added client %s:%d. (key: 0x%016x)\n", endpoint.dotted,
                          endpoint.port, static_cast<uint32_t>(key));
        return true;
    }
    // An unsubscribe from an unknown sender is ignored without logging.
    if (known != clients.end()) {
        clients.erase(known);
        if (clients.size() < maxClients)
            tableFullReported = false;
        Timer::printfTime("[MailboxUdp] Removed client %s:%d. (key: 0x%016x)\n", endpoint.dotted,
                          endpoint.port, static_cast<uint32_t>(key));
    }
    return false;
}

void MailboxUdp::HandleMessage(const uint8_t* bytes, uint16_t length) {
    // No lock of ours is held here: the broker's SendMessage takes the broker's lock, under
    // which the broker calls our Send.
    DeliverReceivedMessage("MailboxUdp", bytes, length);
}
