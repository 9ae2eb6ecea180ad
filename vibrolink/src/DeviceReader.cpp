#include <algorithm>
#include <cstring>

#include "DebugPrint.h"
#include "Device.h"
#include "DrovoErrorCodes.h"

namespace {

constexpr int32_t kFirstReadBytes = 6;
constexpr int32_t kPacketOverheadBytes = DROVO_WIRE_REPLY_FRAMING_BYTES;
constexpr int32_t kMaxPacketSize = 80;

enum ReadMode : int32_t { READ_MODE_START = 0, READ_MODE_COLLECT = 1 };

void LogReadError(int32_t line) {
    DebugPrint("[TI:D] ERROR %s %s %i\n", "Device::Read", "Device", line);
}

}  // namespace

void Device::ResetReadPacket(ReadPacket* rp) {
    std::memset(rp->m_PacketData, 0, sizeof(rp->m_PacketData));
    rp->m_itotalBytesRead = 0;
    rp->m_iBytesToRead = kFirstReadBytes;
    rp->m_iAssumedSize = 0;
    rp->m_iReadState = READ_STATE_GATHERING;
}

void Device::Trace(const char* label, const uint8_t* bytes, int32_t count) {
    PrintPacketTrace(label, m_ElapsedTimer.getElapsedTime(), bytes, count);
}

void Device::TracePacket(const char* label, const ReadPacket* rp) {
    Trace(label, rp->m_PacketData, rp->m_itotalBytesRead);
}

void Device::DiscardPacket(ReadPacket* rp, bool rescan) {
    ++rp->m_iFailedReads;
    rp->m_bLookAgain = false;  // bytes that came were not the answer
    // A start byte inside the dropped bytes may begin the next reply: keep it and what follows.
    if (rescan && rp->m_itotalBytesRead > 1)
        CarryFromStartByte(rp, rp->m_PacketData + 1, rp->m_itotalBytesRead - 1);
    ResetReadPacket(rp);
}

void Device::Carry(ReadPacket* rp, const uint8_t* bytes, int32_t count) {
    // These bytes came before the ones already carried, so they go in front of them.
    count = std::clamp<int32_t>(count, 0, READPACKETLIMIT);
    const int32_t kept = std::min(rp->m_iCarriedBytes, READPACKETLIMIT - count);
    std::memmove(rp->m_Carried + count, rp->m_Carried, kept);
    std::memmove(rp->m_Carried, bytes, count);
    rp->m_iCarriedBytes = count + kept;
}

void Device::CarryFromStartByte(ReadPacket* rp, const uint8_t* bytes, int32_t count) {
    const uint8_t* start =
        count > 0 ? static_cast<const uint8_t*>(std::memchr(bytes, DROVO_WIRE_START_BYTE, count))
                  : nullptr;
    if (start)
        Carry(rp, start, count - static_cast<int32_t>(start - bytes));
}

void Device::CarryRest(ReadPacket* rp) {
    if (rp->m_iAssumedSize <= 0 || rp->m_itotalBytesRead <= rp->m_iAssumedSize)
        return;
    Carry(rp, rp->m_PacketData + rp->m_iAssumedSize,
          rp->m_itotalBytesRead - rp->m_iAssumedSize);
    std::memset(rp->m_PacketData + rp->m_iAssumedSize, 0,
                rp->m_itotalBytesRead - rp->m_iAssumedSize);
    rp->m_itotalBytesRead = rp->m_iAssumedSize;
}

void Device::CompletePacket(ReadPacket* rp) {
    CarryRest(rp);
    rp->m_iReadState = READ_STATE_COMPLETE;
    rp->m_iBytesToRead = 0;
}

int32_t Device::ReadCarried(ReadPacket* rp) {
    const int32_t count = std::min(rp->m_iCarriedBytes, rp->m_iBytesToRead);
    std::memcpy(m_ReadBuffer, rp->m_Carried, count);
    std::memmove(rp->m_Carried, rp->m_Carried + count, rp->m_iCarriedBytes - count);
    rp->m_iCarriedBytes -= count;
    if (rp->m_itotalBytesRead > 0)
        return ReadNextChunk(rp, count);
    if (count == rp->m_iBytesToRead)
        return ReadFirstChunk(rp, count);
    // Fewer than a first read asks for: keep them and ask the platform for the rest.
    if (AddToPacketData(rp, m_ReadBuffer, count) < 0)
        return -1;
    rp->m_iBytesToRead = kFirstReadBytes - rp->m_itotalBytesRead;
    return 0;
}

