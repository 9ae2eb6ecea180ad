// A mailbox message: a target address, a block of data bytes and a sender-chosen number, and
// its serialised form (little-endian 8-byte header, then the data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DrovoCommonExport.h"

class Mailbox;

// The view of a message that a client's callback receives; valid only during the call.
struct DROVO_COMMON_API MailboxMessageData {
    MailboxMessageData();

    char address[5];       // the target's four address bytes, then a NUL
    uint16_t dataLength;   // bytes at data
    uint16_t messageType;  // carried unchanged, never interpreted; 0 when made without one
    uint8_t* data;         // the message's own copy of the data
};

// One message on the heap. It owns its data copy. Only the broker builds messages from parts
// (Mailbox::CreateMessage); transports build them from received bytes. Messages the kit makes
// hold their data in the same allocation as the object, so making one is one allocation; the
// class's own operator new and delete keep every message, however made, freed the same way.
class DROVO_COMMON_API MailboxMessage {
  public:
    // Largest data block whose serialised form still fits an unsigned 16-bit length.
    static constexpr uint16_t kMaxDataLength = 65527;
    static constexpr uint16_t kHeaderSize = 8;

    // Parses the serialised form. Throws MailboxError when the buffer is shorter than the header,
    // null, or shorter than the header plus the data length it announces; nothing is read past
    // length bytes. The result is not marked as received from a remote peer.
    MailboxMessage(const uint8_t* bytes, uint16_t length);
    ~MailboxMessage();
    MailboxMessage(const MailboxMessage&) = delete;
    MailboxMessage& operator=(const MailboxMessage&) = delete;

    static void* operator new(std::size_t size);
    static void operator delete(void* block) noexcept;

    const MailboxMessageData& GetData() const { return messageData; }
    bool GetIsReceivedFromRemote() const { return isReceivedFromRemote; }
    void SetIsReceivedFromRemote(bool value) { isReceivedFromRemote = value; }

    // A new buffer (released by the caller with delete[]) holding the serialised form, its length
    // stored in totalLength. Null, with totalLength untouched, when the data is longer than
    // kMaxDataLength.
    uint8_t* GetDataSerializedBinary(uint16_t& totalLength) const;

  private:
    friend class Mailbox;
    friend class MailboxTransport;

    struct InlineData {};

    // A message and its data in one allocation.
    static MailboxMessage* Make(const char* address, const void* data, uint16_t length,
                                uint16_t messageType);
    // Parses as the constructor from bytes does, into one allocation; throws the same way.
    static MailboxMessage* Parse(const uint8_t* bytes, uint16_t length);
    MailboxMessage(InlineData, const char* address, const void* data, uint16_t length,
                   uint16_t messageType);
    // Fills a block that Parse allocated for dataLength bytes, the length it already checked
    // against the buffer, so the copy can never outgrow the allocation.
    MailboxMessage(InlineData, const uint8_t* bytes, uint16_t dataLength);
    static uint16_t CheckSerialised(const uint8_t* bytes, uint16_t length);
    uint8_t* InlineBytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    // Writes the serialised form into out (resized to fit); false, with the overflow line, when
    // the data is too long.
    bool SerializeInto(std::vector<uint8_t>& out) const;
    uint16_t SerializedLength() const;
    void WriteSerialized(uint8_t* buffer) const;

    MailboxMessage(const char* address, const void* data, uint16_t length);
    MailboxMessage(const char* address, const void* data, uint16_t length, uint16_t messageType);
    // Reassigns every field of an existing message, with a fresh data copy.
    void Initialize(const char* address, const void* data, uint16_t length, uint16_t messageType);
    void ReleaseData();

    MailboxMessageData messageData;  // first, so the message and its view share one address
    bool isReceivedFromRemote;
    bool dataInline;  // the data lies right behind the object, in its allocation
};
