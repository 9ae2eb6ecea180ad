/*
 * libVibrolink.so: the client interface of the tactor kit.
 *
 * Plain C functions, no classes and no handles. A client initialises the library, discovers and
 * connects controllers, addresses each by the device ID that Connect answered, queues commands,
 * polls UpdateTI regularly and reads the last error code when a call fails.
 *
 * Results: 0, a count or an ID on success; -1 (or NULL) on failure, with the reason in the last
 * error (GetLastDrovoError, and per thread GetThreadLastDrovoError). A successful call never
 * clears the last error. The codes are listed below; codes of the serial and USB transport modules
 * pass through unchanged, and the Hapset functions pass on the Hapset manager's codes.
 *
 * Threads: any client thread may call any function. Every callback runs on the worker thread of
 * the device it concerns, never on the caller's thread, without any lock of the library held,
 * and should return promptly: a callback that blocks holds up its own device only. A callback
 * may call any function of this library, Close of its own device included.
 *
 * Commands are queued, not sent: each connected device has a worker thread that sends the queued
 * commands in batches, one packet at a time, whenever the controller has answered the previous
 * packet. Replies (firmware version, segment list, battery level, self test) arrive later
 * through the ResponseCallback given to Connect.
 *
 * This header compiles as C (C99 or later) and as C++ on its own.
 */
#ifndef VIBROLINK_H
#define VIBROLINK_H

#include <stdint.h>

#ifndef VIBROLINK_API
#define VIBROLINK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ----------------------------------------------------------------------------------------------
 * Error codes (values of GetLastDrovoError; the numbers never change):
 *   -1      a group B command refused its arguments
 *   202000  the library is not initialised (InitializeTI has not been called)
 *   202001  connecting failed: the port did not open, or the device was lost during connect
 *   202002  bad parameter: port name, platform type, device ID, index or value
 *   202003  internal failure of a device worker
 *   202004  transport: fewer bytes read than asked
 *   202005  the device worker did not start; USB: write without an open device
 *   202006  USB: a read failed to complete
 *   202007  transport: the read is still in progress
 *   202008  transport: nothing to read
 *   202010  a reply was longer than its header announced
 *   202011  reading failed, or error handling gave up on the controller
 *   202012  a packet could not be sent; WriteToBoard to an unknown device ID
 *   203000  a group A command refused its arguments; also a Hapset play that left actions out
 *           (see PlayHapset)
 *   204010  the device's command list is full (or the controller takes no command lists)
 *   204011  no free device ID: 65 devices are connected
 *   204012  waiting for room in the command list or for the device to go idle timed out
 *   204013  a Hapset play, map check or remap on a controller that has not reported its
 *           segment list (it answered the request without one, or not in time)
 *   204014  never a last error: the code bindings give the dropped-actions notice
 *           (DroppedActionsCallback) for actions discarded unsent
 *   302000  USB: the write failed
 *   402001  Close of an unknown device ID; a Hapset play with no device connected
 *   402002  a Hapset play to segment -1; the Hapset cannot be mapped onto the controller
 *   402000-402021, 502000  Hapset manager codes, passed on by the Hapset functions:
 *           402000 not initialised, 402004 no controller with the ID (or bad name index),
 *           402006 no Hapset to play, 402007 no loaded Hapset with the identifier,
 *           402008 no open database, 402009 64 controllers already registered,
 *           402010 more than 1000 actions, 402013 no loaded Hapset at that index or name,
 *           402014 closing the database failed, 402015 loading added no Hapset,
 *           402016 the database file did not open, 402017 a segment reply had no segments,
 *           402018 copying the Hapset for a play failed, 402019 an array the Hapset has
 *           entries for is NULL, 402020 a data value is infinite or NaN, 402021 the database
 *           holds more than one load reads, 502000 a database operation failed
 *   602000  BeginStoreHapset while the device is already recording
 * ------------------------------------------------------------------------------------------- */

/* Platform types; Discover takes a mask of them. 4, 8 and 16 are reserved. */
#define VIBROLINK_PLATFORM_SERIAL 1 /* serial ports, Bluetooth serial ports included */
#define VIBROLINK_PLATFORM_USB 2
/* A controller that the tactord daemon owns and shares, named tactord://HOST:PORT/NAME (NAME is
 * the daemon's name for it). Connect claims it shared and then drives it exactly as a local
 * one: the kit's own packets go to the daemon as raw writes (its WriteToBoard) and the
 * controller's replies come back to the ResponseCallback byte for byte, so every command,
 * callback, statistic and code is the same. A name with the tactord:// prefix chooses this
 * platform whatever type Connect is given. When the daemon listens beyond loopback, its token
 * is taken from the environment variable TACTORD_TOKEN.
 * What differs from a local port: every packet makes a round trip to the daemon before it is
 * on the wire (a loopback WebSocket adds a fraction of a millisecond; a network more), and the
 * silence limit is measured here, so a slow network can read as a silent controller. The
 * controller's connection is the daemon's: its reconnects, its close-on-refusal, its presence
 * settings and its Hapset database are the daemon's own. When the daemon's controller goes, or
 * the daemon does, the device here stops as one whose port went away (stop reason
 * VIBROLINK_STOPPED_PORT_GONE); with SetAutoReconnect it waits under its ID instead, asking the
 * daemon again after waits growing from 10 ms to 250 ms, and is back once the daemon has the
 * controller again (there is no path to watch). Replies to
 * other clients' packets on the same controller reach this device's reader too. Connect
 * failures are 202001 with GetLastConnectFailure saying why: ECONNREFUSED (no daemon at the
 * address), ENODEV (no device of that name), EBUSY (another client holds an exclusive claim),
 * EAGAIN (the daemon's controller is not connected at the moment), EINVAL (not a
 * tactord:// name), EACCES (a missing or wrong token, or another refusal),
 * ETIMEDOUT (the daemon took the connection but did not answer within 3 s).
 * A daemon on an MQTT broker (tactord --mqtt URL --name DAEMON) is reached the same way through
 * the name mqtt://[USER[:PASSWORD]@]HOST[:PORT]/SITE/DAEMON/NAME (mqtts:// for TLS; the port
 * defaults to 1883, or 8883 with TLS; USER and PASSWORD may carry %XX escapes; SITE is one or
 * more topic levels). The packets are commands published with QoS 1 on SITE/DAEMON/NAME/cmd,
 * each with this connection's own client id and an increasing sequence number, so that one the
 * broker hands over twice acts once; answers and reply events come on SITE/clients/ID. When the
 * URL gives no password, it is the first line of the file that TACTORD_MQTT_PASSWORD_FILE names,
 * else TACTORD_MQTT_PASSWORD; an mqtts:// broker is checked against the certificate authority
 * file TACTORD_MQTT_CA_FILE names, else the system's. The codes: ECONNREFUSED (no broker at the
 * address), EACCES (the broker refused the user name or password, or the user may not use the
 * site's topics), ENODEV (no such device, or the daemon is offline or was never on the site),
 * ECONNABORTED (the TLS handshake failed, for example against an unknown authority), EBUSY,
 * EAGAIN and ETIMEDOUT as above. When the daemon goes offline (its clean stop, or its
 * last will when it dies) the device here stops (202011). A lost broker connection is made
 * again by itself; packets written meanwhile fail after 2 s without an answer. Discover does
 * not list the devices on a broker. */