int32_t Device::Read(ReadPacket* rp, int32_t awaiting) {
    const int64_t now = SteadyNowNs();
    if (rp->m_iQuietSinceNs == 0)
        rp->m_iQuietSinceNs = now;
    if (rp->m_iFailedReads > 0 && now >= SilenceDueNs(rp) && !rp->m_bLookAgain) {
        if (awaiting == 1) {
            TracePacket("NO RESPONSE IN GIVEN THRESHOLD", rp);
            ++trialCounter;
            // The answer may only be late: it is still expected, for one more silence limit.
            ++m_iLateReplies;
            m_LateRepliesDueNs = now + kSilenceNs;
        }
        rp->m_iFailedReads = 0;
        rp->m_iQuietSinceNs = now;
        rp->m_bLookAgain = false;
        return -1;
    }
    if (rp->m_iReadState == READ_STATE_GATHERING && rp->m_iCarriedBytes > 0 &&
        rp->m_iBytesToRead > 0)
        return ReadCarried(rp);
    int32_t bytesRead = 0;
    int32_t result = 0;
    if (rp->m_iReadState == READ_STATE_GATHERING) {
        std::memset(m_ReadBuffer, 0, sizeof(m_ReadBuffer));
        result = m_pPlatform->Read(m_Connection, rp->m_iBytesToRead, m_ReadBuffer, &bytesRead,
                                   READ_MODE_START);
    } else if (rp->m_iReadState == READ_STATE_PENDING) {
        result = m_pPlatform->Read(m_Connection, rp->m_iBytesToRead, m_ReadBuffer, &bytesRead,
                                   READ_MODE_COLLECT);
    }
    // A platform cannot hand back more than the buffer holds, whatever count it reports.
    bytesRead = std::clamp<int32_t>(bytesRead, 0, sizeof(m_ReadBuffer));
    if (result != 0) {
        m_iLastReadFailure = result;
        rp->m_bLookAgain = result == DROVO_READ_PENDING && now < SilenceDueNs(rp);
        return ReadFailed(rp, bytesRead, result);
    }
    m_iReadStarted = 1;
    return rp->m_itotalBytesRead == 0 ? ReadFirstChunk(rp, bytesRead)
                                      : ReadNextChunk(rp, bytesRead);
}

int64_t Device::SilenceDueNs(const ReadPacket* rp) const {
    // A write made after the last progress (a client's bytes through WriteToBoard) gets the
    // whole limit for its answer.
    return std::max(rp->m_iQuietSinceNs, m_LastWriteNs.load()) + kSilenceNs;
}

int32_t Device::ReadFirstChunk(ReadPacket* rp, int32_t bytesRead) {
    if (bytesRead < rp->m_iBytesToRead) {
        LogReadError(1240);
        m_iLastError = m_iLastReadFailure;
        Trace("Read Error", nullptr, 0);
        return 0;
    }
    if (m_ReadBuffer[0] == DROVO_WIRE_START_BYTE) {
        if (AddToPacketData(rp, m_ReadBuffer, bytesRead) < 0)
            return -1;
        // A reply shorter than the first read leaves the start of the next one behind it.
        if (rp->m_iAssumedSize == 0) {
            rp->m_iReadState = READ_STATE_GATHERING;
            rp->m_iBytesToRead = kFirstReadBytes - rp->m_itotalBytesRead;
        } else if (rp->m_itotalBytesRead >= rp->m_iAssumedSize) {
            CompletePacket(rp);
        } else {
            rp->m_iReadState = READ_STATE_GATHERING;
            rp->m_iBytesToRead = rp->m_iAssumedSize - bytesRead;
        }
        return 0;
    }
    const uint8_t* start =
        static_cast<const uint8_t*>(std::memchr(m_ReadBuffer, DROVO_WIRE_START_BYTE, bytesRead));
    if (!start) {
        TracePacket("error no start found!", rp);
        DiscardPacket(rp);
        return -1;
    }
    int32_t kept = bytesRead - static_cast<int32_t>(start - m_ReadBuffer);
    if (AddToPacketData(rp, start, kept) < 0)
        return -1;
    rp->m_iBytesToRead -= kept;
    rp->m_iReadState = READ_STATE_GATHERING;
    return 0;
}

