#include "RecordingFile.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <fstream>

#include "Cli.h"
#include "DrovoWire.h"

namespace vibroctl {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex, bool& ok) {
    std::vector<uint8_t> bytes;
    ok = hex.size() % 2 == 0;
    for (size_t i = 0; ok && i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string two = hex.substr(i, 2);
        const long value = std::strtol(two.c_str(), &end, 16);
        ok = end == two.c_str() + 2;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

}  // namespace

std::vector<RecordedPacket> ReadRecordedPackets(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw Failure("cannot read " + path);
    std::vector<RecordedPacket> packets;
    bool answerPending = false;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        Json line(cJSON_Parse(text.c_str()), &cJSON_Delete);
        const cJSON* event = line ? cJSON_GetObjectItemCaseSensitive(line.get(), "event") : nullptr;
        if (!cJSON_IsString(event))
            throw Failure(path + ":" + std::to_string(number) + ": not a line of a recording");
        const std::string kind = event->valuestring;
        if (kind != "out" && kind != "in")
            continue;
        const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(line.get(), "bytes");
        const cJSON* time = cJSON_GetObjectItemCaseSensitive(line.get(), "monotonic_ns");
        bool ok = cJSON_IsString(bytes) && cJSON_IsNumber(time);
        std::vector<uint8_t> raw = ok ? FromHex(bytes->valuestring, ok) : std::vector<uint8_t>();
        if (!ok || raw.empty())
            throw Failure(path + ":" + std::to_string(number) + ": a packet without bytes or time");
        if (kind == "out") {
            RecordedPacket packet;
            packet.monotonicNs = static_cast<int64_t>(time->valuedouble);
            packet.bytes = std::move(raw);
            packets.push_back(std::move(packet));
            answerPending = true;
        } else if (answerPending && raw.size() >= 2) {
            answerPending = false;
            packets.back().acknowledged =
                raw[1] == DROVO_REPLY_ACKNOWLEDGE || raw[1] == DROVO_REPLY_DATA;
            packets.back().refused = raw[1] == DROVO_REPLY_REFUSAL;
        }
    }
    return packets;
}

bool IsConnectQuestion(const RecordedPacket& packet) {
    const std::vector<uint8_t>& b = packet.bytes;
    return b.size() == DROVO_WIRE_PACKET_FRAMING_BYTES + 2 && b[2] == 1 &&
           (b[5] == DROVO_COMMAND_FIRMWARE_VERSION || b[5] == DROVO_COMMAND_SEGMENT_LIST);
}

}  // namespace vibroctl