#define VIBROLINK_PLATFORM_DAEMON 3

/* Length of a Hapset identifier (GetHapset writes exactly this many bytes, no terminator). */
#define VIBROLINK_HAPSET_ID_LENGTH 36

/* ----------------------------------------------------------------------------------------------
 * Callbacks. All run on the device's worker thread.
 * ------------------------------------------------------------------------------------------- */

/* Every complete packet the controller sends, before the kit processes it: packet points at
 * length bytes, valid only during the call. Called once with (deviceId, NULL, -1) when the
 * device stops on its own (the controller failed or stopped answering); not called for Close.
 * DecodeReply (DrovoWire.h) reads a packet into a structure of the caller's. */
typedef void (*ResponseCallback)(int32_t deviceId, const uint8_t* packet, int32_t length);

/* Every packet successfully written to the controller; bytes valid only during the call. */
typedef void (*OutgoingDataCallback)(int32_t deviceId, const uint8_t* bytes, int32_t length);

/* Each queued pulse, just before the batch that carries it is sent. */
typedef void (*TactorStateCallback)(int32_t deviceId, int32_t durationMs, int32_t tactor,
                                    int32_t delayMs);

/* Actions that will never reach the wire, told soon after they were dropped: listFull group A
 * commands that found the device's list full (each also counted in actionsDroppedListFull and
 * reported as 204010 by the next UpdateTI), unsent actions the device had accepted and then
 * discarded when it gave up waiting for a reply after a refusal or a silence (counted in
 * actionsDroppedUnsent, and reported nowhere else). One call may carry drops of both kinds;
 * at least one count is above 0. See SetDroppedActionsCallback. */
typedef void (*DroppedActionsCallback)(int32_t deviceId, int32_t listFull, int32_t unsent);

/* ----------------------------------------------------------------------------------------------
 * Library life cycle and errors
 * ------------------------------------------------------------------------------------------- */

/* Initialises the platforms and the Hapset manager and marks the library ready. May be called
 * again. Returns 0 and sets the last error to 0, or -1 (platform or Hapset manager failure). */
VIBROLINK_API int32_t InitializeTI(void);

/* Cancels any discovery in progress, closes every device (waiting for their worker threads) and
 * shuts the Hapset manager down, unloading its Hapsets. The library stays initialised, so
 * devices may be connected again. Returns 0, or -1 (never initialised: 202000; Hapset manager
 * failure: its code). */
VIBROLINK_API int32_t ShutdownTI(void);

/* The library version, "1.0.6.0". Static text, never NULL. */
VIBROLINK_API const char* GetVersionNumber(void);

/* The last error code. Reading it does not clear it. */
VIBROLINK_API int32_t GetLastDrovoError(void);

/* The calling thread's own last error: the code that the most recent call of this library made
 * on the calling thread left as the last error (what GetLastDrovoError answered right after that
 * call, had no other thread called meanwhile), or 0 when no call on this thread has left one.
 * Like the last error it is never cleared by a successful call; SetLastDrovoError(code) sets it
 * for the calling thread along with the process-wide one. Codes that arise on a device's own
 * thread (a refusal, a silent controller) reach no thread's code until UpdateTI reports them,
 * and then they are the code of the thread that called UpdateTI. Threads that each call and
 * then read this code never see one another's failures, so several threads may drive several
 * devices at once without serialising their calls around GetLastDrovoError. Reading it does
 * not clear it; it never fails. */
VIBROLINK_API int32_t GetThreadLastDrovoError(void);

/* Sets the last error and returns code. SetLastDrovoError(0) also clears the device manager's
 * own error, so that UpdateTI resumes removing stopped devices. The calling thread's own code
 * (GetThreadLastDrovoError) becomes code too; other threads' codes are left alone. */
VIBROLINK_API int32_t SetLastDrovoError(int32_t code);

/* Milliseconds per delay unit for every command made from now on (default 10). Returns 0, or -1
 * with 202002 when value is above 255. Hapset playback uses each Hapset's own factor. */
VIBROLINK_API int32_t SetTimeFactor(uint32_t value);

/* ----------------------------------------------------------------------------------------------
 * Console output and error texts. These functions live in libdrovo_common.so (declared there in
 * DrovoLog.h, identically) and configure the whole kit at once: this library, the Hapset
 * manager, the timers and the mailbox, and the transport modules.
 *
 * By default every diagnostic line goes to standard output exactly as before. To silence an
 * idle connected device, or the whole kit:   SetDrovoLogOutput(DROVO_LOG_SILENT);
 * To receive the lines:                      SetDrovoLogHandler(myHandler, myData);
 * ------------------------------------------------------------------------------------------- */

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

/* ----------------------------------------------------------------------------------------------
 * Discovery and connection
 * ------------------------------------------------------------------------------------------- */

/* Looks for controller ports on the platforms in typeMask (1 serial, 2 USB), serial first. A mask
 * that holds both bits of VIBROLINK_PLATFORM_DAEMON (3, as "every platform" does) also lists, last,
 * the devices of the daemon whose HOST:PORT the environment variable TACTORD_ADDRESS holds (nothing
 * more when it is unset or no daemon answers there), as tactord://HOST:PORT/NAME with type 3. Ports
 * of devices already connected are listed too. Returns the number of entries, readable with
 * GetDiscoveredDeviceName/Type, or -1 (202000). Blocks while ports are probed. */
VIBROLINK_API int32_t Discover(int32_t typeMask);

/* As Discover, but stops after limit ports in all (limit 0 or less: no limit). */
VIBROLINK_API int32_t DiscoverLimited(int32_t typeMask, int32_t limit);

/* Port name of discovery entry index (at most 255 characters), valid until the next discovery;
 * NULL with 202002 for a bad index, or with 202000 before InitializeTI. */
VIBROLINK_API const char* GetDiscoveredDeviceName(int32_t index);

/* Platform type of discovery entry index, or 0 (202002 bad index, 202000 not initialised). */
VIBROLINK_API int32_t GetDiscoveredDeviceType(int32_t index);

