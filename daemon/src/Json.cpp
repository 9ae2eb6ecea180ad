/*
 * Converts byte buffers to and from hex text, and writes the kit's reply and statistics structures
 * as the JSON objects the protocol sends. ReplyJson always writes the common header fields. It
 * then adds only the fields that belong to the reply's kind, and adds the fault list only when
 * there are faults or the list is marked corrupt.
 */
#include "Json.h"

namespace tactord {

// Each byte becomes two lowercase digits, high nibble first: 0xC9 gives "c9". The text is
// therefore always twice the byte count.
std::string HexText(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Accepts both upper- and lowercase letters. An odd length returns false before bytes is touched;
// a bad character found later returns false with bytes holding the pairs decoded before it.
bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes) {
    auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // Example: "0a" gives high 0 and low 10, so one byte of value 10.
        bytes.push_back(uint8_t(high * 16 + low));
    }
    return true;
}

namespace {
// A kind not listed here is written as "other" instead of causing an error.
const char* KindName(int32_t kind) {
    switch (kind) {
    case DROVO_REPLY_KIND_ACKNOWLEDGE: return "acknowledge";
    case DROVO_REPLY_KIND_FIRMWARE: return "firmware";
    case DROVO_REPLY_KIND_SEGMENTS: return "segments";
    case DROVO_REPLY_KIND_BATTERY: return "battery";
    case DROVO_REPLY_KIND_SELF_TEST: return "self-test";
    case DROVO_REPLY_KIND_REFUSAL: return "refusal";
    case DROVO_REPLY_KIND_BELT_CHANGE: return "belt-change";
    case DROVO_REPLY_KIND_CONTROLLER_ERROR: return "controller-error";
    default: return "other";
    }
}
}  // namespace

nlohmann::json ReplyJson(const DrovoReply& reply) {
    nlohmann::json out = {{"type", reply.type},
                          {"kind", KindName(reply.kind)},
                          {"checksumOk", reply.checksumOk != 0},
                          {"command", reply.command},
                          {"payloadLength", reply.payloadLength}};
    switch (reply.kind) {
    case DROVO_REPLY_KIND_FIRMWARE:
        out["firmwareMajor"] = reply.firmwareMajor;
        out["firmwareMinor"] = reply.firmwareMinor;
        break;
    case DROVO_REPLY_KIND_SEGMENTS:
        // Only the first segmentCount entries are copied. Example: a count of 3 gives a
        // three-element array whatever else the buffer holds.
        out["segmentLast"] =
            std::vector<int>(reply.segmentLast, reply.segmentLast + reply.segmentCount);
        break;
    case DROVO_REPLY_KIND_BATTERY:
    case DROVO_REPLY_KIND_SELF_TEST:
        out["value"] = reply.value;
        break;
    case DROVO_REPLY_KIND_REFUSAL:
    case DROVO_REPLY_KIND_BELT_CHANGE:
        out["reason"] = reply.reason;
        break;
    default:
        break;
    }
    // A corrupt list is reported even with zero faults: "faults" is then an empty array beside
    // faultListCorrupt true. With no faults and no corruption, both keys are left out.
    if (reply.faultCount > 0 || reply.faultListCorrupt) {
        nlohmann::json faults = nlohmann::json::array();
        for (int32_t i = 0; i < reply.faultCount; ++i)
            faults.push_back({{"location", reply.faults[i].location},
                              {"busAddress", reply.faults[i].busAddress},
                              {"code", reply.faults[i].code}});
        out["faults"] = faults;
        out["faultListCorrupt"] = reply.faultListCorrupt != 0;
    }
    return out;
}

// Each value is copied without scaling, so each key carries the unit of the kit statistic it
// copies.
nlohmann::json StatsJson(const DrovoDeviceStats& stats) {
    return {{"commandsQueued", stats.commandsQueued},
            {"packetsWritten", stats.packetsWritten},
            {"acknowledgements", stats.acknowledgements},
            {"refusals", stats.refusals},
            {"resends", stats.resends},
            {"queuedToWrittenP50Us", stats.queuedToWrittenP50Us},
            {"queuedToWrittenP99Us", stats.queuedToWrittenP99Us},
            {"queuedToWrittenMaxUs", stats.queuedToWrittenMaxUs},
            {"writtenToAckP50Us", stats.writtenToAckP50Us},
            {"writtenToAckP99Us", stats.writtenToAckP99Us},
            {"writtenToAckMaxUs", stats.writtenToAckMaxUs},
            {"actionsDroppedListFull", stats.actionsDroppedListFull},
            {"actionsDroppedUnsent", stats.actionsDroppedUnsent}};
}

}  // namespace tactord
