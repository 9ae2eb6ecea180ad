/*
 * The controller's wire protocol, written down once: packet framing, the checksum, command codes,
 * reply types, refusal reasons and fault bits, and a decoder for one reply.
 *
 * A packet to the controller: start byte, time factor, action count, payload length (low byte,
 * high byte), the packaged actions, checksum. At most DROVO_WIRE_MAX_PACKET_BYTES in all.
 * A reply from the controller: start byte, reply type, payload length L, L payload bytes,
 * checksum. The first payload byte of a reply names the command it answers.
 * The checksum of either is the XOR of every byte before it, then XOR DROVO_WIRE_CHECKSUM_SEED.
 *
 * The kit's libraries, vibroctl, the examples and the fuzzers take their wire constants from
 * here. The simulated controller keeps its own copy on purpose, so that it checks the kit rather
 * than agreeing with it; the Python package keeps one too, which its tests hold equal to this.
 *
 * This header compiles as C (C99 or later) and as C++ on its own.
 */
#ifndef DROVO_WIRE_H
#define DROVO_WIRE_H

#include <stdint.h>

#include "DrovoCommonExport.h"

/* Framing. */
#define DROVO_WIRE_START_BYTE 0x02
#define DROVO_WIRE_CHECKSUM_SEED 0xEA
/* The largest packet to the controller, header and checksum included. */
#define DROVO_WIRE_MAX_PACKET_BYTES 1024
/* Start byte, time factor, action count and the two payload length bytes. */
#define DROVO_WIRE_PACKET_HEADER_BYTES 5
/* The header and the checksum of a packet to the controller. */
#define DROVO_WIRE_PACKET_FRAMING_BYTES 6
/* Start byte, reply type and payload length. */
#define DROVO_WIRE_REPLY_HEADER_BYTES 3
/* The reply header and its checksum: the shortest whole reply. */
#define DROVO_WIRE_REPLY_FRAMING_BYTES 4
/* The largest reply the kit reads. */
#define DROVO_WIRE_MAX_REPLY_BYTES 512

/* Command codes: the first byte of a packaged action, and of the payload of its answer. */
#define DROVO_COMMAND_STOP 0x01
#define DROVO_COMMAND_PULSE 0x11
#define DROVO_COMMAND_SET_FREQUENCY 0x12
#define DROVO_COMMAND_SET_SIGNAL_SOURCE 0x15
#define DROVO_COMMAND_PLAY_RECORDED 0x1A
#define DROVO_COMMAND_START_RECORD 0x1B
#define DROVO_COMMAND_FINISH_RECORD 0x1D
#define DROVO_COMMAND_WAIT 0x1F
#define DROVO_COMMAND_SET_GAIN 0x20
#define DROVO_COMMAND_RAMP 0x2A
#define DROVO_COMMAND_SELF_TEST 0x30
#define DROVO_COMMAND_SET_TACTOR_TYPE 0x33
#define DROVO_COMMAND_BATTERY_LEVEL 0x3A
#define DROVO_COMMAND_FIRMWARE_VERSION 0x42
#define DROVO_COMMAND_SEGMENT_LIST 0x45
#define DROVO_COMMAND_READ_CURRENT 0x53
#define DROVO_COMMAND_TACTOR_STATES 0x80
#define DROVO_COMMAND_FREQUENCY_TIME_DELAY_STATE 0xA2

/* Reply types: the second byte of a reply. */
#define DROVO_REPLY_REFUSAL 0xC4
#define DROVO_REPLY_DATA 0xC8
#define DROVO_REPLY_ACKNOWLEDGE 0xC9
#define DROVO_REPLY_BELT_CHANGE 0xCC
#define DROVO_REPLY_CONTROLLER_ERROR 0xEE

/* The first payload byte of a belt change. */
#define DROVO_BELT_DISCONNECTED 0x70
#define DROVO_BELT_CONNECTED 0x71

/* Refusal reasons: the second payload byte of a refusal, 1 to DROVO_REFUSAL_LAST. */
#define DROVO_REFUSAL_NO_ETX 1
#define DROVO_REFUSAL_BAD_CHECKSUM 2
#define DROVO_REFUSAL_INSUFFICIENT_DATA 3
#define DROVO_REFUSAL_INVALID_COMMAND 4
#define DROVO_REFUSAL_INVALID_DATA 5
#define DROVO_REFUSAL_DATA_TOO_LONG 6
#define DROVO_REFUSAL_INVALID_SEQUENCE 7
#define DROVO_REFUSAL_BUS_ERROR 8
#define DROVO_REFUSAL_BUS_MASTER_TIMEOUT 9
/* A node has a fault: the payload carries a fault list (see DrovoReplyFault). */
#define DROVO_REFUSAL_FAULT 10
#define DROVO_REFUSAL_SEQUENCE_BUSY 11
#define DROVO_REFUSAL_TIMEOUT 12
#define DROVO_REFUSAL_RAMP_LIST_FULL 13
#define DROVO_REFUSAL_ACTION_LIST_FULL 14
#define DROVO_REFUSAL_NOT_IMPLEMENTED 15
#define DROVO_REFUSAL_MASTER_PACKET_FULL 16
#define DROVO_REFUSAL_TOO_MANY_BYTES 17
#define DROVO_REFUSAL_TOO_FEW_BYTES 18
#define DROVO_REFUSAL_TOO_MUCH 19
#define DROVO_REFUSAL_SELF_TEST_RUNNING 20
#define DROVO_REFUSAL_LAST 20