/* Opens portName (at most 511 characters) on platform type (1 serial, 2 USB, 3 a daemon's
 * device, which a tactord:// name chooses whatever the type; see VIBROLINK_PLATFORM_DAEMON),
 * starts the device's worker, asks the controller for its firmware version and its segment
 * list, and registers it with the Hapset manager. Blocks until the first packet has been
 * written and the port reads. callback may be NULL. Returns the new device ID (the smallest free one, 0 to 64),
 * or -1: 202000, 202001 (also for an empty or over-long name), 202002, 204011, or 402009
 * (Hapset registry full: 64 controllers registered). A Connect that answers -1 leaves nothing
 * open: no device, no worker, and the port is free again. A Hapset-manager entry left under the
 * ID by an earlier planning device (AddFalseConnectedDevice) is replaced, so the new device is
 * planned against its own segments.
 * Connect returns once the controller answers; its segment list arrives a moment later. A
 * PlayHapset, PlayHapsetToSegment, CanHapsetMap or RemapHapset on the device meanwhile waits
 * for it (at most twice the silence limit of 201 ms after Connect returned: the firmware answer,
 * then the segment list), then proceeds; when the controller answered the request without a
 * segment list, or not in that time, they fail with 204013 instead. Called from a callback of
 * the same device they do not wait. */
VIBROLINK_API int32_t Connect(const char* portName, int32_t type, ResponseCallback callback);

/* Why the calling thread's last Connect failed, in words a user can act on: writes one line
 * into text (at most size - 1 characters and a terminator; text may be NULL when size is 0) and
 * returns the system's errno value for it (0 and "" when the last Connect of this thread
 * succeeded or failed with a code other than 202001 whose text says why, such as 202000). Every
 * Connect that fails with 202001 has a reason: one of the port's, below, or, when the port
 * opened but the device stopped during the opening exchange, 0 with "the controller on PORT gave
 * no usable answer: the device stopped during the opening exchange (no answer within the
 * silence limit, a refusal, or the port went away)". The Connect itself still fails with 202001
 * (also for an empty or over-long name).
 * Reasons: "no such port: /dev/ttyUSB9", "permission denied on /dev/ttyUSB0 (is the user in the
 * dialout group?)", "port busy (held by another process): /dev/ttyUSB0", "not a serial port (a
 * directory): PATH", "not a serial port (not a terminal): /dev/null", "no port name given", or
 * "cannot open PATH: <system text>". Returns -1 with 202002 for a negative size, or a NULL text
 * with a positive size. */
VIBROLINK_API int32_t GetLastConnectFailure(char* text, int32_t size);

/* Stops the device (waiting for its worker), closes its port and discards its queued commands.
 * Returns 0, or -1 with the code left in the device manager's error (402001 unknown ID, 202000
 * not initialised); the last error itself is not changed. */
VIBROLINK_API int32_t Close(int32_t deviceId);

/* Closes every device as Close does. Returns 0, or -1 (202000, in the manager's error). */
VIBROLINK_API int32_t CloseAll(void);

/* Call regularly. Reports a pending error and removes devices that stopped on their own.
 * Returns 0, or the pending error code: while the last error is not 0, UpdateTI only returns it
 * (and logs it); clear it with SetLastDrovoError(0) to resume. */
VIBROLINK_API int32_t UpdateTI(void);

/* Values of GetDeviceStopReason. */
#define VIBROLINK_DEVICE_RUNNING 0
#define VIBROLINK_STOPPED_SILENT 1    /* the controller stopped answering */
#define VIBROLINK_STOPPED_REFUSALS 2  /* the controller kept refusing or reporting errors */
/* the port went away: the line hung up, the port's name vanished, or a read or write of a serial
 * port failed with ENODEV, ENXIO or EIO (a USB adapter unplugged, a simulator killed); with
 * SetAutoReconnect the device waits for the port to come back */
#define VIBROLINK_STOPPED_PORT_GONE 3
/* reading from or writing to the port failed for any other reason */
#define VIBROLINK_STOPPED_IO_ERROR 4
#define VIBROLINK_STOPPED_CLOSED 5    /* closed by the client: Close, CloseAll or ShutdownTI */

/* Whether the device with this ID runs, and if not, why it stopped: 0 while it runs, or one of
 * the VIBROLINK_STOPPED_* values for the device that last had the ID, remembered until the ID
 * is given to a new device (with kill-on-naks 0 the controller's silence and refusals never
 * stop a device). Tells a call that failed with 202002 because its device had stopped from one
 * given a bad argument. A device stopped on its own answers its reason from the moment its
 * ResponseCallback is told (deviceId, NULL, -1), before UpdateTI removes it. Returns the value,
 * or -1: 202002 for an ID never given to a connected device (or last given to a planning
 * device), 202000 not initialised. */
VIBROLINK_API int32_t GetDeviceStopReason(int32_t deviceId);

/* ----------------------------------------------------------------------------------------------
 * Controllers that come and go. A port that goes away (a read or write fails because the device
 * is gone, the line hangs up: a cable pulled, a controller powered off, a simulator killed)
 * stops its device at once with VIBROLINK_STOPPED_PORT_GONE, without the resend, probe and close
 * steps a silent controller gets. With automatic reconnection on, the device then waits for its
 * port to come back under the same ID:
 *
 *     static void state(int32_t id, int32_t state, int32_t reason) { ... }
 *     SetDeviceStateCallback(state);
 *     int32_t id = Connect("/dev/serial/by-id/usb-...", 1, replies);
 *     SetAutoReconnect(id, 1);
 *
 * While it waits the ID stays reserved: no new device gets it, UpdateTI leaves the device in
 * place, GetDeviceStopReason answers VIBROLINK_STOPPED_PORT_GONE and
 * every command for the ID fails with 202002, as for any stopped device, so nothing a client
 * sends while the port is gone is taken and then lost silently. The actions the list held when
 * the port went away are dropped and counted in actionsDroppedUnsent (carried over to the
 * device that comes back); a packet already written counts as written. The kit watches the port's name as it
 * was given to Connect (a link such as /dev/serial/by-id/... or a simulator's --link path is
 * watched as a link, so the name need not lead to the same kernel device each time), through
 * inotify on its folders and udev events for serial and USB ports, never by polling; from
 * SetAutoReconnect on, a name that goes away while the port is still open (a link removed)
 * stops the device as a port gone too. When the
 * name leads to a port again, the kit opens it, repeats the connect handshake (firmware version,
 * segment list) and carries on under the same ID with the same ResponseCallback, tactor-state and
 * outgoing-data callbacks and the counters of GetDeviceStats carried over (latencies start
 * afresh). A port that is present but does not open or answer the handshake is tried again
 * for as long as it stays present, after 10 ms, then twice as long each time up to 250 ms. Close on a waiting ID ends the wait (stop reason
 * VIBROLINK_STOPPED_CLOSED); SetAutoReconnect(id, 0) ends it too, and the next UpdateTI removes
 * the device as any stopped one.
 * ------------------------------------------------------------------------------------------- */

