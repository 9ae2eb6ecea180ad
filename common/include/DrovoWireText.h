/*
 * What the device library logs for a refusal reason and a fault bit: the line it prints and the
 * label it traces. The texts are part of the kit's behaviour (clients and tests compare them), so
 * they are kept here exactly as printed, spelling included. C++ only; C clients decode replies
 * with DecodeReply (DrovoWire.h).
 */
#ifndef DROVO_WIRE_TEXT_H
#define DROVO_WIRE_TEXT_H

#include "DrovoWire.h"

namespace drovo_wire {

struct RefusalReason {
    const char* line;
    const char* label;
};

// Reasons 1 to DROVO_REFUSAL_LAST, in order.
inline constexpr RefusalReason kRefusalReasons[] = {
    {"[TI:D:PP] The ETX value was not found in the expected place\n",
     "ETX value was not found ERROR"},
    {"[TI:D:PP] The Checksum value was invalid\n", " Checksum value was invalid ERROR"},
    {"[TI:D:PP] Insufficient Data in packet\n", "Insufficient Data ERROR"},
    {"[TI:D:PP] An invalid command was used\n", "invalid command  ERROR"},
    {"[TI:D:PP] Invalid Data was given with a valid command\n", "Invalid Data ERROR"},
    {"[TI:D:PP] Data length exceeds max payload\n", "Data length exceeds ERROR"},
    {"[TI:D:PP] Invalid Sequence Data\n", " Invalid Sequence Data ERROR"},
    {"[TI:D:PP] Bus Error Sending to Node failed after three attempts\n",
     " Bus Error Sending ERROR"},
    {"[TI:D:PP] Bus Master Times out while waiting on all bytes of incoming command to "
     "finish\n",
     "Bus Master Times out ERROR"},
    {"[TI:D:PP] Node has a Fault Cannot Complete Request\n", "Fault ERROR"},
    {"[TI:D:PP]NAK_SeqBusy  \n", "NAK_SeqBusy ERROR"},
    {"[TI:D:PP] NAK_TimeOut  \n", "NAK_TimeOut ERROR"},
    {"[TI:D:PP] NAK_RampListFull  \n", "NAK_RampListFull ERROR"},
    {"[TI:D:PP] NAK_ActionListFull  \n", "NAK_ActionListFull ERROR"},
    {"[TI:D:PP] NAK_NotImplemented\n", "NAK_NotImplemented ERROR"},
    {"[TI:D:PP] NAK_MasterPacketFullOrBusy \n", "NAK_MasterPacketFullOrBusy ERROR"},
    {"[TI:D:PP] NAK_ActionListTooManyBytes \n", "NAK_ActionListTooManyBytes ERROR"},
    {"[TI:D:PP] NAK_ActionListTooFewBytes \n", "NAK_ActionListTooFewBytes"},
    {"[TI:D:PP] NAK_TooMuch                    \n", "NAK_TooMuch"},
    {"[TI:D:PP] NAK_Received a command while Self Test is running\n",
     "NAK_Received a command while Self Test is running ERROR"},
};
inline constexpr RefusalReason kUnknownReason = {"[TI:D:PP] UNKNOWN ERROR\n", "UNKNOWN ERROR"};

#define DROVO_FAULT_PREFIX "[TI:D:PP:F] FAULT INFO Tactor Location %i Bus Address %i Fault Code %i "
// Lines for fault bits 0x01 to 0x80, in order.
inline constexpr const char* kFaultLines[] = {
    DROVO_FAULT_PREFIX "CURRENT TOO LOW - NO TACTOR CONNECT OR BROKEN TACTOR\n",
    DROVO_FAULT_PREFIX "CURRENT TOO HIGH - WRONG TACTOR TYPE OF SHORT-CIRCUIT\n",
    DROVO_FAULT_PREFIX "over-voltage \u2013 the supply voltage has exceeded the max safe limit\n",
    DROVO_FAULT_PREFIX
    " over-current on tactor-drivers power supply \u2013 1 or more tactors or drivers is wrong "
    "type or short-circuit\n",
    DROVO_FAULT_PREFIX
    "over-current on BusMaster\u2019s Belt/Node power supply \u2013 short in belt wiring or "
    "broken node in belt drawing too much current\n",
    DROVO_FAULT_PREFIX
    "over-current on BusMaster\u2019s combined Belt/Node & on-board tactor-drivers supply "
    "(combined limit is lower than the sum of the individual limits)\n",
    DROVO_FAULT_PREFIX
    " the sum of frequencies on active C-type tactors on this node has been exceeded (hardware "
    "dependent: 1510 for kVORA 8-Chan Node, 2415 for kVORA BusMaster & Quadrels)\n",
    DROVO_FAULT_PREFIX
    " timeout \u2013 this node is not responding to comms \u2013 belt wiring fault or broken "
    "node\n",
};
#undef DROVO_FAULT_PREFIX

static_assert(sizeof kRefusalReasons / sizeof kRefusalReasons[0] == DROVO_REFUSAL_LAST,
              "one text per refusal reason");
static_assert(sizeof kFaultLines / sizeof kFaultLines[0] == 8, "one line per fault bit");

}  // namespace drovo_wire

#endif