/* Bits of a fault code, lowest first. */
#define DROVO_FAULT_CURRENT_TOO_LOW 0x01
#define DROVO_FAULT_CURRENT_TOO_HIGH 0x02
#define DROVO_FAULT_OVER_VOLTAGE 0x04
#define DROVO_FAULT_DRIVER_OVER_CURRENT 0x08
#define DROVO_FAULT_BELT_OVER_CURRENT 0x10
#define DROVO_FAULT_COMBINED_OVER_CURRENT 0x20
#define DROVO_FAULT_FREQUENCY_SUM 0x40
#define DROVO_FAULT_NODE_TIMEOUT 0x80

/* What a decoded reply is. */
typedef enum DrovoReplyKind {
    DROVO_REPLY_KIND_OTHER = 0,       /* a type or an answer the decoder does not interpret */
    DROVO_REPLY_KIND_ACKNOWLEDGE = 1, /* command: the first command of the packet taken */
    DROVO_REPLY_KIND_FIRMWARE = 2,    /* firmwareMajor, firmwareMinor */
    DROVO_REPLY_KIND_SEGMENTS = 3,    /* segmentCount, segmentLast */
    DROVO_REPLY_KIND_BATTERY = 4,     /* value: the battery level */
    DROVO_REPLY_KIND_SELF_TEST = 5,   /* value: the result, 0 when the test passed */
    DROVO_REPLY_KIND_REFUSAL = 6,     /* reason; for DROVO_REFUSAL_FAULT the fault list */
    DROVO_REPLY_KIND_BELT_CHANGE = 7, /* reason: DROVO_BELT_CONNECTED, DROVO_BELT_DISCONNECTED... */
    DROVO_REPLY_KIND_CONTROLLER_ERROR = 8
} DrovoReplyKind;

/* Payload bytes of a reply are at most 255, so a reply lists at most 84 faults and 254 segments. */
#define DROVO_REPLY_MAX_FAULTS 84
#define DROVO_REPLY_MAX_SEGMENTS 254

/* One entry of a fault list. */
typedef struct DrovoReplyFault {
    int32_t location;   /* the tactor's location */
    int32_t busAddress; /* the node's bus address */
    int32_t code;       /* DROVO_FAULT_* bits */
} DrovoReplyFault;

/* One reply, decoded. Every field the kind does not use is 0. */
typedef struct DrovoReply {
    int32_t type;          /* the reply type byte, DROVO_REPLY_* */
    int32_t kind;          /* DrovoReplyKind */
    int32_t checksumOk;    /* 1 when the checksum byte matches, 0 when it does not */
    int32_t command;       /* the first payload byte: the command answered (0 without payload) */
    int32_t payloadLength; /* L */
    int32_t reason;        /* refusal reason or belt change reason */
    int32_t value;         /* battery level or self-test result */
    int32_t firmwareMajor;
    int32_t firmwareMinor;
    /* Segment i holds the tactors after segmentLast[i - 1] (after 0 for the first) up to and
     * including segmentLast[i]. */
    int32_t segmentCount;
    uint8_t segmentLast[DROVO_REPLY_MAX_SEGMENTS];
    /* A fault list whose size disagrees with its entry count is reported as
     * faultListCorrupt = 1 with no entries. */
    int32_t faultListCorrupt;
    int32_t faultCount;
    DrovoReplyFault faults[DROVO_REPLY_MAX_FAULTS];
} DrovoReply;

/* The checksum of count bytes: their XOR, then XOR DROVO_WIRE_CHECKSUM_SEED. */
static inline uint8_t DrovoWireChecksum(const uint8_t* bytes, int32_t count) {
    uint8_t sum = 0;
    for (int32_t i = 0; i < count; ++i)
        sum ^= bytes[i];
    return (uint8_t)(sum ^ DROVO_WIRE_CHECKSUM_SEED);
}

/*
 * Decodes the reply at the start of bytes, as the response callback receives it, into *decoded.
 * Reads at most length bytes and keeps no pointer to them; *decoded is the caller's and holds
 * copies. A bad checksum is decoded all the same and reported in checksumOk. Does not block and
 * takes no lock; any thread may call it.
 * bytes: the reply; must not be NULL. length: bytes readable at bytes.
 * decoded: filled on success, zeroed when the reply cannot be read; must not be NULL.
 * Returns 0 when the reply was decoded, or DROVO_BAD_PARAMETER (202002) when bytes or decoded is
 * NULL or length is shorter than the reply's header and announced payload.
 */
DROVO_EXTERN_C DROVO_COMMON_API int32_t DecodeReply(const uint8_t* bytes, int32_t length,
                                                    DrovoReply* decoded);

#endif
