// The kit's structures as JSON, the way the protocol writes them (docs/protocol.md).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DrovoWire.h"
#include "Vibrolink.h"

namespace tactord {

// "0211c9..." for bytes; and back (false for odd length or a character that is not hex).
std::string HexText(const uint8_t* bytes, size_t length);
bool ParseHex(const std::string& text, std::vector<uint8_t>& bytes);

nlohmann::json ReplyJson(const DrovoReply& reply);
nlohmann::json StatsJson(const DrovoDeviceStats& stats);

}  // namespace tactord