int32_t Device::ReadNextChunk(ReadPacket* rp, int32_t bytesRead) {
    if (rp->m_iAssumedSize != 0 && rp->m_itotalBytesRead >= READPACKETLIMIT) {
        TracePacket("rp->m_itotalBytesRead >= READPACKETLIMIT", rp);
        DiscardPacket(rp);
        return -1;
    }
    if (AddToPacketData(rp, m_ReadBuffer, bytesRead) < 0)
        return -1;
    if (rp->m_iAssumedSize == 0) {
        // Junk went before the start byte: the header is still being gathered.
        rp->m_iReadState = READ_STATE_GATHERING;
        rp->m_iBytesToRead = rp->m_itotalBytesRead > 0 ? kFirstReadBytes - rp->m_itotalBytesRead
                                                       : kFirstReadBytes;
        return 0;
    }
    if (rp->m_itotalBytesRead == rp->m_iAssumedSize) {
        CompletePacket(rp);
        return 0;
    }
    if (rp->m_itotalBytesRead < rp->m_iAssumedSize) {
        rp->m_iReadState = READ_STATE_GATHERING;
        rp->m_iBytesToRead = rp->m_iAssumedSize - rp->m_itotalBytesRead;
        return 0;
    }
    DebugPrint(
        "[TI:D] ASSUMED SIZE IS WRONG! bytesread = %i assumedsize = %i bytestoRead=%i "
        "bytesread=%i \n",
        rp->m_itotalBytesRead, rp->m_iAssumedSize, rp->m_iBytesToRead, bytesRead);
    TracePacket("more to read", rp);
    LogReadError(1300);
    m_iLastError = DROVO_MORE_TO_READ;
    // The bytes past the announced size are the next reply's: keep them for it, so the
    // reader does not lose its phase and throw away every reply that follows.
    CompletePacket(rp);
    return 0;
}

int32_t Device::ReadFailed(ReadPacket* rp, int32_t bytesRead, int32_t code) {
    switch (code) {
        case DROVO_BAD_PARAMETER:
            TracePacket("ERROR_BADPARAMETER", rp);
            if (rp->m_iBytesToRead < 0)
                DiscardPacket(rp);
            return -1;
        case DROVO_INTERNAL_ERROR:
            TracePacket("ERROR_INTERNALERROR", rp);
            DiscardPacket(rp);
            return -1;
        case DROVO_PARTIAL_READ:
            Trace("ERROR_PARTIALREAD", nullptr, 0);
            return ReadPartial(rp, bytesRead);
        case DROVO_READ_PENDING:
            ++rp->m_iFailedReads;
            rp->m_iReadState = READ_STATE_PENDING;
            return -1;
        case DROVO_NO_READ:
            Trace("ERROR_DROVONOREAD", nullptr, 0);
            DiscardPacket(rp);
            return -1;
        case DROVO_FAILED_TO_READ:
            Trace("ERROR_FAILED_TO_READ", nullptr, 0);
            m_iConnected = -1;
            return -1;
        default:
            DebugPrint("[TI:D] ERROR??? %i %s %s %d\n", code, "Device::Read", "Device", 1437);
            m_iConnected = -1;
            return -1;
    }
}

