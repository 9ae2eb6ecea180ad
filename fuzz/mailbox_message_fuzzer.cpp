// Mailbox messages in their serialised form, as a peer process or the network delivers them.
//
// Input: the serialised bytes. A buffer that parses must serialise back to exactly the bytes it
// was parsed from (header and announced data), and a message made from the parsed parts must
// serialise the same way; a buffer that does not parse must be refused with MailboxError and
// nothing else.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "Mailbox.h"
#include "MailboxError.h"
#include "MailboxMessage.h"

namespace {

void CheckSerialised(const MailboxMessage& message, const uint8_t* expected, size_t size) {
    uint16_t total = 0;
    std::unique_ptr<uint8_t[]> bytes(message.GetDataSerializedBinary(total));
    FUZZ_CHECK(bytes != nullptr, "a parsed message does not serialise");
    FUZZ_CHECK(total == size, "serialised length differs from the parsed bytes");
    FUZZ_CHECK(std::memcmp(bytes.get(), expected, size) == 0,
               "serialised bytes differ from the parsed bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The transports never hand over more than 65,535 bytes.
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(size, 65535));
    // An exact-size copy, so a read past the given length is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
    if (length > 0)
        std::memcpy(exact.get(), data, length);
    std::unique_ptr<MailboxMessage> message;
    try {
        message.reset(new MailboxMessage(exact.get(), length));
    } catch (const MailboxError&) {
        const uint16_t announced = length >= 6 ? static_cast<uint16_t>(data[4] | data[5] << 8) : 0;
        FUZZ_CHECK(length < MailboxMessage::kHeaderSize ||
                       announced > length - MailboxMessage::kHeaderSize,
                   "a well-formed buffer was refused");
        return 0;
    }
    const MailboxMessageData& view = message->GetData();
    FUZZ_CHECK(!message->GetIsReceivedFromRemote(), "a parsed message claims a remote origin");
    FUZZ_CHECK(view.address[4] == '\0', "address not terminated");
    FUZZ_CHECK(view.dataLength <= length - MailboxMessage::kHeaderSize,
               "data longer than the bytes given");
    const size_t used = MailboxMessage::kHeaderSize + view.dataLength;
    CheckSerialised(*message, exact.get(), used);

    // The same parts through the broker's maker. The address is taken from a name, so one
    // with a NUL among its four bytes names a shorter address, padded with NUL bytes.
    static Mailbox broker;
    char name[5];
    std::memcpy(name, view.address, 5);
    std::unique_ptr<MailboxMessage, void (*)(MailboxMessage*)> made(
        broker.CreateMessage(name, view.data, view.dataLength, view.messageType),
        [](MailboxMessage* m) { broker.UnallocateMessage(m); });
    FUZZ_CHECK(made != nullptr, "the broker made no message");
    uint8_t expected[4] = {};
    std::strncpy(reinterpret_cast<char*>(expected), name, 4);
    std::unique_ptr<uint8_t[]> header(new uint8_t[used]);
    std::memcpy(header.get(), exact.get(), used);
    std::memcpy(header.get(), expected, 4);
    CheckSerialised(*made, header.get(), used);
    return 0;
}
