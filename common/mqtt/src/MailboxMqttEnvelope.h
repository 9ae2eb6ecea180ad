// The envelope every mailbox message travels in on the broker, and the names of the topics.
//
//   offset  size  field
//   0       2     'D' 'M'
//   2       1     version, 1
//   3       1     flags, 0 (a receiver drops any other value: it could not know their meaning)
//   4       16    sender identifier, random, new for each link to a broker
//   20      8     sequence number, little-endian, per sender and target address, from 1
//   28      n     the serialised mailbox message: 8-byte header, then exactly the data length
//                 its header announces (nothing may follow)
//
// A payload that breaks any of these rules is malformed and dropped by the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mailbox_mqtt {

constexpr size_t kSenderIdSize = 16;
constexpr size_t kEnvelopeHeaderSize = 28;
constexpr size_t kMessageHeaderSize = 8;
constexpr uint8_t kEnvelopeVersion = 1;

struct Envelope {
    const uint8_t* sender;   // kSenderIdSize bytes inside the payload
    uint64_t sequence;       // never 0 in a valid envelope
    const uint8_t* message;  // the serialised mailbox message inside the payload
    uint16_t messageLength;
    uint32_t address;  // the message's target address, as MailboxAddress::FromBytes reads it
};

// Replaces out with the envelope of a serialised message (length checked by the caller).
void EncodeEnvelope(const uint8_t sender[kSenderIdSize], uint64_t sequence, const uint8_t* message,
                    uint16_t length, std::vector<uint8_t>& out);
// True, with out pointing into payload, when payload is one valid envelope.
bool DecodeEnvelope(const uint8_t* payload, size_t length, Envelope& out);

// prefix ("SITE/mailbox/") followed by the address's four bytes in lower-case hexadecimal.
std::string AddressTopic(const std::string& prefix, uint32_t address);
// True, with the address, when topic is prefix followed by exactly eight lower-case hex digits.
bool ParseAddressTopic(const char* topic, const std::string& prefix, uint32_t& address);

}  // namespace mailbox_mqtt