/* Values of the state a DeviceStateCallback is told. */
#define VIBROLINK_STATE_CONNECTED 1 /* Connect answered this ID */
#define VIBROLINK_STATE_GONE 2      /* the port went away; the ID waits for it (auto-reconnect) */
#define VIBROLINK_STATE_BACK 3      /* the port came back and the device runs again, same ID */
#define VIBROLINK_STATE_STOPPED 4   /* the device stopped for good; reason says why */

/* Told of every change of a device's state. reason is a VIBROLINK_STOPPED_* value for GONE
 * (always VIBROLINK_STOPPED_PORT_GONE) and STOPPED, 0 otherwise. CONNECTED runs on the thread
 * that called Connect, just before Connect returns; BACK on the kit's reconnect thread; GONE
 * and STOPPED of a device that stopped on its own on the device's worker thread, after its
 * ResponseCallback was told (id, NULL, -1); STOPPED of a device the client closed on the thread
 * that called Close, CloseAll or ShutdownTI, once the device has closed. No lock of the
 * library is held, and the callback may call any function of the library. */
typedef void (*DeviceStateCallback)(int32_t deviceId, int32_t state, int32_t reason);

/* Sets the callback told of device state changes, for every device; NULL removes it. Returns 0,
 * or -1 with 202000 when the library is not initialised. */
VIBROLINK_API int32_t SetDeviceStateCallback(DeviceStateCallback callback);

/* Turns automatic reconnection on (enable not 0) or off (0) for the device with this ID (see
 * above). Off by default for every device. Called while the device waits for its port, 0 ends
 * the wait and tells the state callback STOPPED (VIBROLINK_STOPPED_PORT_GONE). Returns 0, or -1:
 * 202002 for an ID that belongs to no connected device nor one waiting for its port (a planning
 * device included), 202000 not initialised. */
VIBROLINK_API int32_t SetAutoReconnect(int32_t deviceId, int32_t enable);

/* ----------------------------------------------------------------------------------------------
 * Commands. delay is in units of the time factor (0 to 255). Tactors are numbered from 1;
 * tactor 0 addresses all of them where the command allows it.
 *
 * Group A: returns 0 when the command was made, or -1: unknown device ID (202002) or not
 * initialised (202000), or arguments out of range (203000). A command that the device cannot
 * queue (list full, 204010) still returns 0; the next UpdateTI reports it.
 * ------------------------------------------------------------------------------------------- */

/* Vibrates tactor (0-64) for durationMs (10-2500, 10 ms steps); tactor 0 waits instead. */
VIBROLINK_API int32_t Pulse(int32_t deviceId, int32_t tactor, int32_t durationMs, int32_t delay);
/* Sets the gain (1-255) of tactor (0-64). */
VIBROLINK_API int32_t ChangeGain(int32_t deviceId, int32_t tactor, int32_t gain, int32_t delay);
/* Sets the frequency in Hz (300-3500) of tactor (0-65). */
VIBROLINK_API int32_t ChangeFreq(int32_t deviceId, int32_t tactor, int32_t frequency,
                                 int32_t delay);
/* Sets the signal source (1-7) of tactor (0-64). */
VIBROLINK_API int32_t ChangeSigSource(int32_t deviceId, int32_t tactor, int32_t source,
                                      int32_t delay);
/* Ramps the gain of tactor (0-64) from gainStart to gainEnd over durationMs (10-2500, 100 ms
 * steps); option is passed to the controller unchanged. */
VIBROLINK_API int32_t RampGain(int32_t deviceId, int32_t tactor, int32_t gainStart, int32_t gainEnd,
                               int32_t durationMs, int32_t option, int32_t delay);
/* Ramps the frequency of tactor (0-64) from freqStart to freqEnd over durationMs. */
VIBROLINK_API int32_t RampFreq(int32_t deviceId, int32_t tactor, int32_t freqStart, int32_t freqEnd,
                               int32_t durationMs, int32_t option, int32_t delay);
/* Makes the controller wait waitMs (10-2500) before its next command. */
VIBROLINK_API int32_t SendActionWait(int32_t deviceId, int32_t waitMs, int32_t delay);
/* Asks the controller to test itself; the result arrives through the ResponseCallback. */
VIBROLINK_API int32_t TactorSelfTest(int32_t deviceId, int32_t delay);
/* Asks for the segment list; the reply also updates the Hapset manager's view of the device. */
VIBROLINK_API int32_t ReadSegmentList(int32_t deviceId, int32_t delay);
/* Asks for the battery level; the reply arrives through the ResponseCallback. */
VIBROLINK_API int32_t ReadBatteryLevel(int32_t deviceId, int32_t delay);

/* ----------------------------------------------------------------------------------------------
 * Flow and telemetry. A device's list holds a bounded number of actions (191 for most
 * controllers, 63 for those with the 64-record limit); group A commands that find it full are
 * dropped with a line and a 204010 that only the next UpdateTI reports. A client that streams
 * commands therefore asks for room first:
 *
 *     for (;;) {
 *         if (WaitForActionCapacity(id, 1, 1000) < 0) break;   (204012: the device is stuck)
 *         Pulse(id, tactor, 100, 0);
 *     }
 *     WaitDeviceIdle(id, 5000);                               (all sent and answered)
 *
 * The waits sleep until the device's worker makes progress (a batch taken from the list, a reply,
 * the device stopping); they hold no lock of the library while they sleep and may be called from
 * any client thread, but not from a callback of the same device (its worker would wait for
 * itself). They print nothing while they wait.
 *
 * Pulse answers 0 for an action that is accepted into the list, yet the device may discard it
 * unsent later: in testing mode (SetKillOnNaks(0), the default) a controller that refuses or
 * stops answering makes the device clear its list and go on. A streaming client learns of
 * such losses without polling through a dropped-actions callback, set once before it streams:
 *
 *     static void dropped(int32_t id, int32_t listFull, int32_t unsent) { ... }
 *     SetDroppedActionsCallback(dropped);
 *
 * and of a device that stopped through its ResponseCallback (id, NULL, -1) and
 * GetDeviceStopReason.
 * ------------------------------------------------------------------------------------------- */

/* Counters and latencies of one device since it connected or since ResetDeviceStats.
 * queuedToWritten: from an action's acceptance into the list to the write of the packet that
 * carries it; writtenToAck: from a packet's write to the reply that answers it. Latencies are in
 * microseconds (percentiles within 1/32 of the value). */
typedef struct DrovoDeviceStats {
    uint64_t commandsQueued; /* actions accepted into the device's list */
    uint64_t packetsWritten;
    uint64_t acknowledgements;
    uint64_t refusals;
    uint64_t resends;
    uint32_t queuedToWrittenP50Us, queuedToWrittenP99Us, queuedToWrittenMaxUs;
    uint32_t writtenToAckP50Us, writtenToAckP99Us, writtenToAckMaxUs;
    /* Actions that never reached the wire: group A commands that found the list full (each also
     * reported as 204010 by the next UpdateTI), and actions accepted into the list that the device
     * discarded unsent when it gave up waiting for a reply (after a refusal or a silence). A
     * streaming client adds these to packetsWritten's actions to account for every command. */
    uint64_t actionsDroppedListFull;
    uint64_t actionsDroppedUnsent;
} DrovoDeviceStats;

