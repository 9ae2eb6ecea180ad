// The inbound packet being gathered by a Device's reader.
#pragma once

#include <cstdint>

// Bytes a ReadPacket can gather; the reader never writes past them.
constexpr int32_t READPACKETLIMIT = 512;

// Values of ReadPacket::m_iReadState.
enum ReadState : int32_t {
    READ_STATE_GATHERING = 0,  // the next call starts a new platform read
    READ_STATE_PENDING = 1,    // a platform read is pending; the next call collects it
    READ_STATE_CHECK = 2,      // bytes were added unchecked; the next call checks, reads nothing
    READ_STATE_COMPLETE = 4,   // a complete packet waits in m_PacketData
};

struct ReadPacket {
    uint8_t m_PacketData[READPACKETLIMIT] = {};  // the packet, from its start byte on
    int32_t m_iFailedReads = 0;     // failed cycles since the last complete packet or batch
    // Steady-clock time (ns) of the last complete packet, batch or silence report: the reader's
    // silence rule measures from it. 0 until the first read, which starts the clock.
    int64_t m_iQuietSinceNs = 0;
    // The last failed read found the line empty but began before the threshold passed: the
    // worker may have been kept from running since, with the answer waiting, so the line is
    // read once more before it is taken for silent.
    bool m_bLookAgain = false;
    int32_t m_itotalBytesRead = 0;  // bytes gathered in m_PacketData
    int32_t m_iBytesToRead = 6;     // bytes to ask of the next platform read; may go negative
    int32_t m_iAssumedSize = 0;     // length byte + 4 once known, 0 while unknown
    int32_t m_iReadState = READ_STATE_GATHERING;
    // Bytes that came in with a packet but belong after it (the start of the next reply), or
    // that followed a start byte found in bytes thrown away. The reader takes them before
    // asking the platform for more, so back-to-back replies keep their phase.
    uint8_t m_Carried[READPACKETLIMIT] = {};
    int32_t m_iCarriedBytes = 0;
};
