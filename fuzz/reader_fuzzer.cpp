// The device's reader and reply processing, fed any byte stream in any chunk sizes, the way the
// update thread drives them, with the device's state checked after every platform read.
//
// Input: a schedule and a stream. The first byte is the schedule's length K, the next K bytes
// are the schedule, the rest is what the controller sends. Each platform read takes one
// schedule byte (once they are used up, every read behaves as the serial module does: all
// bytes wanted when they are there, a partial read when only some are, nothing to read when
// none are). A schedule byte s:
//   bits 0-2  0 as the serial module; 1 a successful read of only (s >> 3 & 15) bytes;
//             2 a partial read of that many; 3 read pending; 4 nothing to read (with count 15,
//             the reader's silence threshold passes before this cycle); 5 bad parameter;
//             6 internal error; 7 the port failed (count 0) or an unknown code
//   bit 7     the device awaits an answer during this cycle
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Device.h"
#include "DeviceTestAccess.h"
#include "DrovoErrorCodes.h"
#include "FuzzSupport.h"

namespace {

class StreamPlatform : public PlatformInterface {
  public:
    StreamPlatform(const uint8_t* schedule, size_t scheduleSize, const uint8_t* stream,
                   size_t streamSize)
        : m_schedule(schedule), m_scheduleSize(scheduleSize), m_stream(stream),
          m_streamSize(streamSize) {}

    bool Done() const { return m_next >= m_scheduleSize && m_position >= m_streamSize; }
    bool Awaiting() const {
        return m_next < m_scheduleSize && (m_schedule[m_next] & 0x80) != 0;
    }
    // The silence rule runs on the clock; the schedule says when its threshold has passed.
    bool SilencePasses() const {
        return m_next < m_scheduleSize && (m_schedule[m_next] & 0x7F) == (4 | 15 << 3);
    }

    int32_t Init() override { return 0; }
    int32_t Discover(std::vector<std::string>&, const CancelFlag*, int32_t) override { return 0; }
    int32_t Connect(DeviceConnection&) override { return 0; }
    int32_t Close(DeviceConnection&) override { return 0; }
    int32_t Write(DeviceConnection&, const uint8_t*, int32_t count) override { return count; }

    int32_t Read(DeviceConnection&, int32_t wanted, uint8_t* buffer, int32_t* bytesRead,
                 int32_t) override {
        // The buffer the reader hands over is the device's 512-byte read buffer; asking for more
        // would let any platform write past it.
        FUZZ_CHECK(wanted <= kReadBufferBytes, "the reader asked for more than its read buffer");
        *bytesRead = 0;
        uint8_t step = m_next < m_scheduleSize ? m_schedule[m_next++] : 0;
        int32_t count = (step >> 3) & 15;
        if (wanted < 0)
            return Fail(DROVO_BAD_PARAMETER);
        switch (step & 7) {
            case 0:
                return AsSerialModule(wanted, buffer, bytesRead);
            case 1:
                *bytesRead = Take(std::min(wanted, count), buffer);
                return 0;
            case 2:
                *bytesRead = Take(std::min(wanted, count), buffer);
                return Fail(DROVO_PARTIAL_READ);
            case 3:
                return Fail(DROVO_READ_PENDING);
            case 4:
                return Fail(DROVO_NO_READ);
            case 5:
                return Fail(DROVO_BAD_PARAMETER);
            case 6:
                return Fail(DROVO_INTERNAL_ERROR);
            default:
                return Fail(count == 0 ? DROVO_FAILED_TO_READ : 990000 + count);
        }
    }

  private:
    static int32_t Fail(int32_t code) { return code; }
    int32_t Take(int32_t count, uint8_t* buffer) {
        size_t take = std::min<size_t>(static_cast<size_t>(count), m_streamSize - m_position);
        std::memcpy(buffer, m_stream + m_position, take);
        m_position += take;
        return static_cast<int32_t>(take);
    }
    int32_t AsSerialModule(int32_t wanted, uint8_t* buffer, int32_t* bytesRead) {
        if (m_position >= m_streamSize)
            return Fail(DROVO_NO_READ);
        *bytesRead = Take(wanted, buffer);
        return *bytesRead == wanted ? 0 : Fail(DROVO_PARTIAL_READ);
    }

    const uint8_t* m_schedule;
    size_t m_scheduleSize;
    size_t m_next = 0;
    const uint8_t* m_stream;
    size_t m_streamSize;
    size_t m_position = 0;
};

void CheckReadPacket(const ReadPacket& rp) {
    FUZZ_CHECK(rp.m_itotalBytesRead >= 0 && rp.m_itotalBytesRead <= READPACKETLIMIT,
               "gathered bytes outside the 512-byte packet");
    FUZZ_CHECK(rp.m_iAssumedSize >= 0 && rp.m_iAssumedSize <= 80,
               "assumed packet size outside 0..80");
    FUZZ_CHECK(rp.m_iReadState == READ_STATE_GATHERING || rp.m_iReadState == READ_STATE_PENDING ||
                   rp.m_iReadState == READ_STATE_CHECK || rp.m_iReadState == READ_STATE_COMPLETE,
               "unknown read state");
    FUZZ_CHECK(rp.m_iFailedReads >= 0, "negative failed-read count");
    FUZZ_CHECK(rp.m_iCarriedBytes >= 0 && rp.m_iCarriedBytes <= READPACKETLIMIT,
               "carried bytes outside the 512-byte buffer");
    FUZZ_CHECK(rp.m_iBytesToRead <= READPACKETLIMIT, "bytes to read beyond the packet");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t scheduleSize = std::min<size_t>(data[0], size - 1);
    StreamPlatform platform(data + 1, scheduleSize, data + 1 + scheduleSize,
                            size - 1 - scheduleSize);
    Device* device = new Device();
    Inside(device).m_pPlatform() = &platform;
    Inside(device).m_iConnected() = 1;
    ReadPacket& rp = Inside(device).m_ReadPacket();
    // Enough cycles for every byte to arrive one at a time, and for schedules of every step.
    const size_t cycleLimit = 4 * size + 250;
    for (size_t cycle = 0; cycle < cycleLimit && !platform.Done(); ++cycle) {
        Inside(device).m_iAwaitingResponse() = platform.Awaiting() ? 1 : 0;
        if (platform.SilencePasses() && rp.m_iQuietSinceNs != 0)
            rp.m_iQuietSinceNs -= kSilenceNs;
        Inside(device).Read(&rp, Inside(device).m_iAwaitingResponse());
        CheckReadPacket(rp);
        if (rp.m_iReadState == READ_STATE_COMPLETE) {
            // An exact-size copy, so processing that reads past the gathered bytes is caught.
            std::unique_ptr<uint8_t[]> packet(new uint8_t[rp.m_itotalBytesRead]);
            std::memcpy(packet.get(), rp.m_PacketData, rp.m_itotalBytesRead);
            Inside(device).ProcessPacket(packet.get(), rp.m_itotalBytesRead);
            Device::ResetReadPacket(&rp);
            rp.m_iFailedReads = 0;
        }
        Inside(device).ErrorHandler();
        FUZZ_CHECK(Inside(device).trialCounter() >= 0 && Inside(device).trialCounter() <= 1000000,
                   "error counter out of range");
        FUZZ_CHECK(Inside(device)._alerterror() >= 0 && Inside(device)._alerterror() <= 1000000,
                   "alert counter out of range");
        // The device closes itself on a failed port or after too many errors; keep reading so
        // the rest of the stream is still exercised.
        Inside(device).m_iConnected() = 1;
    }
    Device::Destroy(device);
    return 0;
}
