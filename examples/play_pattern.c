/*
 * Connects to a controller, plays a short pattern (a pulse walking over four tactors, each a
 * little stronger) and prints every reply the controller sends.
 *
 *   play_pattern PORT
 *
 * PORT is a serial port such as /dev/ttyUSB0, or the port the simulated controller prints
 * (build/bin/simcontroller). Exit status 0 when every call succeeded, 1 otherwise.
 */
#include <stdio.h>

#include "DrovoWire.h"
#include "Vibrolink.h"

/* Runs on the device's thread: print, and return promptly. */
static void on_reply(int32_t device, const uint8_t* packet, int32_t length) {
    DrovoReply reply;
    if (packet == NULL) {
        printf("device %d stopped: the controller failed or stopped answering\n", device);
        return;
    }
    printf("device %d replied:", device);
    for (int32_t i = 0; i < length; ++i)
        printf(" %02X", packet[i]);
    /* reply keeps copies of what the packet tells; a packet too short to read leaves it
     * zeroed, which reads as DROVO_REPLY_KIND_OTHER. */
    DecodeReply(packet, length, &reply);
    if (reply.kind == DROVO_REPLY_KIND_FIRMWARE)
        printf("  (firmware %X.%02X)", reply.firmwareMajor, reply.firmwareMinor);
    else if (reply.kind == DROVO_REPLY_KIND_ACKNOWLEDGE)
        printf("  (acknowledges command 0x%02X)", reply.command);
    else if (reply.kind == DROVO_REPLY_KIND_REFUSAL)
        printf("  (refuses command 0x%02X, reason %d)", reply.command, reply.reason);
    printf("\n");
    fflush(stdout);
}

/* Prints the failed call with the kit's name and sentence for its error code. */
static int failed(const char* call) {
    int32_t code = GetLastDrovoError();
    fprintf(stderr, "play_pattern: %s failed: %s (%d %s)\n", call, GetDrovoErrorText(code), code,
            GetDrovoErrorName(code));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: play_pattern PORT\n");
        return 2;
    }
    SetDrovoLogOutput(DROVO_LOG_SILENT); /* only this program's own lines */
    if (InitializeTI() != 0)
        return failed("InitializeTI");
    int32_t device = Connect(argv[1], VIBROLINK_PLATFORM_SERIAL, on_reply);
    if (device < 0) {
        char reason[256];
        GetLastConnectFailure(reason, sizeof reason);
        fprintf(stderr, "play_pattern: cannot connect %s: %s\n", argv[1], reason);
        return 1;
    }
    int status = 0;
    for (int32_t tactor = 1; tactor <= 4 && status == 0; ++tactor) {
        /* delay counts units of 10 ms: each tactor starts 150 ms after the previous one */
        if (ChangeGain(device, tactor, 60 * tactor, 0) != 0)
            status = failed("ChangeGain");
        else if (Pulse(device, tactor, 100, tactor == 1 ? 0 : 15) != 0)
            status = failed("Pulse");
    }
    if (status == 0 && WaitDeviceIdle(device, 5000) != 0)
        status = failed("WaitDeviceIdle");
    /* Errors the device met while sending (a refused command, a silent controller). */
    if (status == 0 && UpdateTI() != 0)
        status = failed("UpdateTI");
    Close(device);
    ShutdownTI();
    return status;
}
