/*
 * Builds and parses the byte envelope around a mailbox message and the topic naming each address.
 * EncodeEnvelope writes a fixed header (tag, version, sender id, sequence) before the message
 * bytes. DecodeEnvelope checks that header and the message's own length field, then points into
 * the payload rather than copying it.
 */
#include "MailboxMqttEnvelope.h"

#include <cstring>

namespace mailbox_mqtt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    // Upper-case digits give -1, so a topic is only accepted in the lower-case form that kHex
    // writes.
    return -1;
}

}  // namespace

void EncodeEnvelope(const uint8_t sender[kSenderIdSize], uint64_t sequence, const uint8_t* message,
                    uint16_t length, std::vector<uint8_t>& out) {
    out.resize(kEnvelopeHeaderSize + length);
    uint8_t* p = out.data();
    p[0] = 'D';
    p[1] = 'M';
    p[2] = kEnvelopeVersion;
    p[3] = 0;
    std::memcpy(p + 4, sender, kSenderIdSize);
    // The sequence is written least significant byte first, whatever the host's byte order.
    for (int i = 0; i < 8; ++i)
        p[20 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    if (length > 0)
        std::memcpy(p + kEnvelopeHeaderSize, message, length);
}

bool DecodeEnvelope(const uint8_t* payload, size_t length, Envelope& out) {
    if (payload == nullptr || length < kEnvelopeHeaderSize + kMessageHeaderSize)
        return false;
    if (payload[0] != 'D' || payload[1] != 'M' || payload[2] != kEnvelopeVersion || payload[3] != 0)
        return false;
    uint64_t sequence = 0;
    for (int i = 0; i < 8; ++i)
        sequence |= static_cast<uint64_t>(payload[20 + i]) << (8 * i);
    // Sequence 0 is never sent: Send numbers each address from 1.
    if (sequence == 0)
        return false;
    const uint8_t* message = payload + kEnvelopeHeaderSize;
    size_t messageLength = length - kEnvelopeHeaderSize;
    // Bytes 4 and 5 of the message hold its data length, low byte first. An announced 10 needs
    // exactly kMessageHeaderSize + 10 message bytes, or the envelope is refused.
    size_t announced = message[4] | (static_cast<size_t>(message[5]) << 8);
    if (messageLength != kMessageHeaderSize + announced)
        return false;
    // sender and message point into payload and are valid only while payload lives.
    out.sender = payload + 4;
    out.sequence = sequence;
    out.message = message;
    out.messageLength = static_cast<uint16_t>(messageLength);
    std::memcpy(&out.address, message, sizeof out.address);
    return true;
}

std::string AddressTopic(const std::string& prefix, uint32_t address) {
    uint8_t bytes[4];
    // Address bytes are taken in memory order, so on a little-endian host 0x01020304 becomes
    // "04030201". ParseAddressTopic reverses this the same way.
    std::memcpy(bytes, &address, sizeof bytes);
    std::string topic = prefix;
    for (uint8_t b : bytes) {
        topic += kHex[b >> 4];
        topic += kHex[b & 15];
    }
    return topic;
}

bool ParseAddressTopic(const char* topic, const std::string& prefix, uint32_t& address) {
    if (topic == nullptr || std::strncmp(topic, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char* hex = topic + prefix.size();
    // Anything after the 8 hex digits, such as a deeper topic level, makes the topic unmatched.
    if (std::strlen(hex) != 8)
        return false;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        int high = HexValue(hex[2 * i]);
        int low = HexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(&address, bytes, sizeof address);
    return true;
}

}  // namespace mailbox_mqtt
