/*
 * Recovers a device from failed exchanges in stages chosen by trialCounter and ls_trialCounter:
 * first a resend of the last packet written, then a firmware-version probe, then shutting the
 * exchange down. Once _alerterror passes the limit, it gives up whatever the stage. m_bCloseOnNak
 * decides whether the resend really goes out, whether alerts are counted and whether giving up
 * sets m_iConnected to -1. Without that flag, the handler only clears the action list and logs.
 */
#include <cstring>

#include "DebugPrint.h"
#include "Device.h"
#include "DrovoErrorCodes.h"

namespace {

// _alerterror must exceed this value, so the eleventh counted alert gives up. Alerts are counted
// only when m_bCloseOnNak is set.
constexpr int32_t kAlertErrorLimit = 10;

// Read firmware version, time factor 0, delay 0, framed with its checksum.
constexpr uint8_t kFirmwareProbe[] = {
    DROVO_WIRE_START_BYTE, 0x00, 0x01, 0x02, 0x00, DROVO_COMMAND_FIRMWARE_VERSION, 0x00, 0xA9};

void PrintBytes(const char* heading, const uint8_t* bytes, int32_t count) {
    DebugPrint("%s", heading);
    for (int32_t i = 0; i < count; ++i)
        DebugPrint(" %x ", bytes[i]);
    DebugPrint("\n");
}

}  // namespace

void Device::ErrorHandler() {
    const int32_t trials = trialCounter;
    const int32_t lastStep = ls_trialCounter;
    // Checked first, so the alert limit overrides any stage.
    if (_alerterror > kAlertErrorLimit) {
        GiveUpAfterAlerts();
    } else if (trials == 1 && lastStep == 0) {
        ResendLastWrite();
    } else if (trials == 2 && lastStep == 1) {
        SendFirmwareProbe();
    } else if (trials > 2) {
        CloseAfterErrors();
    }
}

void Device::GiveUpAfterAlerts() {
    Trace("_alerterror > 10\n", nullptr, 0);
    DebugPrint("[TI:D] ERROR %s %s %i\n", "Device::ErrorHandler", "Device", 952);
    m_iLastError = DROVO_FAILED_TO_READ;
    if (m_bCloseOnNak) {
        DebugPrint("[TI:D] ERROR: Closing alert error is greater then 10\n");
        m_iConnected = -1;
    } else {
        ClearActionList();
        DebugPrint(
            "[TI:D] ERROR: would be closing due to alerterror above 10, but we are in testing "
            "mode\n");
    }
}

void Device::ResendLastWrite() {
    // Connect is still waiting on its firmware request; a resend would race it.
    if (m_bFirmwareRequestPending)
        return;
    Trace("trialCounter == 1 && ls_trialCounter == 0 RESENDING LAST WRITE\n", nullptr, 0);
    DebugPrint("[TI:D] ERROR DEVICE %s (id: %d)\n", PortNameForLog(), m_ID.load());
    // With the step at 1, another call while trialCounter is still 1 matches no stage and does
    // nothing.
    ls_trialCounter = 1;
    if (m_bCloseOnNak)
        ++_alerterror;
    ClearActionList();
    uint8_t lastWrite[kMaxPacketBytes];
    int32_t length = 0;
    int32_t actions = 0;
    length = m_iLastWriteLength;
    actions = m_iLastWriteActions;
    // m_iLastWriteLength never exceeds kMaxPacketBytes, because the framing code clamps it, so the
    // copy fits lastWrite.
    std::memcpy(lastWrite, m_LastWrite, length);
    PrintBytes("[TI:D] RESENDING:", lastWrite, length);
    // Without m_bCloseOnNak, the bytes are only printed and never resent.
    if (m_bCloseOnNak) {
        m_Stats.CountResend();
        // The first copy may have reached the controller and only its answer be late.
        m_Stats.CountActionsResent(actions);
        WriteRaw(lastWrite, length);
    }
}

void Device::SendFirmwareProbe() {
    DebugPrint("[TI:D] ERROR DEVICE %s\n", PortNameForLog());
    Trace("trialCounter == 2 && ls_trialCounter == 1 SENDING READ FW\n", nullptr, 0);
    if (m_bCloseOnNak) {
        ls_trialCounter = 2;
        ++_alerterror;
    }
    ClearActionList();
    WriteRaw(kFirmwareProbe, sizeof(kFirmwareProbe));
    PrintBytes("[TI:D] SENDING:", kFirmwareProbe, sizeof(kFirmwareProbe));
    // trialCounter becomes 3 whether or not the step advanced, so the next call closes.
    ++trialCounter;
}

void Device::CloseAfterErrors() {
    DebugPrint("[TI:D] ERROR DEVICE %s\n", PortNameForLog());
    Trace("trialCounter > 2 CLOSING DOWN!\n\n", nullptr, 0);
    // Both counters restart, so a device left open without m_bCloseOnNak goes through the stages
    // again.
    trialCounter = 0;
    ls_trialCounter = 0;
    ClearActionList();
    if (m_bCloseOnNak) {
        DebugPrint("[TI:D] Setting Connection to -1 !\n");
        m_iConnected = -1;
    } else {
        DebugPrint("[TI:D] RECEIVED NAK \n");
    }
}