/* Fills *stats. Returns 0, or -1 with 202002 for an unknown device ID or a NULL stats. */
VIBROLINK_API int32_t GetDeviceStats(int32_t deviceId, DrovoDeviceStats* stats);
/* Actions in packets the device resent since it connected or since ResetDeviceStats: each may
 * have run twice. A controller that answers just past the silence limit (about 201 ms) receives
 * the unanswered packet a second time (when SetKillOnNaks is on) and answers both copies; the
 * device takes the first answer as the late one of the first copy and waits for the second
 * before it sends anything else, so no packet is taken as answered by the reply to another.
 * (Kept out of DrovoDeviceStats, whose size callers built earlier rely on.) Writes *actions;
 * returns 0, or -1 with 202002 for an unknown device ID or a NULL actions. */
VIBROLINK_API int32_t GetDeviceActionsResent(int32_t deviceId, uint64_t* actions);
/* Clears the counters and latencies. Returns 0, or -1 with 202002 for an unknown device ID. */
VIBROLINK_API int32_t ResetDeviceStats(int32_t deviceId);
/* How many more actions the device's list takes now (0 when full, and for controllers that take
 * no lists). Returns the count, or -1 with 202002 for an unknown device ID. */
VIBROLINK_API int32_t GetActionCapacity(int32_t deviceId);
/* Waits until the list takes at least `actions` more actions. Returns 0 when there is room; -1
 * with 204012 when timeoutMs (0 or more) passed first, with 202002 for an unknown device ID, a
 * device that stopped meanwhile, a negative time-out, or more actions than the list can ever
 * take. */
VIBROLINK_API int32_t WaitForActionCapacity(int32_t deviceId, int32_t actions, int32_t timeoutMs);
/* Waits until the list is empty and the last packet written has been answered. Returns 0, or -1
 * with 204012 when timeoutMs passed first, or 202002 as WaitForActionCapacity. */
VIBROLINK_API int32_t WaitDeviceIdle(int32_t deviceId, int32_t timeoutMs);

/* ----------------------------------------------------------------------------------------------
 * Many commands in one call. A client that streams long sequences queues them in blocks:
 *
 *     int32_t done = 0;
 *     while (done < count) {
 *         int32_t taken = QueueCommands(id, commands + done, count - done);
 *         if (taken < 0) break;                                  (see the last error)
 *         done += taken;
 *         if (done < count && WaitForActionCapacity(id, 1, 1000) < 0) break;
 *     }
 * ------------------------------------------------------------------------------------------- */

/* The kinds of command QueueCommands takes, each the group A command of the same name. */
typedef enum DrovoQueuedKind {
    DROVO_QUEUED_PULSE = 1,         /* Pulse: tactor, value = durationMs */
    DROVO_QUEUED_GAIN = 2,          /* ChangeGain: tactor, value = gain */
    DROVO_QUEUED_FREQ = 3,          /* ChangeFreq: tactor, value = frequency */
    DROVO_QUEUED_SIGNAL_SOURCE = 4, /* ChangeSigSource: tactor, value = source */
    DROVO_QUEUED_RAMP_GAIN = 5,     /* RampGain: tactor, value = start, end, durationMs, option */
    DROVO_QUEUED_RAMP_FREQ = 6,     /* RampFreq: tactor, value = start, end, durationMs, option */
    DROVO_QUEUED_WAIT = 7           /* SendActionWait: value = waitMs */
} DrovoQueuedKind;

/* One command for QueueCommands. Fields a kind does not use are ignored; ranges and units are
 * those of the single-command function (delay in units of the time factor). */
typedef struct DrovoCommand {
    int32_t kind; /* a DrovoQueuedKind */
    int32_t tactor;
    int32_t value;
    int32_t end;
    int32_t durationMs;
    int32_t option;
    int32_t delay;
} DrovoCommand;

/* Queues commands[0..count) on the device, in order, as many as its list takes now: it stops at
 * the first command that does not fit, and at the first command whose arguments are refused
 * (the commands before it are queued). It never waits and never drops a command for a full list;
 * a caller with more to send waits with WaitForActionCapacity and calls again with the rest.
 * Returns how many commands were queued (0 when the list is full, or count 0), or -1 with:
 * 203000 when the first command's arguments (or kind) are refused; 202002 for an unknown device
 * ID, a negative count or a NULL commands with a count above 0; 202000 when not initialised. */
VIBROLINK_API int32_t QueueCommands(int32_t deviceId, const DrovoCommand* commands, int32_t count);

/* As QueueCommands, with the block held in the device's list until CLOCK_MONOTONIC reaches
 * startMonotonicNs (nanoseconds, as clock_gettime(CLOCK_MONOTONIC) gives them): the device's
 * thread wakes shortly before and writes the packet that carries the block's first command as
 * soon after that moment as it can, provided the controller has answered the packet before
 * (a packet in flight then goes first). Commands queued after the block wait behind it; the
 * block's own commands then go as any others, their delays counting from the controller's
 * receipt. A start time already past sends at once, as QueueCommands. The timeline's written
 * event tells when the block actually went out. Returns as QueueCommands, or -1 with 202002 for
 * a negative startMonotonicNs. */
VIBROLINK_API int32_t QueueCommandsAt(int32_t deviceId, const DrovoCommand* commands,
                                      int32_t count, int64_t startMonotonicNs);

