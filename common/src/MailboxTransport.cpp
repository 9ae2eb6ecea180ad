/*
 * Base for mailbox transports. It holds the callback that receives parsed messages and a bounded
 * list of addresses reported by the remote side. Subclasses pass raw received bytes to
 * DeliverReceivedMessage, and they replace or empty the list through StoreRemoteAddresses and
 * ClearRemoteAddresses. remoteLock guards the list and its count against lookups from other
 * threads. The callback pointer is atomic, so it can be swapped while receive threads read it.
 */
#include "MailboxTransport.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "MailboxAddress.h"
#include "MailboxMessage.h"
#include "MailboxTransportCallback.h"
#include "Timer.h"

using utl::Timer;

MailboxTransport::MailboxTransport()
    : messageReceivedCallback(nullptr), remoteAddresses{}, remoteAddressCount(0) {}

MailboxTransport::~MailboxTransport() = default;

uint64_t MailboxTransport::GetDroppedMessageCount() {
    return 0;
}

void MailboxTransport::SetMessageReceivedCallback(MailboxTransportCallback* callback) {
    messageReceivedCallback.store(callback);
}

MailboxTransportCallback* MailboxTransport::GetMessageReceivedCallback() const {
    return messageReceivedCallback.load();
}

void MailboxTransport::DeliverReceivedMessage(const char* logPrefix, const uint8_t* bytes,
                                              uint16_t length) {
    // With no callback set, nothing is parsed and the bytes are discarded.
    MailboxTransportCallback* callback = GetMessageReceivedCallback();
    if (callback == nullptr)
        return;
    // Parse errors and exceptions from the callback are logged and not rethrown, so the receive
    // thread survives bad input. The unique_ptr frees the message if anything throws before
    // release hands ownership to the callback.
    try {
        std::unique_ptr<MailboxMessage> message(MailboxMessage::Parse(bytes, length));
        message->SetIsReceivedFromRemote(true);
        callback->OnMessageReceived(message.release());
    } catch (const std::exception& error) {
        Timer::printfTime("[%s] Exception creating mailbox message: %s\n", logPrefix, error.what());
    } catch (...) {
        Timer::printfTime("[%s] Exception creating mailbox message: %s\n", logPrefix,
                          "unknown exception");
    }
}

void MailboxTransport::GetAddressFromList(const uint32_t* list, uint64_t index,
                                          char text[5]) const {
    if (list == nullptr || text == nullptr)
        return;
    MailboxAddress::ToText(list[index], text);
}

void MailboxTransport::StoreRemoteAddresses(const uint32_t* addresses, uint64_t count) {
    // The count is capped so the fixed array can never be overrun; a longer list keeps its first
    // kMaxRemoteAddresses entries.
    uint64_t kept = std::min(count, kMaxRemoteAddresses);
    std::lock_guard<std::mutex> guard(remoteLock);
    if (kept > 0)
        std::memcpy(remoteAddresses, addresses, kept * sizeof(uint32_t));
    remoteAddressCount = kept;
}

void MailboxTransport::ClearRemoteAddresses() {
    std::lock_guard<std::mutex> guard(remoteLock);
    // The old entries stay in the array, but lookups scan only the first remoteAddressCount of
    // them.
    remoteAddressCount = 0;
}

bool MailboxTransport::HasRemoteAddress(uint32_t address) const {
    std::lock_guard<std::mutex> guard(remoteLock);
    return std::find(remoteAddresses, remoteAddresses + remoteAddressCount, address) !=
           remoteAddresses + remoteAddressCount;
}

bool MailboxTransport::HasRemoteAddress(const char* name) const {
    return HasRemoteAddress(MailboxAddress::FromName(name));
}

uint64_t MailboxTransport::GetRemoteAddressCount() const {
    std::lock_guard<std::mutex> guard(remoteLock);
    return remoteAddressCount;
}
