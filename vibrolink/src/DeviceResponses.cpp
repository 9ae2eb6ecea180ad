#include <algorithm>

#include "DebugPrint.h"
#include "Device.h"
#include "DrovoWireText.h"
#include "Recorder.h"
#include "ReplyPayload.h"

namespace {

constexpr int32_t kControllerErrorCount = 10;

}  // namespace

int32_t Device::ProcessPacket(const uint8_t* packet, int32_t length) {
    if (Recorder* recorder = ActiveRecorder(m_iGivenId))
        recorder->NotePacket(Recorder::Kind::In, packet, length);
    if (ResponseCallback callback = m_pResponseCallback)
        callback(m_ID, packet, length);
    if (ResponseCallback hook = m_pHapsetPacketCallback)
        hook(m_ID, packet, length);

    // A packet shorter than its length byte announces has no checksum byte to compare.
    const bool complete = length >= 4 && packet[2] + 4 <= length;
    if (!complete || packet[3 + packet[2]] != DrovoWireChecksum(packet, 3 + packet[2])) {
        Trace("checksum was bad", packet, length);
        DebugPrint("[TI:D] checksum was bad WITH DEVICE %s\n", PortNameForLog());
        ++trialCounter;
        ++m_iReplyTrials;
        return -1;
    }
    const ReplyPayload payload(packet);
    bool awaited = m_iAwaitingResponse != 0;
    // The reply counts from the moment it was read, before it is interpreted.
    const TimelineStamp readAt = m_iInFlight > 0 ? TimelineStamp::Now() : TimelineStamp{};
    NoteSegmentListAnswer(packet[1], payload);
    switch (packet[1]) {
        case DROVO_REPLY_ACKNOWLEDGE:
            m_Stats.CountAcknowledgement();
            EndInFlight(DROVO_EVENT_ACKNOWLEDGED, readAt);
            if (TakeLateReply()) {
                awaited = false;
                break;
            }
            ClearErrorCounters();
            m_iAwaitingResponse = 0;
            break;
        case DROVO_REPLY_DATA:
            EndInFlight(DROVO_EVENT_ACKNOWLEDGED, readAt);
            if (ProcessDataAnswer(payload))
                awaited = false;
            break;
        case DROVO_REPLY_BELT_CHANGE:
            ProcessBeltChange(packet, length, payload);
            break;
        case DROVO_REPLY_CONTROLLER_ERROR:
            Trace("0xEE", packet, length);
            DebugPrint("[TI:D] 0xEE WITH DEVICE %s\n", PortNameForLog());
            trialCounter = kControllerErrorCount;
            ++m_iReplyTrials;
            return -1;
        case DROVO_REPLY_REFUSAL:
            m_Stats.CountRefusal();
            EndInFlight(DROVO_EVENT_REFUSED, readAt);
            ProcessRefusal(packet, length, payload);
            break;
        default:
            break;
    }
    if (awaited && m_iAwaitingResponse == 0)
        m_Stats.AddWrittenToAnswer(SteadyNowNs() - m_LastWriteNs);
    return 0;
}

void Device::ClearErrorCounters() {
    trialCounter = 0;
    m_iReplyTrials = 0;
    ls_trialCounter = 0;
    _alerterror = 0;
}

void Device::NoteSegmentListAnswer(uint8_t replyType, const ReplyPayload& payload) {
    if (payload.Length() < 1 || payload[0] != DROVO_COMMAND_SEGMENT_LIST)
        return;
    if (replyType == DROVO_REPLY_DATA && payload.Length() >= 2) {
        m_SegmentListState = SEGMENT_LIST_REPORTED;
    } else if (replyType == DROVO_REPLY_DATA || replyType == DROVO_REPLY_ACKNOWLEDGE ||
               replyType == DROVO_REPLY_REFUSAL) {
        // Answered, but without segments: a play need not wait for them any longer. A list
        // reported earlier stays.
        int32_t asked = SEGMENT_LIST_ASKED;
        m_SegmentListState.compare_exchange_strong(asked, SEGMENT_LIST_MISSING);
    }
}

