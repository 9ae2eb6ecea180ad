/*
 * Builds, parses and serialises mailbox messages. The wire form is a four-character address, a
 * little-endian data length at offset 4, a little-endian message type at offset 6, and then the
 * data from kHeaderSize on. A message keeps its data in one of two places. It may be a separate
 * heap array that it owns and frees through ReleaseData. Or, when made by Make or Parse, the data
 * sits in the same block as the object: they allocate sizeof(MailboxMessage) plus the data length
 * and construct in place, and dataInline tells ReleaseData which case holds. CheckSerialised
 * guards each parse before anything is allocated, and SerializedLength guards each write against
 * the 16-bit total wrapping.
 */
#include "MailboxMessage.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "DrovoLogWrite.h"
#include "MailboxAddress.h"
#include "MailboxError.h"

namespace {

// The low byte comes first, so the bytes 0x34, 0x12 read as 0x1234.
uint16_t ReadLittle16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void WriteLittle16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value & 0xFF);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

uint8_t* CopyBytes(const void* source, uint16_t length) {
    // Null data of a given length stands for that many zero bytes rather than a crash.
    uint8_t* copy = new uint8_t[length];
    // A zero length still returns a non-null array that the caller frees with delete[], so the
    // data pointer is set for every length.
    if (length == 0)
        return copy;
    if (source != nullptr) {
        std::memcpy(copy, source, length);
    } else {
        std::memset(copy, 0, length);
    }
    return copy;
}

}  // namespace

// The address is zero-filled, so it reads as an empty string that already has its terminator.
MailboxMessageData::MailboxMessageData()
    : address{0, 0, 0, 0, 0}, dataLength(0), messageType(0), data(nullptr) {}

void* MailboxMessage::operator new(std::size_t size) {
    return ::operator new(size);
}

void MailboxMessage::operator delete(void* block) noexcept {
    // Unsized: a message made with its data behind it is larger than the class.
    ::operator delete(block);
}

MailboxMessage::MailboxMessage(const char* address, const void* data, uint16_t length)
    : MailboxMessage(address, data, length, 0) {}

MailboxMessage::MailboxMessage(const char* address, const void* data, uint16_t length,
                               uint16_t messageType)
    : isReceivedFromRemote(false), dataInline(false) {
    Initialize(address, data, length, messageType);
}

MailboxMessage::MailboxMessage(InlineData, const char* address, const void* data,
                               uint16_t length, uint16_t messageType)
    : isReceivedFromRemote(false), dataInline(true) {
    MailboxAddress::ToText(MailboxAddress::FromName(address), messageData.address);
    messageData.dataLength = length;
    messageData.messageType = messageType;
    messageData.data = InlineBytes();
    if (length > 0 && data != nullptr) {
        std::memcpy(messageData.data, data, length);
    } else if (length > 0) {
        std::memset(messageData.data, 0, length);
    }
}

// The result is released with plain delete; the class operator delete passes the block to
// ::operator delete, which matches this allocation.
MailboxMessage* MailboxMessage::Make(const char* address, const void* data, uint16_t length,
                                     uint16_t messageType) {
    void* block = ::operator new(sizeof(MailboxMessage) + length);
    return ::new (block) MailboxMessage(InlineData{}, address, data, length, messageType);
}

// Malformed input throws MailboxError before any allocation, so a refused buffer leaks nothing.
// For example, a buffer of kHeaderSize + 10 bytes is accepted when it announces 10 data bytes and
// refused when it announces 11.
uint16_t MailboxMessage::CheckSerialised(const uint8_t* bytes, uint16_t length) {
    if (length < kHeaderSize)
        throw MailboxError("Data length less than the size of a header!");
    if (bytes == nullptr)
        throw MailboxError("No bytes given to parse a message from!");
    uint16_t dataLength = ReadLittle16(bytes + 4);
    // A header that promises more than the buffer holds would make us read past its end.
    if (dataLength > length - kHeaderSize) {
        throw MailboxError("Data length announced in the header exceeds the bytes given!");
    }
    return dataLength;
}

