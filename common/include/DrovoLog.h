/*
 * The kit's one output path, and the names and meanings of its error codes.
 *
 * Every diagnostic line of the kit's libraries (the device library, the Hapset manager, the
 * timers and the mailbox of libdrovo_common, the transport modules) goes through one place in
 * libdrovo_common.so. By default each line goes to the stream it has always gone to, byte for
 * byte and with that stream's buffering; one call sends all of them to standard error, to a
 * client handler, or nowhere. Configuration is by these calls only.
 *
 * libVibrolink.so declares the same functions in Vibrolink.h, so a client of the device library
 * needs no other header; the two declarations agree and may be included together.
 *
 * This header compiles as C (C99 or later) and as C++ on its own.
 */
#ifndef DROVO_LOG_H
#define DROVO_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DROVO_LOG_API_DECLARED
#define DROVO_LOG_API_DECLARED

/* A client's receiver of the kit's diagnostic lines.
 *   line      the text of one line without its final newline; valid only during the call
 *   library   where it came from: "Vibrolink", "HapsetManager", "drovo_common",
 *             "drovo_serial" or "drovo_winusb" (static text)
 *   deviceId  the device the line concerns, or -1 when it concerns none
 *   userData  the pointer given to SetDrovoLogHandler
 * It runs on whichever thread wrote the line (device worker threads, mailbox threads, the
 * client's own threads), possibly on several threads at once, and should return promptly. It
 * may call the kit's functions; lines those calls write reach it again on the same thread. */
typedef void (*DrovoLogHandler)(const char* line, const char* library, int32_t deviceId,
                                void* userData);

/* Destinations for SetDrovoLogOutput. */
#define DROVO_LOG_STDOUT 0 /* the default: every line to the stream it goes to today */
#define DROVO_LOG_STDERR 1 /* every line to standard error, unbuffered */
#define DROVO_LOG_SILENT 2 /* no line at all */

/* Sends every later line to destination and forgets a handler set before. When it returns, the
 * previous handler is not running and will not be called again. Returns 0, or -1 with 202002
 * (in GetLastDrovoError of the device library, when that library is loaded) for an unknown
 * destination or when called from inside the handler. */
__attribute__((visibility("default"))) int32_t SetDrovoLogOutput(int32_t destination);

/* Hands every later line to handler with userData. NULL goes back to the default (standard
 * output). When it returns, the previous handler is not running and will not be called again,
 * so its userData may be freed. Returns 0, or -1 with 202002 when called from inside the
 * handler. */
__attribute__((visibility("default"))) int32_t SetDrovoLogHandler(DrovoLogHandler handler,
                                                                  void* userData);

/* The name of the constant for an error code, for example "DROVO_NOT_INITIALISED" for 202000,
 * or "DROVO_UNKNOWN_ERROR" for a number that is no code of the kit. Static text, never NULL. */
__attribute__((visibility("default"))) const char* GetDrovoErrorName(int32_t code);

/* One sentence saying what an error code means, for example "the library is not initialised"
 * for 202000, or "unknown error code" for a number that is no code of the kit. Static text,
 * never NULL. */
__attribute__((visibility("default"))) const char* GetDrovoErrorText(int32_t code);

#endif /* DROVO_LOG_API_DECLARED */

#ifdef __cplusplus
}
#endif

#endif