bool Device::TakeLateReply() {
    if (m_iLateReplies <= 0)
        return false;
    ClearErrorCounters();
    // A copy written after the silence (the resend) is still on its way and will be answered
    // too: it is owed in its turn, with as long again as the silence limit for its answer,
    // while the next action list waits. Commands are never sent a third time for a reply
    // that is only late.
    if (m_iAwaitingResponse.exchange(0) != 0) {
        m_LateRepliesDueNs = std::max(m_LateRepliesDueNs, m_LastWriteNs + 2 * kSilenceNs);
    } else {
        --m_iLateReplies;
    }
    device_progress::Notify();
    return true;
}

bool Device::ProcessDataAnswer(const ReplyPayload& payload) {
    if (payload.Length() == 3 && payload[0] == DROVO_COMMAND_FIRMWARE_VERSION) {
        m_iFirmwareMajor = payload[2];
        m_iFirmwareMinor = payload[1];
        DebugPrint("[TI:D:PP] Device said it has firmware %X.%02X\n", payload[2], payload[1]);
    }
    if (payload.Length() >= 2 && payload[0] == DROVO_COMMAND_SEGMENT_LIST) {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Segments.clear();
        int32_t previousLast = 0;
        for (int32_t i = 1; i < payload.Length(); ++i) {
            m_Segments.emplace_back(previousLast + 1, payload[i]);
            previousLast = payload[i];
        }
    }
    if (TakeLateReply())
        return true;
    ClearErrorCounters();
    m_iAwaitingResponse = 0;
    return false;
}

void Device::ProcessBeltChange(const uint8_t* packet, int32_t length, const ReplyPayload& payload) {
    Trace("CC", packet, length);
    DebugPrint("[TI:D:PP] BELT CONNECT CHANGE %s (m_ID: %d)\n", PortNameForLog(), m_ID.load());
    ClearErrorCounters();
    m_iAwaitingResponse = 0;
    DebugPrint("reason to: %X\n", payload[0]);
    if (payload[0] == DROVO_BELT_DISCONNECTED) {
        DebugPrint("[TI:D:PP] BELT DISCONNECTED!\n");
        Trace("BELT DISCONNECTED", packet, length);
    } else if (payload[0] == DROVO_BELT_CONNECTED) {
        DebugPrint("[TI:D:PP] BELT CONNECTED!\n");
        Trace("BELT CONNECTED", packet, length);
    }
}

void Device::ProcessRefusal(const uint8_t* packet, int32_t length, const ReplyPayload& payload) {
    Trace("NAK", packet, length);
    DebugPrint("[TI:D:PP] NAK WITH DEVICE %s (m_ID: %d)\n", PortNameForLog(), m_ID.load());
    DebugPrint("responding to: %X\n", payload[0]);
    DebugPrint("reasonCode: %X\n", payload[1]);
    const uint8_t reason = payload[1];
    const bool known = reason >= 1 && reason <= DROVO_REFUSAL_LAST;
    const drovo_wire::RefusalReason& text =
        known ? drovo_wire::kRefusalReasons[reason - 1] : drovo_wire::kUnknownReason;
    DebugPrint("%s", text.line);
    Trace(text.label, packet, length);
    if (reason == DROVO_REFUSAL_FAULT) {
        ProcessFaultList(packet, length, payload);
    } else if (reason != DROVO_REFUSAL_SELF_TEST_RUNNING) {
        ++trialCounter;
        ++m_iReplyTrials;
    }
}

void Device::ProcessFaultList(const uint8_t* packet, int32_t length, const ReplyPayload& payload) {
    const int32_t entries = payload[2];
    const int32_t expected = (entries + 1) * 3;
    if (payload.Length() != expected) {
        Trace("CORRUPT FAULT PACKET SIZE", packet, length);
        DebugPrint("datalen=%i expected=%i", payload.Length(), expected);
        ++trialCounter;
        ++m_iReplyTrials;
        return;
    }
    for (int32_t entry = 0; entry < entries; ++entry) {
        const int32_t location = payload[3 + entry * 3];
        const int32_t address = payload[4 + entry * 3];
        const int32_t code = payload[5 + entry * 3];
        for (int32_t bit = 0; bit < 7; ++bit) {
            if (!(code & (1 << bit)))
                continue;
            DebugPrint(drovo_wire::kFaultLines[bit], location, address, code);
            ++trialCounter;
            ++m_iReplyTrials;
        }
        if (code & DROVO_FAULT_NODE_TIMEOUT) {
            DebugPrint(drovo_wire::kFaultLines[7], location, address, code);
            ClearErrorCounters();
            return;
        }
    }
}
