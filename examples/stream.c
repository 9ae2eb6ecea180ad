/*
 * Streams a long sequence of commands to a controller as fast as it takes them, without losing
 * one: before each command it waits for room in the device's command list
 * (WaitForActionCapacity). A group A command such as Pulse answers 0 even when the list is
 * full and the command is dropped, so a client that sends faster than the controller
 * acknowledges must wait for room like this. Pulses the device accepted and then discarded
 * unsent (a controller that refuses or falls silent) are told as they happen by the
 * dropped-actions callback, with no polling.
 *
 *   stream PORT [COUNT]
 *
 * Sends COUNT pulses (default 20000) walking over tactors 1-8, waits until the controller has
 * answered the last packet, then prints the device's counters and latencies. Exit status 0 when
 * every pulse was queued and the device dropped none.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "Vibrolink.h"

static int failed(const char* call) {
    int32_t code = GetLastDrovoError();
    fprintf(stderr, "stream: %s failed: %s (%d %s)\n", call, GetDrovoErrorText(code), code,
            GetDrovoErrorName(code));
    return 1;
}

/* Runs on the device's thread as soon as actions were dropped. */
static void on_dropped(int32_t device, int32_t listFull, int32_t unsent) {
    fprintf(stderr, "stream: device %d dropped %d pulses on a full list, %d unsent\n",
            (int)device, (int)listFull, (int)unsent);
}

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int stream(int32_t device, long count) {
    /* The connect's own requests are answered first, so the counters show the stream alone. */
    if (WaitDeviceIdle(device, 5000) != 0)
        return failed("WaitDeviceIdle");
    ResetDeviceStats(device);
    double start = seconds_now();
    for (long i = 0; i < count; ++i) {
        if (WaitForActionCapacity(device, 1, 5000) != 0)
            return failed("WaitForActionCapacity");
        if (Pulse(device, (int32_t)(i % 8) + 1, 10, 0) != 0)
            return failed("Pulse");
    }
    if (WaitDeviceIdle(device, 10000) != 0)
        return failed("WaitDeviceIdle");
    double elapsed = seconds_now() - start;
    if (UpdateTI() != 0)
        return failed("UpdateTI");

    DrovoDeviceStats stats;
    if (GetDeviceStats(device, &stats) != 0)
        return failed("GetDeviceStats");
    printf("%ld pulses in %.3f s: %.0f actions/s\n", count, elapsed, (double)count / elapsed);
    printf("queued %llu, packets written %llu, acknowledged %llu, refused %llu, resent %llu\n",
           (unsigned long long)stats.commandsQueued, (unsigned long long)stats.packetsWritten,
           (unsigned long long)stats.acknowledgements, (unsigned long long)stats.refusals,
           (unsigned long long)stats.resends);
    printf("queued->written p50 %u us, p99 %u us; written->acknowledged p50 %u us, p99 %u us\n",
           stats.queuedToWrittenP50Us, stats.queuedToWrittenP99Us, stats.writtenToAckP50Us,
           stats.writtenToAckP99Us);
    printf("dropped %llu on a full list, %llu unsent after a silence or refusal\n",
           (unsigned long long)stats.actionsDroppedListFull,
           (unsigned long long)stats.actionsDroppedUnsent);
    if (stats.commandsQueued != (uint64_t)count) {
        fprintf(stderr, "stream: %llu of %ld pulses were queued\n",
                (unsigned long long)stats.commandsQueued, count);
        return 1;
    }
    /* A device that gave up waiting for an answer discards what was still queued behind it. */
    if (stats.actionsDroppedListFull + stats.actionsDroppedUnsent != 0) {
        fprintf(stderr, "stream: the device dropped %llu pulses\n",
                (unsigned long long)(stats.actionsDroppedListFull + stats.actionsDroppedUnsent));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    long count = argc == 3 ? strtol(argv[2], NULL, 10) : 20000;
    if (argc < 2 || argc > 3 || count < 1) {
        fprintf(stderr, "usage: stream PORT [COUNT]\n");
        return 2;
    }
    SetDrovoLogOutput(DROVO_LOG_SILENT);
    if (InitializeTI() != 0)
        return failed("InitializeTI");
    SetDroppedActionsCallback(on_dropped);
    int32_t device = Connect(argv[1], VIBROLINK_PLATFORM_SERIAL, NULL);
    if (device < 0) {
        char reason[256];
        GetLastConnectFailure(reason, sizeof reason);
        fprintf(stderr, "stream: cannot connect %s: %s\n", argv[1], reason);
        return 1;
    }
    int status = stream(device, count);
    Close(device);
    ShutdownTI();
    return status;
}