/* ----------------------------------------------------------------------------------------------
 * Timeline: what happened to each command, and when. Every action a device's list is handed
 * (each group A and group B command, each command of QueueCommands, each action of a Hapset play,
 * and the device's own requests such as the connect-time firmware request) gets a sequence
 * number. The numbers are shared by every device of the process, never 0 and never reused, so a
 * number names one action even across a reconnect under the same ID; one device's actions get
 * increasing numbers in the order they entered its list. A call's own result is unchanged; the
 * numbers it was given are read right after it, on the same thread, with GetLastSequence.
 *
 * With the timeline on (SetTimeline), the device keeps an event for each step of each action in
 * a ring the client drains with ReadTimeline:
 *   queued        accepted into the list (stamped as the call queued it)
 *   written       the packet that carries it was written: the port's write returned
 *   acknowledged  the reply that answers that packet was read (an acknowledgement or an answer
 *                 with data)
 *   refused       the controller refused that packet
 *   dropped       never answered: found the list full (no queued event then), discarded unsent
 *                 when the device gave up or closed, or written and then given up on (a written
 *                 event came first)
 *   replaced      discarded unsent because a later command took its place (SetLatestWins)
 * Each action that was queued ends with exactly one of acknowledged, refused, dropped or replaced,
 * in the order its device saw them; one device's events come out of its ring in order. Every
 * event carries both clocks in nanoseconds: CLOCK_MONOTONIC for durations and scheduling,
 * CLOCK_REALTIME to line stimuli up with other recordings made on the same machine:
 *
 *     SetTimeline(id, 4096);
 *     Pulse(id, 3, 100, 0);
 *     uint64_t seq; int32_t n;
 *     GetLastSequence(id, &seq, &n);                       (seq names that pulse)
 *     DrovoTimelineEvent events[64];
 *     int32_t got = ReadTimeline(id, events, 64, 100);     (waits up to 100 ms for one)
 *     for (int32_t i = 0; i < got; ++i)
 *         if (events[i].kind == DROVO_EVENT_WRITTEN) mark(events[i].realtimeNs, events[i].sequence);
 *
 * The ring never holds up the device: when it is full, new events are lost and counted
 * (GetTimelineLost). The events of a device whose port went away and came back (SetAutoReconnect)
 * stay in the same ring; a device the client closed takes its ring with it.
 * ------------------------------------------------------------------------------------------- */

/* Kinds of DrovoTimelineEvent. */
#define DROVO_EVENT_QUEUED 1
#define DROVO_EVENT_WRITTEN 2
#define DROVO_EVENT_ACKNOWLEDGED 3
#define DROVO_EVENT_REFUSED 4
#define DROVO_EVENT_DROPPED 5
#define DROVO_EVENT_REPLACED 6

/* One step of one action. */
typedef struct DrovoTimelineEvent {
    uint64_t sequence;   /* the action's sequence number */
    int64_t monotonicNs; /* CLOCK_MONOTONIC when the step happened */
    int64_t realtimeNs;  /* CLOCK_REALTIME at the same instant */
    int32_t deviceId;
    int32_t kind;    /* a DROVO_EVENT_* value */
    int32_t command; /* the wire command code, such as 0x11 for a pulse */
    int32_t tactor;  /* the tactor it addresses; 0 for a command that addresses none (or all) */
} DrovoTimelineEvent;

/* The sequence numbers of the last call on this thread that handed actions to the device with
 * this ID: *first is the first and *count how many (1 for a single command; what QueueCommands
 * queued; the actions of a Hapset play). A group A command that found the list full counts: its
 * number has a dropped event. A call refused before it reached the list (bad arguments, unknown
 * ID) leaves the numbers as they were. Returns 0, or -1 with 202002 when first or count is NULL
 * or this thread has handed the ID no action, 202000 when not initialised. */
VIBROLINK_API int32_t GetLastSequence(int32_t deviceId, uint64_t* first, int32_t* count);

/* Turns the timeline of the device on with room for capacity events (1 to 1048576), or off
 * (capacity 0). Either drops the events held and restarts the lost count. Off by default; a
 * device that comes back after its port went away keeps the setting. Returns 0, or -1 with
 * 202002 for an unknown device ID or a capacity out of range, 202000 when not initialised. */
VIBROLINK_API int32_t SetTimeline(int32_t deviceId, int32_t capacity);

/* Moves up to max of the device's oldest timeline events to events, oldest first. With timeoutMs
 * above 0 and no event held, waits up to timeoutMs for one (without holding the device: Close
 * is never held up by it). Returns how many were moved (0 when none came, and when the timeline
 * is off), or -1 with 202002 for an unknown device ID, NULL events, max below 1 or a negative
 * timeoutMs, 202000 when not initialised. */
VIBROLINK_API int32_t ReadTimeline(int32_t deviceId, DrovoTimelineEvent* events, int32_t max,
                                   int32_t timeoutMs);

/* Writes to *lost how many events the device's ring had no room for since SetTimeline. Returns
 * 0, or -1 with 202002 for an unknown device ID or a NULL lost, 202000 when not initialised. */
VIBROLINK_API int32_t GetTimelineLost(int32_t deviceId, uint64_t* lost);

/* Latest wins, for clients that send the state of each tactor many times a second: with enable
 * not 0, a single command (group A or B) replaces the queued, not yet written single command of
 * the same kind for the same tactor (pulse, gain, frequency, signal source, a ramp of the same
 * quantity, tactor type; SetTactors replaces SetTactors). The replaced action is released
 * unsent, counted (GetDeviceActionsReplaced) and, with the timeline on, ends with a replaced
 * event; the new one joins the end of the list, as any command. A controller that falls behind
 * thus gets the latest state of each tactor instead of a growing backlog. Waits, stops, queries
 * and recordings are never replaced; the commands of QueueCommands blocks and Hapset plays,
 * timed sequences, neither replace nor are replaced. Off by default (every command is sent); a
 * device that comes back after its port went away keeps the setting. Returns 0, or -1 with
 * 202002 for an unknown device ID, 202000 when not initialised. */
VIBROLINK_API int32_t SetLatestWins(int32_t deviceId, int32_t enable);

/* Writes to *actions how many actions latest wins replaced since the device connected or since
 * ResetDeviceStats (carried over a reconnect, as GetDeviceStats' counters). Returns 0, or -1 with
 * 202002 for an unknown device ID or a NULL actions, 202000 when not initialised. */
VIBROLINK_API int32_t GetDeviceActionsReplaced(int32_t deviceId, uint64_t* actions);

/* ----------------------------------------------------------------------------------------------
 * Recording: a device's traffic to a file, one JSON document a line (docs/recording.md): every
 * packet written to the controller and every reply read from it, with CLOCK_MONOTONIC and
 * CLOCK_REALTIME in nanoseconds, the bytes in hex and their decoding (the commands of a packet,
 * DecodeReply's reading of a reply), and the device's state changes (gone, back, stopped). The
 * device's threads hand each event to a writer thread through a bounded queue and never wait for
 * the file; events a full queue has no room for are dropped, counted and the count written to the
 * file. A recording follows the device ID: it carries on across a reconnect under the same ID
 * (SetAutoReconnect) and ends with StopRecording (Close does not end it).
 *
 *     StartRecording(id, "session.jsonl");
 *     ... commands ...
 *     StopRecording(id);
 * ------------------------------------------------------------------------------------------- */

/* Starts recording the device to path, truncating the file. Does not block on the device.
 * path: a file name; must not be NULL or empty. Returns 0, or -1 with 202002 for an unknown
 * device ID, a NULL or empty path, a file that does not open for writing, or a recording of the
 * ID already running; 202000 when not initialised. */
VIBROLINK_API int32_t StartRecording(int32_t deviceId, const char* path);

