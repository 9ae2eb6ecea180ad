/*
 * Turns a received host packet into plain-English lines, one per action, by switching on each
 * action's command code and formatting its payload bytes. DescribeInWords checks the checksum and
 * then the decoding before reading any action, so DescribeCommand only sees payloads the decoder
 * has already sized.
 */
#include "PacketWords.h"

#include <cstdio>

namespace {

// Output is cut to 159 characters by the fixed buffer; arguments the format does not name are
// ignored.
std::string Format(const char* format, int a = 0, int b = 0, int c = 0, int d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// Little-endian: bytes 0x2C 0x01 give 300.
int Word(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

std::string DescribeRamp(const uint8_t* p) {
    // The first payload byte picks gain (0x20) or frequency; p[6] counts hundreds of milliseconds,
    // so 5 reads as 500 ms.
    if (p[0] == 0x20)
        return Format("ramp gain of tactor %d from %d to %d over %d ms", p[1], p[2], p[4],
                      p[6] * 100);
    return Format("ramp frequency of tactor %d from %d Hz to %d Hz over %d ms", p[1], Word(p + 2),
                  Word(p + 4), p[6] * 100);
}

// What one action does, without its delay. The controller's decoder has already checked that
// the payload has the command's size.
std::string DescribeCommand(const drovo_sim::SimAction& action) {
    const uint8_t* p = action.data.data();
    switch (action.command) {
        case 0x11:
            // The length byte counts tens of milliseconds: 10 reads as 100 ms.
            return Format("pulse tactor %d for %d ms", p[0], p[1] * 10);
        case 0x20:
            return Format("set gain of tactor %d to %d", p[0], p[1]);
        case 0x12:
            return Format("set frequency of tactor %d to %d Hz", p[0], Word(p + 1));
        case 0x15:
            return Format("set signal source of tactor %d to %d", p[0], p[1]);
        case 0x2A:
            return DescribeRamp(p);
        case 0x1F:
            return Format("wait %d ms", Word(p));
        case 0x33:
            return Format("set type of tactor %d to 0x%02X", p[0], p[1]);
        case 0x01:
            // A stop with no payload means everything; with one byte it names a sequence.
            return action.data.empty() ? "stop everything" : Format("stop sequence %d", p[0]);
        case 0x1A:
            return Format("play the recording in slot %d", p[0]);
        case 0x1B:
            return Format("start recording into slot %d", p[0]);
        case 0x1D:
            return "finish recording";
        case 0x30:
            return "run the self test";
        case 0x3A:
            return "report the battery level";
        case 0x42:
            return "report the firmware version";
        case 0x45:
            return "report the segment list";
        default:
            return drovo_sim::CommandName(action.command);
    }
}

}  // namespace

std::string DescribeActionInWords(const drovo_sim::SimAction& action, unsigned timeFactor) {
    // Delay units times the time factor: delay 5 with factor 10 reads "after 50 ms".
    return DescribeCommand(action) +
           Format(" after %d ms", action.delay * static_cast<int>(timeFactor));
}

std::vector<std::string> DescribeInWords(const drovo_sim::SimPacket& packet) {
    // Checksum comes first, so a packet both corrupt and undecodable is reported as a bad
    // checksum.
    if (!packet.checksumOk)
        return {"a packet with a bad checksum"};
    if (!packet.decoded)
        return {"a packet the controller cannot read"};
    std::vector<std::string> lines;
    for (const drovo_sim::SimAction& action : packet.actions)
        lines.push_back(DescribeActionInWords(action, packet.timeFactor));
    return lines;
}
