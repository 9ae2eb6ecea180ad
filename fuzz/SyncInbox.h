// A mailbox client for the transport fuzzers: records what the broker delivers to it, so a
// target can send its inputs, then one marker message, and wait for the marker to know that
// every earlier message was handled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Mailbox.h"

struct Delivered {
    uint16_t type;
    std::string data;
    bool operator==(const Delivered& other) const {
        return type == other.type && data == other.data;
    }
};

class SyncInbox {
  public:
    static constexpr const char* kAddress = "SYNC";

    static bool Callback(const MailboxMessageData& message, void* context, bool) {
        auto* inbox = static_cast<SyncInbox*>(context);
        std::lock_guard<std::mutex> guard(inbox->m_lock);
        inbox->m_delivered.push_back(
            {message.messageType,
             std::string(reinterpret_cast<const char*>(message.data), message.dataLength)});
        inbox->m_changed.notify_all();
        return true;
    }

    // Waits up to ten seconds for count deliveries; hands them over and starts afresh.
    bool Take(size_t count, std::vector<Delivered>& out) {
        std::unique_lock<std::mutex> guard(m_lock);
        bool arrived = m_changed.wait_for(guard, std::chrono::seconds(10),
                                          [&] { return m_delivered.size() >= count; });
        out.swap(m_delivered);
        m_delivered.clear();
        return arrived;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivered> m_delivered;
};

// The serialised form of a message to address (four bytes), as a peer writes it.
inline std::string SerialisedMessage(const char* address, uint16_t type, const std::string& data) {
    std::string bytes(address, 4);
    bytes.push_back(static_cast<char>(data.size() & 0xFF));
    bytes.push_back(static_cast<char>(data.size() >> 8));
    bytes.push_back(static_cast<char>(type & 0xFF));
    bytes.push_back(static_cast<char>(type >> 8));
    return bytes + data;
}

// What the broker must deliver to the inbox for one received block of bytes: nothing unless
// it is a whole message addressed to the inbox.
inline bool ExpectedDelivery(const uint8_t* bytes, size_t size, Delivered& out) {
    if (size < 8 || std::memcmp(bytes, SyncInbox::kAddress, 4) != 0)
        return false;
    const size_t length = bytes[4] | bytes[5] << 8;
    if (length > size - 8)
        return false;
    out = {static_cast<uint16_t>(bytes[6] | bytes[7] << 8),
           std::string(reinterpret_cast<const char*>(bytes + 8), length)};
    return true;
}