/* Ends the recording of the device ID: writes every event still queued and the closing line,
 * then closes the file. Blocks while the writer finishes. Works after the device was closed.
 * Returns 0, or -1 with 202002 when the ID has no recording running, 202000 when not
 * initialised. */
VIBROLINK_API int32_t StopRecording(int32_t deviceId);

/* Writes to *dropped how many events the current (or last) recording of the device ID dropped
 * for a full queue. Returns 0, or -1 with 202002 for an ID outside 0 to 64 or a NULL dropped. */
VIBROLINK_API int32_t GetRecordingDropped(int32_t deviceId, uint64_t* dropped);

/* ----------------------------------------------------------------------------------------------
 * Group B: returns 0 when the command was queued, or -1: unknown device ID (202002) or not
 * initialised (202000); arguments out of range (last error -1); the device refused it (last
 * error: the device manager's error, which may be 0; the device's own code, such as 204010,
 * reaches the client through the next UpdateTI).
 * ------------------------------------------------------------------------------------------- */

/* Asks for the firmware version. */
VIBROLINK_API int32_t ReadFW(int32_t deviceId);
/* Stops everything the controller is doing. */
VIBROLINK_API int32_t Stop(int32_t deviceId);
/* Sets all tactor states at once from the 8 bytes at states (NULL: -1 with 202002). */
VIBROLINK_API int32_t SetTactors(int32_t deviceId, int32_t delay, const uint8_t* states);
/* Sets the type (0x11, 0x12, 0x21 or 0x22) of tactor (0-64). */
VIBROLINK_API int32_t SetTactorType(int32_t deviceId, int32_t delay, int32_t tactor, int32_t type);
/* Starts recording the following commands into controller slot (0-9). Fails with 602000 when
 * a recording was begun and not finished on this device. */
VIBROLINK_API int32_t BeginStoreHapset(int32_t deviceId, int32_t slot);
/* Finishes the recording (also accepted without a begin). */
VIBROLINK_API int32_t FinishStoreHapset(int32_t deviceId);
/* Plays the recording in controller slot (0-9). */
VIBROLINK_API int32_t PlayStoredHapset(int32_t deviceId, int32_t delay, int32_t slot);
/* Switches the controller's frequency-time-delay mode on (state 1) or off (anything else). */
VIBROLINK_API int32_t SetFreqTimeDelay(int32_t deviceId, uint8_t state);

/* ----------------------------------------------------------------------------------------------
 * Settings and raw access
 * ------------------------------------------------------------------------------------------- */

/* 1: a device whose controller keeps refusing or stops answering is closed; 0 (the default,
 * testing mode): it keeps running. Applies to current and future devices. */
VIBROLINK_API void SetKillOnNaks(uint8_t flag);

/* Stores callback in every device connected now (devices connected later do not get it);
 * NULL changes nothing. */
VIBROLINK_API void SetTactorStateCallback(TactorStateCallback callback);
/* As SetTactorStateCallback, for the OutgoingDataCallback. */
VIBROLINK_API void SetOutgoingDataCallback(OutgoingDataCallback callback);

/* Sets the callback told of every action dropped from now on, for every device connected now
 * and later; NULL removes it. It runs on the device's worker thread, without any lock of the
 * library held, shortly after the drop (a group A command that found the list full wakes the
 * worker for it). Returns 0, or -1 with 202000 when the library is not initialised. */
VIBROLINK_API int32_t SetDroppedActionsCallback(DroppedActionsCallback callback);

/* Writes length bytes to the controller unchanged, without framing; the device then waits for a
 * reply before its next packet, and a controller that stays silent gets these bytes repeated,
 * the silence limit counting from their write. The device's worker thread writes them, in its
 * send path, while the caller waits; the OutgoingDataCallback that reports them runs on that
 * thread too, before WriteToBoard returns (as for every packet; earlier versions ran it on the
 * calling thread). No lock of the library is held meanwhile, so a write to a controller that
 * stopped reading holds up neither other devices nor a Close. Called from a callback of the same
 * device, it writes at once; called from a callback of another device, it fails (202012) when
 * that device has not taken the bytes within 2 s. A write that cannot go out completely (a
 * controller that stopped reading and is then closed, a port that failed) fails; no byte is
 * written once the device has begun closing. Returns the transport's write result (0 or more),
 * or -1: 202012 unknown device ID or a write that failed, 202002 NULL bytes or length below 1,
 * 202000 not initialised. */
VIBROLINK_API int32_t WriteToBoard(int32_t deviceId, const uint8_t* bytes, int32_t length);

/* Adds a device that has no controller behind it, so that Hapsets can be planned for a layout:
 * registers it with the Hapset manager with the segments in segmentText (bytes read in pairs,
 * first and last tactor of each segment; NULL: no segments). The first and third arguments
 * are ignored. The next UpdateTI removes the device again but keeps its Hapset-manager entry,
 * so planning against the layout goes on working (a play then answers 402001); the entry is
 * replaced when the ID is given to a new device. Returns the new ID, or -1 when all 65 IDs are
 * in use. */
VIBROLINK_API int32_t AddFalseConnectedDevice(int32_t unused1, const char* segmentText,
                                              int32_t unused2);

/* ----------------------------------------------------------------------------------------------
 * Hapsets. A Hapset travels through these functions in flat arrays owned by the caller:
 *   header        3 int32:  [0] time factor, [1] number of actions, [2] number of segments
 *   segments      2 int32 per segment: first and last tactor
 *   actionHeaders 4 int32 per action: [0] start time, [1] number of data values,
 *                 [2] number of tactor locations, [3] action type
 *   data          double: the data values of all actions, in action order
 *   locations     int32:  the tactor locations (1-based, 0 = none) of all actions, in order
 * Functions that fill arrays take no sizes: the arrays must be large enough for the Hapset.
 * On failure every function returns -1 (NULL for GetHapsetName) and the Hapset manager's code
 * becomes the last error.
 * ------------------------------------------------------------------------------------------- */

/* Opens the database file (which must exist) and loads its Hapsets. Returns how many were
 * added (402016 no such database, 402015 nothing new, 402021 more than 100,000 rows or 256 MiB
 * of documents: nothing loaded). Rows are read one by one without holding up the other Hapset
 * functions. A row whose document cannot be read is skipped with a line on the kit's output
 * saying which and why. A file that is not SQLite or has no Hapset table also answers 402015;
 * GetHapsetLoadOutcome tells it apart from a database with nothing new. */
VIBROLINK_API int32_t LoadHapsetDatabase(const char* fileName);
/* Number of rows the last LoadHapsetDatabase skipped because their document could not be read
 * (0 before any load). Rows equal to a loaded Hapset are not counted. */
