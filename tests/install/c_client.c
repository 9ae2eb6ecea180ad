#define _POSIX_C_SOURCE 200809L

/* A C client of the installed kit: connects to the controller on the port given, pulses a
 * tactor, waits for the firmware reply and closes. Built with pkg-config alone. */
#include <DrovoWire.h>
#include <Vibrolink.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static volatile int g_firmwareReplies;

static void OnReply(int32_t deviceId, const uint8_t* packet, int32_t length) {
    DrovoReply reply;
    (void)deviceId;
    if (DecodeReply(packet, length, &reply) == 0 && reply.kind == DROVO_REPLY_KIND_FIRMWARE)
        g_firmwareReplies++;
}

static void Pause(void) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
}

static int Fail(const char* step) {
    int32_t code = GetLastDrovoError();
    fprintf(stderr, "c_client: %s failed: %d %s (%s)\n", step, code, GetDrovoErrorName(code),
            GetDrovoErrorText(code));
    return 1;
}

int main(int argc, char** argv) {
    int32_t id;
    int waited;
    char reason[256];
    if (argc != 3) {
        fprintf(stderr, "usage: c_client PORT VERSION\n");
        return 2;
    }
    if (strcmp(GetVersionNumber(), argv[2]) != 0) {
        fprintf(stderr, "c_client: kit version %s, installed as %s\n", GetVersionNumber(), argv[2]);
        return 1;
    }
    if (SetDrovoLogOutput(DROVO_LOG_SILENT) != 0 || InitializeTI() != 0)
        return Fail("InitializeTI");
    if (Connect("/dev/ttyUSB-none", VIBROLINK_PLATFORM_SERIAL, NULL) != -1 ||
        GetLastConnectFailure(reason, sizeof reason) == 0 ||
        strcmp(reason, "no such port: /dev/ttyUSB-none") != 0) {
        fprintf(stderr, "c_client: a missing port was not told apart\n");
        return 1;
    }
    id = Connect(argv[1], VIBROLINK_PLATFORM_SERIAL, OnReply);
    if (id < 0)
        return Fail("Connect");
    if (Pulse(id, 1, 100, 0) != 0)
        return Fail("Pulse");
    for (waited = 0; g_firmwareReplies == 0 && waited < 2000; ++waited)
        Pause();
    if (g_firmwareReplies == 0) {
        fprintf(stderr, "c_client: no firmware reply\n");
        return 1;
    }
    if (Close(id) != 0 || ShutdownTI() != 0)
        return Fail("Close");
    printf("c_client: connected to %s, firmware reply received\n", argv[1]);
    return 0;
}