MailboxMessage::MailboxMessage(const uint8_t* bytes, uint16_t length)
    : isReceivedFromRemote(false), dataInline(false) {
    uint16_t dataLength = CheckSerialised(bytes, length);
    // The address bytes are copied raw rather than normalised through MailboxAddress, and the
    // terminator is added at index 4.
    std::memcpy(messageData.address, bytes, 4);
    messageData.address[4] = '\0';
    messageData.dataLength = dataLength;
    messageData.messageType = ReadLittle16(bytes + 6);
    messageData.data = CopyBytes(bytes + kHeaderSize, dataLength);
}

MailboxMessage::MailboxMessage(InlineData, const uint8_t* bytes, uint16_t dataLength)
    : isReceivedFromRemote(false), dataInline(true) {
    std::memcpy(messageData.address, bytes, 4);
    messageData.address[4] = '\0';
    messageData.dataLength = dataLength;
    messageData.messageType = ReadLittle16(bytes + 6);
    messageData.data = InlineBytes();
    if (dataLength > 0)
        std::memcpy(messageData.data, bytes + kHeaderSize, dataLength);
}

// The length is checked before the block is sized, and the single block holds both the object and
// its data.
MailboxMessage* MailboxMessage::Parse(const uint8_t* bytes, uint16_t length) {
    uint16_t dataLength = CheckSerialised(bytes, length);
    void* block = ::operator new(sizeof(MailboxMessage) + dataLength);
    return ::new (block) MailboxMessage(InlineData{}, bytes, dataLength);
}

MailboxMessage::~MailboxMessage() {
    ReleaseData();
}

void MailboxMessage::Initialize(const char* address, const void* data, uint16_t length,
                                uint16_t messageType) {
    // The copy is taken before the old data is released. If the allocation throws, the message
    // stays as it was, and data that points into the message's own bytes is read before those
    // bytes are freed.
    uint8_t* copy = CopyBytes(data, length);
    ReleaseData();
    MailboxAddress::ToText(MailboxAddress::FromName(address), messageData.address);
    messageData.dataLength = length;
    messageData.messageType = messageType;
    messageData.data = copy;
    // From here the data is on the heap even for a message built inline; the inline bytes stay
    // unused until the block itself is freed.
    dataInline = false;
    isReceivedFromRemote = false;
}

void MailboxMessage::ReleaseData() {
    // Inline data lives in the object's own block and goes away with it, so only a separate array
    // is deleted here.
    if (!dataInline)
        delete[] messageData.data;
    messageData.data = nullptr;
}

// The buffer must hold SerializedLength() bytes. The address is written without its terminator.
void MailboxMessage::WriteSerialized(uint8_t* buffer) const {
    std::memcpy(buffer, messageData.address, 4);
    WriteLittle16(buffer + 4, messageData.dataLength);
    WriteLittle16(buffer + 6, messageData.messageType);
    if (messageData.dataLength > 0) {
        std::memcpy(buffer + kHeaderSize, messageData.data, messageData.dataLength);
    }
}

// The serialised length, or 0 with the plain overflow line when the data is too long for it.
uint16_t MailboxMessage::SerializedLength() const {
    // The sum is taken modulo 65536, so any dataLength above 65535 - kHeaderSize wraps to a value
    // below kHeaderSize, which the next test catches.
    uint16_t total = static_cast<uint16_t>(messageData.dataLength + kHeaderSize);
    if (total < kHeaderSize) {
        drovo::LogPrintf(drovo::kLogCommon, "[Mailbox] Integer overflow: Message too big!");
        return 0;
    }
    return total;
}

bool MailboxMessage::SerializeInto(std::vector<uint8_t>& out) const {
    uint16_t total = SerializedLength();
    if (total == 0)
        return false;
    out.resize(total);
    WriteSerialized(out.data());
    return true;
}

// The caller owns the buffer and frees it with delete[]. On failure, totalLength is left
// unchanged.
uint8_t* MailboxMessage::GetDataSerializedBinary(uint16_t& totalLength) const {
    uint16_t total = SerializedLength();
    if (total == 0)
        return nullptr;
    totalLength = total;
    uint8_t* buffer = new uint8_t[total];
    WriteSerialized(buffer);
    return buffer;
}