VIBROLINK_API int32_t GetHapsetLoadSkipped(void);
/* How the last LoadHapsetDatabase read its file: 0 every row was read (also before any load),
 * 402016 the file does not open, 402022 it is not an SQLite database, 402023 it has no Hapset
 * table, 402021 it holds more than one load reads, 502000 reading stopped with an SQLite error
 * (the rows before it were loaded). Does not change the last error. The Hapset manager's lines
 * on such files are off unless TM_SetDatabaseDetailLines (HapsetManager.h) turns them on. */
VIBROLINK_API int32_t GetHapsetLoadOutcome(void);
/* 1 when a database is open; -1 otherwise (the last error is then whatever the Hapset manager
 * holds). */
VIBROLINK_API int32_t IsDatabaseLoaded(void);
/* Number of loaded Hapsets. */
VIBROLINK_API int32_t GetLoadedHapsetSize(void);
/* Duration in milliseconds of the loaded Hapset at index. */
VIBROLINK_API int32_t GetHapsetDuration(int32_t index);
/* Unloads every Hapset and closes the database. */
VIBROLINK_API int32_t UnloadHapsets(void);
/* Unloads the loaded Hapset with this identifier (-1 when none). */
VIBROLINK_API int32_t UnloadHapset(const char* identifier);
/* Sizes of the first loaded Hapset called name, to allocate the arrays GetHapset and
 * RemapHapset fill: header takes 3 int32, segments 2 * segmentCount int32, actionHeaders
 * 4 * actionCount int32, data dataCount doubles and locations locationCount int32. Returns 0,
 * or -1: 202002 a NULL pointer, 402013 no loaded Hapset has the name. */
VIBROLINK_API int32_t GetHapsetSizes(const char* name, int32_t* actionCount,
                                     int32_t* segmentCount, int32_t* dataCount,
                                     int32_t* locationCount);
/* Copies the first loaded Hapset called name into the arrays and its 36-character identifier
 * into identifier (no terminator). header or identifier NULL: -1 with 202002; another array
 * NULL while the Hapset has entries for it: -1 with 402019. */
VIBROLINK_API int32_t GetHapset(const char* name, char* identifier, int32_t* header,
                                int32_t* segments, int32_t* actionHeaders, double* data,
                                int32_t* locations);
/* As GetHapset, with the Hapset's tactors remapped onto the segments of device deviceId so that
 * it starts at tactor. Prints "name given to remap = <name>". */
VIBROLINK_API int32_t RemapHapset(int32_t deviceId, const char* name, char* identifier,
                                  int32_t* header, int32_t* segments, int32_t* actionHeaders,
                                  double* data, int32_t* locations, int32_t tactor);
/* Compares the Hapset in the arrays (with name and 36-character identifier) with the copy
 * stored in database fileName: 1 equal, 0 different or stored only under that name, -1 not
 * stored. */
VIBROLINK_API int32_t IsInDatabase(const char* fileName, const char* name, const char* identifier,
                                   int32_t* header, int32_t* segments, int32_t* actionHeaders,
                                   double* data, int32_t* locations);
/* Deletes the stored Hapset with this identifier from the open database. Returns 0 (also when
 * nothing was stored under it, or no database is open), or -1 with 502000 when the deletion
 * failed: the file is read-only or locked by another writer. */
VIBROLINK_API int32_t DeleteHapsetFromDatabase(int32_t unused, const char* identifier);
/* Name of the loaded Hapset at index, valid while it stays loaded; NULL with 402004. */
VIBROLINK_API const char* GetHapsetName(int32_t index);
/* Stores the loaded Hapset with this identifier in the database under name. Prints "saving
 * hapset with name <name>". */
VIBROLINK_API int32_t SaveHapset(int32_t unused, const char* name, const char* identifier);
/* Builds a Hapset called name from the arrays, stores it and adds it to the loaded Hapsets; a
 * loaded Hapset of the same name is replaced under its identifier. Prints "saving hapset with
 * name <name>". Data values that are infinite or NaN are refused with 402020 (nothing stored,
 * replaced or added): a saved Hapset always reads back, and reads back exactly. */
VIBROLINK_API int32_t SaveNonLoadedHapset(int32_t unused, const char* name, int32_t* header,
                                          int32_t* segments, int32_t* actionHeaders, double* data,
                                          int32_t* locations);
/* 0 when the loaded Hapset at index fits onto device deviceId starting at tactor, else -1. */
VIBROLINK_API int32_t CanHapsetMap(int32_t deviceId, int32_t index, int32_t tactor);
/* Places the loaded Hapset at index onto device deviceId starting at tactor, scales its gains,
 * frequencies and timing (unusedScale is ignored) and queues its commands on the device.
 * Returns 0, or -1: 402001 when no device is connected, a Hapset manager code, or (last error
 * unchanged) the device could not queue the commands.
 * A command whose values the encoder refuses once placed and scaled (a start later than 255
 * time units, a tactor above 64) is left out: it never reaches the controller, which would
 * refuse the whole packet holding it. The play's other commands are queued, and it returns 0
 * with the last error set to 203000, so a client checking GetLastDrovoError after a play learns
 * that some commands were not made. Unknown action types are left out the same way. The code
 * is the one group A commands use for refused arguments, and its text
 * (GetDrovoErrorText) names them. Like every last error it then stops UpdateTI from removing
 * stopped devices and reporting new errors until the client clears it with
 * SetLastDrovoError(0).
 * On a device that connected a moment ago, the play first waits for the segment list (see
 * Connect; 204013 when the controller gives none). */
VIBROLINK_API int32_t PlayHapset(int32_t deviceId, int32_t index, int32_t tactor, float gainScale,
                                 float freqScale, float unusedScale, float timeScale);
/* As PlayHapset, with the play's actions held in the device's list until CLOCK_MONOTONIC reaches
 * startMonotonicNs, as QueueCommandsAt holds a block: its first packet goes out as soon after
 * that moment as the controller allows, and commands queued after it wait behind it. Returns as
 * PlayHapset, or -1 with 202002 for a negative startMonotonicNs. */
VIBROLINK_API int32_t PlayHapsetAt(int32_t deviceId, int32_t index, int32_t tactor,
                                   float gainScale, float freqScale, float unusedScale,
                                   float timeScale, int64_t startMonotonicNs);
/* As PlayHapset, onto one segment of the device; segment -1: -1 with 402002. */
VIBROLINK_API int32_t PlayHapsetToSegment(int32_t deviceId, int32_t index, int32_t tactor,
                                          int32_t segment, float gainScale, float freqScale,
                                          float unusedScale, float timeScale);
/* Plays the Hapset given in the arrays on device deviceId without loading it; commands the
 * encoder refuses are left out with 203000 as for PlayHapset, and data values that are infinite
 * or NaN are refused (402020). */
VIBROLINK_API int32_t PlayNonLoadedHapset(int32_t deviceId, int32_t* header, int32_t* segments,
                                          int32_t* actionHeaders, double* data, int32_t* locations);

#ifdef __cplusplus
}
#endif

#endif