int32_t Device::ReadPartial(ReadPacket* rp, int32_t bytesRead) {
    if (rp->m_itotalBytesRead >= READPACKETLIMIT) {
        Trace("READ OVER PACKET LIMIT", nullptr, 0);
        ++rp->m_iFailedReads;
        rp->m_bLookAgain = false;
        return -1;
    }
    if (rp->m_iBytesToRead == rp->m_itotalBytesRead + bytesRead) {
        Trace("ERROR_PARTIALREAD-rp->m_iBytesToRead== bytesRead + rp->m_itotalBytesRead", nullptr,
              0);
        if (AddToPacketData(rp, m_ReadBuffer, bytesRead) < 0)
            return -1;
        rp->m_iBytesToRead = 0;
        rp->m_iReadState = READ_STATE_COMPLETE;
        return 0;
    }
    Trace("ERROR_PARTIALREAD-store what we got", nullptr, 0);
    if (bytesRead > rp->m_iBytesToRead) {
        Trace("ERROR_PARTIALREAD-bytesRead > rp->m_iBytesToRead", nullptr, 0);
        if (AddToPacketData(rp, m_ReadBuffer, rp->m_iBytesToRead) < 0) {
            Trace("ERROR_PARTIALREAD-ret == -1", nullptr, 0);
            return -1;
        }
        Carry(rp, m_ReadBuffer + rp->m_iBytesToRead, bytesRead - rp->m_iBytesToRead);
        rp->m_iBytesToRead = 0;
        rp->m_iReadState = READ_STATE_CHECK;
        return 0;
    }
    Trace("ERROR_PARTIALREAD-we asked for x amount but got less, move on to next read", nullptr, 0);
    DebugPrint("[TI:D] totalbytesread = %i assumedsize = %i bytestoRead=%i bytesread=%i \n",
               rp->m_itotalBytesRead, rp->m_iAssumedSize, rp->m_iBytesToRead, bytesRead);
    if (AddToPacketData(rp, m_ReadBuffer, bytesRead) < 0) {
        Trace("ERROR_PARTIALREAD-ret == -1", nullptr, 0);
        return -1;
    }
    TracePacket("ERROR_PARTIALREAD after addtopacket", rp);
    rp->m_iBytesToRead -= bytesRead;
    if (rp->m_iBytesToRead < 0)
        Trace("ERROR_PARTIALREAD-rp->m_iBytesToRead < 0", nullptr, 0);
    DebugPrint(
        "[TI:D] Setting to read ready bytesread = %i assumedsize = %i bytestoRead=%i "
        "bytesread=%i \n",
        rp->m_itotalBytesRead, rp->m_iAssumedSize, rp->m_iBytesToRead, bytesRead);
    rp->m_iReadState = READ_STATE_GATHERING;
    return 0;
}

int32_t Device::AddToPacketData(ReadPacket* rp, const uint8_t* bytes, int32_t count) {
    // A chunk that cannot fit behind what is gathered is thrown away with the packet, so
    // m_PacketData is never written past its end whatever the platform returned.
    if (count < 0 || rp->m_itotalBytesRead + count > READPACKETLIMIT) {
        TracePacket("rp->m_itotalBytesRead >= READPACKETLIMIT", rp);
        DiscardPacket(rp, false);
        return -1;
    }
    if (rp->m_itotalBytesRead == 0) {
        if (count > 0 && bytes[0] == DROVO_WIRE_START_BYTE) {
            if (count >= kFirstReadBytes) {
                rp->m_iAssumedSize = bytes[2] + kPacketOverheadBytes;
            } else {
                Trace("addtoPacketData bytesread < 6", bytes, count);
            }
        }
        if (count > 0)
            std::memcpy(rp->m_PacketData, bytes, count);
        rp->m_itotalBytesRead = count;
        // Junk gathered by a partial read must not pass for the start of a packet.
        DropBeforeStartByte(rp);
    } else {
        if (count > 0)
            std::memcpy(rp->m_PacketData + rp->m_itotalBytesRead, bytes, count);
        rp->m_itotalBytesRead += count;
        DropBeforeStartByte(rp);
        if (rp->m_iAssumedSize == 0 && rp->m_PacketData[0] == DROVO_WIRE_START_BYTE) {
            if (rp->m_itotalBytesRead + count >= kFirstReadBytes) {
                rp->m_iAssumedSize = rp->m_PacketData[2] + kPacketOverheadBytes;
            } else {
                Trace("addtoPacketData bytesread < 6", bytes, count);
            }
        }
    }
    if (rp->m_iAssumedSize > kMaxPacketSize) {
        Trace("PACKET SIZE IS WRONG", bytes, count);
        ++trialCounter;
        // The start byte was not a reply's; one among the bytes after it may be.
        CarryFromStartByte(rp, rp->m_PacketData + 1, rp->m_itotalBytesRead - 1);
        ResetReadPacket(rp);
        return -1;
    }
    return 0;
}

void Device::DropBeforeStartByte(ReadPacket* rp) {
    if (rp->m_itotalBytesRead <= 0 || rp->m_PacketData[0] == DROVO_WIRE_START_BYTE)
        return;
    const uint8_t* start = static_cast<const uint8_t*>(
        std::memchr(rp->m_PacketData, DROVO_WIRE_START_BYTE, rp->m_itotalBytesRead));
    const int32_t dropped =
        start ? static_cast<int32_t>(start - rp->m_PacketData) : rp->m_itotalBytesRead;
    std::memmove(rp->m_PacketData, rp->m_PacketData + dropped, rp->m_itotalBytesRead - dropped);
    std::memset(rp->m_PacketData + rp->m_itotalBytesRead - dropped, 0, dropped);
    rp->m_itotalBytesRead -= dropped;
    rp->m_iAssumedSize = 0;
}
