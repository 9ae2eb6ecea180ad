/*
 * Every error code of the kit, named once: one table gives each code its constant, its number
 * and its one-sentence meaning. The constants below, GetDrovoErrorName and GetDrovoErrorText
 * (DrovoLog.h) are all generated from it. The numbers are part of the kit's interface: clients
 * compare against them, so they never change.
 *
 * The device library and its transport modules report the first group through their last-error
 * codes; the Hapset manager keeps the second group in its state (402xxx) and in its database
 * record (502xxx). Codes 402001 and 402002 are used by both libraries for the same failures, so
 * they are in the table once; the Hapset manager's names for them are aliases below.
 *
 * This header compiles as C (C99 or later) and as C++ on its own.
 */
#ifndef DROVO_ERROR_CODES_H
#define DROVO_ERROR_CODES_H

/* X(constant, number, meaning) */
#define DROVO_DEVICE_ERROR_TABLE(X)                                                               \
    X(DROVO_ENCODER_REFUSED, -1, "a command refused its arguments (group B commands)")            \
    X(DROVO_OK, 0, "no error")                                                                    \
    X(DROVO_NOT_INITIALISED, 202000, "the library is not initialised (call InitializeTI first)")  \
    X(DROVO_CONNECT_FAILED, 202001,                                                               \
      "connecting failed: the port did not open, the connect was cancelled, or the device was "   \
      "lost while connecting")                                                                    \
    X(DROVO_BAD_PARAMETER, 202002,                                                                \
      "bad parameter: port name, platform type, device ID, index or value out of range")          \
    X(DROVO_INTERNAL_ERROR, 202003, "internal failure of a device worker or a transport")         \
    X(DROVO_PARTIAL_READ, 202004, "the transport read fewer bytes than asked")                    \
    X(DROVO_THREAD_START_FAILED, 202005,                                                          \
      "the device worker did not start, or a USB write found no open device")                     \
    X(DROVO_READ_INCOMPLETE, 202006, "a USB read failed to complete")                             \
    X(DROVO_READ_PENDING, 202007, "the transport's read is still in progress")                    \
    X(DROVO_NO_READ, 202008, "the transport had nothing to read")                                 \
    X(DROVO_MORE_TO_READ, 202010, "a reply was longer than its header announced")                 \
    X(DROVO_FAILED_TO_READ, 202011,                                                               \
      "reading from the port failed, or error handling gave up on the controller")                \
    X(DROVO_SEND_FAILED, 202012,                                                                  \
      "a packet could not be sent, or WriteToBoard named no connected device")                    \
    X(DROVO_GROUP_A_REFUSED, 203000, "a command refused its arguments (group A commands)")        \
    X(DROVO_LIST_FULL, 204010,                                                                    \
      "the device's command list is full, the controller takes no command lists, or a batch "     \
      "exceeds the limit")                                                                        \
    X(DROVO_NO_FREE_ID, 204011, "no free device ID: 65 devices are connected")                    \
    X(DROVO_WAIT_TIMED_OUT, 204012,                                                               \
      "waiting for room in the command list or for the device to go idle timed out")             \
    X(DROVO_NO_SEGMENT_LIST, 204013,                                                              \
      "the controller has not reported its segment list: it did not answer the request in time "  \
      "or answered without one")                                                                  \
    X(DROVO_ACTIONS_DROPPED, 204014,                                                              \
      "actions the device had accepted were discarded unsent after its controller refused or "    \
      "stopped answering")                                                                        \
    X(DROVO_USB_WRITE_FAILED, 302000, "the USB write failed")                                     \
    X(DROVO_NO_SUCH_DEVICE, 402001,                                                               \
      "no device with that ID to close, or no device connected for a Hapset play")                \
    X(DROVO_BAD_SEGMENT, 402002,                                                                  \
      "the Hapset cannot be mapped onto the controller's segments (or the segment is -1)")        \
    X(DROVO_ALREADY_STORING, 602000, "BeginStoreHapset while the device is already recording")

#define DROVO_HAPSET_ERROR_TABLE(X)                                                               \
    X(HAPSET_NOT_INITIALISED, 402000, "the Hapset manager state is not initialised")              \
    X(HAPSET_NO_CONTROLLER, 402004,                                                               \
      "no controller with that ID, or a Hapset name index outside the loaded list")               \
    X(HAPSET_NOTHING_TO_BUILD, 402006, "no Hapset was given to turn into commands")               \
    X(HAPSET_NOT_LOADED, 402007, "no loaded Hapset has that identifier")                          \
    X(HAPSET_NO_DATABASE, 402008, "no Hapset database is open")                                   \
    X(HAPSET_REGISTRY_FULL, 402009, "64 controllers are registered with the Hapset manager")      \
    X(HAPSET_TOO_MANY_ACTIONS, 402010, "the Hapset has more than 1000 actions")                   \
    X(HAPSET_NOT_FOUND, 402013, "no loaded Hapset at that index or with that name")               \
    X(HAPSET_CLOSE_FAILED, 402014, "closing the Hapset database failed")                          \
    X(HAPSET_NOTHING_LOADED, 402015, "loading the Hapset database added no Hapset")               \
    X(HAPSET_OPEN_FAILED, 402016, "the Hapset database file did not open")                        \
    X(HAPSET_NO_SEGMENTS, 402017, "a segment-list reply carried no segments")                     \
    X(HAPSET_COPY_FAILED, 402018, "the working copy of the Hapset for a play could not be made")  \
    X(HAPSET_BAD_PARAMETER, 402019, "an array or buffer the call must write to is NULL")          \
    X(HAPSET_NOT_FINITE, 402020, "a Hapset data value is infinite or not a number")               \
    X(HAPSET_LOAD_TOO_LARGE, 402021, "the database holds more Hapsets than one load may read")    \
    X(HAPSET_NOT_A_DATABASE, 402022, "the file is not an SQLite database")                        \
    X(HAPSET_NO_HAPSET_TABLE, 402023, "the database file has no Hapset table")                    \
    X(HAPSET_DB_FAILED, 502000, "a Hapset database operation failed")                             \
    X(HAPSET_DB_DONE, 502001, "the last database statement completed without error")

/* The whole table: every code of the kit, each once. */
#define DROVO_ERROR_TABLE(X) DROVO_DEVICE_ERROR_TABLE(X) DROVO_HAPSET_ERROR_TABLE(X)

#define DROVO_ERROR_ENUMERATOR(name, number, text) name = (number),

enum DrovoErrorCode { DROVO_DEVICE_ERROR_TABLE(DROVO_ERROR_ENUMERATOR) };

enum HapsetErrorCode {
    DROVO_HAPSET_ERROR_TABLE(DROVO_ERROR_ENUMERATOR)
    /* The Hapset manager's names for the codes it shares with the device library. */
    HAPSET_OK = DROVO_OK,
    HAPSET_NO_DEVICE = DROVO_NO_SUCH_DEVICE,
    HAPSET_CANNOT_MAP = DROVO_BAD_SEGMENT
};

#undef DROVO_ERROR_ENUMERATOR

#endif
