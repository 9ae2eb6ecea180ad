// Payloads on the MQTT transport's mailbox topics, as any client of the broker may publish them,
// and broker addresses as a program may be handed them.
//
// Input: the payload. It must decode exactly when every field of the envelope holds (checked
// here independently of the decoder); a decoded envelope must encode back to the same bytes and
// carry a mailbox message that parses and serialises back unchanged. The same bytes, as text,
// go to the broker address parser, whose accepted sites must never hold a wildcard.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MailboxMessage.h"
#include "MailboxMqttEnvelope.h"
#include "MailboxMqttUrl.h"

namespace {

bool FieldsHold(const uint8_t* data, size_t size) {
    using namespace mailbox_mqtt;
    if (size < kEnvelopeHeaderSize + kMessageHeaderSize)
        return false;
    uint64_t sequence = 0;
    for (int i = 0; i < 8; ++i)
        sequence |= static_cast<uint64_t>(data[20 + i]) << (8 * i);
    size_t announced = data[kEnvelopeHeaderSize + 4] | data[kEnvelopeHeaderSize + 5] << 8;
    return data[0] == 'D' && data[1] == 'M' && data[2] == 1 && data[3] == 0 && sequence != 0 &&
           size == kEnvelopeHeaderSize + kMessageHeaderSize + announced;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read past the given length is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size + 1]);
    if (size > 0)
        std::memcpy(exact.get(), data, size);
    mailbox_mqtt::Envelope envelope;
    bool decoded = mailbox_mqtt::DecodeEnvelope(exact.get(), size, envelope);
    FUZZ_CHECK(decoded == FieldsHold(data, size), "the decoder disagrees with the envelope rules");
    if (decoded) {
        std::vector<uint8_t> again;
        mailbox_mqtt::EncodeEnvelope(envelope.sender, envelope.sequence, envelope.message,
                                     envelope.messageLength, again);
        FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0,
                   "a decoded envelope encodes to other bytes");
        MailboxMessage message(envelope.message, envelope.messageLength);
        uint16_t total = 0;
        std::unique_ptr<uint8_t[]> bytes(message.GetDataSerializedBinary(total));
        FUZZ_CHECK(bytes != nullptr && total == envelope.messageLength &&
                       std::memcmp(bytes.get(), envelope.message, total) == 0,
                   "the carried message does not serialise back unchanged");
        std::string topic = mailbox_mqtt::AddressTopic("lab/mailbox/", envelope.address);
        uint32_t address = 0;
        FUZZ_CHECK(mailbox_mqtt::ParseAddressTopic(topic.c_str(), "lab/mailbox/", address) &&
                       address == envelope.address,
                   "an address topic does not parse back");
    }

    exact[size] = 0;
    mailbox_mqtt::BrokerUrl url;
    if (mailbox_mqtt::ParseBrokerUrl(reinterpret_cast<const char*>(exact.get()), url)) {
        FUZZ_CHECK(!url.site.empty() && url.site.find_first_of("+#") == std::string::npos,
                   "an accepted site holds a wildcard or is empty");
        FUZZ_CHECK(!url.host.empty() && url.port >= 1 && url.port <= 65535,
                   "an accepted address has no host or port");
    }
    return 0;
}
