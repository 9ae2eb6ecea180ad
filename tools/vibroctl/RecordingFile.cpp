/*
 * Turns a recording file, one JSON object per line, into the packets the host sent, each paired
 * with the first reply read after it. ReadRecordedPackets walks the lines in order. A start line
 * fills the optional facts. Out lines become packets, with their hex bytes and listed commands
 * decoded by FromHex and CommandsOf. In lines go through DecodeReply, both to keep the last
 * segment list and to settle the pending packet. IsRecordingFile checks only the first line, and
 * IsConnectQuestion classifies a packet that has already been read.
 */
#include "RecordingFile.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <fstream>

#include "Cli.h"
#include "DrovoWire.h"

namespace vibroctl {
namespace {

// Decodes two hex digits per byte, so "0aFF" gives {0x0A, 0xFF}. An odd length sets ok false and
// returns nothing. At the first pair that is not two hex digits the loop stops with ok false,
// after pushing that pair's partial value, so callers go by ok rather than by the bytes.
std::vector<uint8_t> FromHex(const std::string& hex, bool& ok) {
    std::vector<uint8_t> bytes;
    ok = hex.size() % 2 == 0;
    for (size_t i = 0; ok && i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string two = hex.substr(i, 2);
        const long value = std::strtol(two.c_str(), &end, 16);
        // strtol must consume both characters; a pair such as "g1" stops it at the first one.
        ok = end == two.c_str() + 2;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// The commands the recording decoded for an out line; empty when it could not (null).
std::vector<RecordedCommand> CommandsOf(const cJSON* list, bool& ok) {
    std::vector<RecordedCommand> commands;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        const cJSON* code = cJSON_GetObjectItemCaseSensitive(entry, "command");
        const cJSON* delay = cJSON_GetObjectItemCaseSensitive(entry, "delay");
        const cJSON* payload = cJSON_GetObjectItemCaseSensitive(entry, "payload");
        // ok is only ever cleared here, never set, so a caller that enters with ok true learns
        // whether every entry had all three fields. cJSON_ArrayForEach yields no entries for a
        // null list, so a line without commands leaves the result empty and ok untouched.
        ok = ok && cJSON_IsNumber(code) && cJSON_IsNumber(delay) && cJSON_IsString(payload);
        if (!ok)
            break;
        RecordedCommand command;
        command.code = code->valueint;
        command.delay = delay->valueint;
        command.payload = FromHex(payload->valuestring, ok);
        commands.push_back(std::move(command));
    }
    return commands;
}

}  // namespace

std::vector<RecordedPacket> ReadRecordedPackets(const std::string& path, RecordingFacts* facts) {
    std::ifstream in(path);
    if (!in)
        throw Failure("cannot read " + path);
    std::vector<RecordedPacket> packets;
    // Set by each out line and cleared by the first reply of at least two bytes, so only that
    // reply answers the packet; later replies before the next out line only feed the segment
    // facts.
    bool answerPending = false;
    std::string text;
    // number counts from 1 so that failures can name the line; every line, blank ones included,
    // must parse as JSON with a string event.
    for (int number = 1; std::getline(in, text); ++number) {
        Json line(cJSON_Parse(text.c_str()), &cJSON_Delete);
        const cJSON* event = line ? cJSON_GetObjectItemCaseSensitive(line.get(), "event") : nullptr;
        if (!cJSON_IsString(event))
            throw Failure(path + ":" + std::to_string(number) + ": not a line of a recording");
        const std::string kind = event->valuestring;
        // A later start line overwrites an earlier one; a missing port or time gives an empty port
        // or 0.
        if (kind == "start" && facts) {
            const cJSON* port = cJSON_GetObjectItemCaseSensitive(line.get(), "port");
            const cJSON* time = cJSON_GetObjectItemCaseSensitive(line.get(), "monotonic_ns");
            facts->port = cJSON_IsString(port) ? port->valuestring : "";
            facts->startNs = cJSON_IsNumber(time) ? static_cast<int64_t>(time->valuedouble) : 0;
        }
        if (kind != "out" && kind != "in")
            continue;
        const cJSON* bytes = cJSON_GetObjectItemCaseSensitive(line.get(), "bytes");
        const cJSON* time = cJSON_GetObjectItemCaseSensitive(line.get(), "monotonic_ns");
        bool ok = cJSON_IsString(bytes) && cJSON_IsNumber(time);
        std::vector<uint8_t> raw = ok ? FromHex(bytes->valuestring, ok) : std::vector<uint8_t>();
        if (!ok || raw.empty())
            throw Failure(path + ":" + std::to_string(number) + ": a packet without bytes or time");
        const int64_t at = static_cast<int64_t>(time->valuedouble);
        if (kind == "out") {
            RecordedPacket packet;
            packet.monotonicNs = at;
            packet.bytes = std::move(raw);
            // ok is still true at this point, as the throw above shows, so it now reports only on
            // the commands.
            packet.commands = CommandsOf(cJSON_GetObjectItemCaseSensitive(line.get(), "commands"), ok);
            if (!ok)
                throw Failure(path + ":" + std::to_string(number) + ": a command without its fields");
            packets.push_back(std::move(packet));
            answerPending = true;
            continue;
        }
        DrovoReply reply;
        const bool decoded = DecodeReply(raw.data(), static_cast<int32_t>(raw.size()), &reply) == 0;
        // Any decoded segment reply updates the facts, whether it answers a packet or not, so the
        // last one in the file wins.
        if (facts && decoded && reply.kind == DROVO_REPLY_KIND_SEGMENTS)
            facts->segmentLast.assign(reply.segmentLast, reply.segmentLast + reply.segmentCount);
        // A one-byte reply leaves the packet pending for a longer reply. raw[1] is the reply type:
        // a data reply counts as acknowledged, and a refusal keeps its reason only when
        // DecodeReply could read the reply.
        if (answerPending && raw.size() >= 2) {
            answerPending = false;
            RecordedPacket& answered = packets.back();
            answered.acknowledged = raw[1] == DROVO_REPLY_ACKNOWLEDGE || raw[1] == DROVO_REPLY_DATA;
            answered.refused = raw[1] == DROVO_REPLY_REFUSAL;
            answered.refusalReason = answered.refused && decoded ? reply.reason : 0;
            answered.answerNs = at;
            answered.answer = std::move(raw);
        }
    }
    return packets;
}

bool IsRecordingFile(const std::string& path) {
    std::ifstream in(path);
    std::string first;
    // A database or other binary file is turned away at its first byte, not read to a newline.
    if (!in || in.peek() != '{' || !std::getline(in, first))
        return false;
    Json line(cJSON_Parse(first.c_str()), &cJSON_Delete);
    const cJSON* event = line ? cJSON_GetObjectItemCaseSensitive(line.get(), "event") : nullptr;
    return cJSON_IsString(event) && std::string(event->valuestring) == "start";
}

bool IsConnectQuestion(const RecordedPacket& packet) {
    const std::vector<uint8_t>& b = packet.bytes;
    // Matches by exact length, with 1 at index 2 and one of the two connect commands at index 5.
    return b.size() == DROVO_WIRE_PACKET_FRAMING_BYTES + 2 && b[2] == 1 &&
           (b[5] == DROVO_COMMAND_FIRMWARE_VERSION || b[5] == DROVO_COMMAND_SEGMENT_LIST);
}

}  // namespace vibroctl
