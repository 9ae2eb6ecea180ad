"""Finding and loading the kit's shared libraries, and the C signatures of their exports.

The libraries are looked for, in this order:
  1. in the folder the build recorded for this copy of the package (``_location.py``, written by
     CMake into the build tree and into the installed package), so an installed package uses the
     libraries installed beside it and the build tree's package uses the build tree's libraries;
  2. by the dynamic loader's own search (``ldconfig`` cache, RUNPATH of the interpreter).
Every place tried is remembered, so a failure can say what was tried and why each failed.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_double, c_float, c_int32,
                    c_int64, c_uint8, c_uint32, c_uint64, c_void_p)
from dataclasses import dataclass, field

from .errors import KitError, LibraryNotFoundError

try:  # written by the build; absent when the package is used straight from the source tree
    from . import _location
except ImportError:  # pragma: no cover - depends on how the package was laid out
    _location = None

# C callback types of the public header.
RESPONSE_CALLBACK = CFUNCTYPE(None, c_int32, POINTER(c_uint8), c_int32)
LOG_HANDLER = CFUNCTYPE(None, c_char_p, c_char_p, c_int32, c_void_p)
DROPPED_CALLBACK = CFUNCTYPE(None, c_int32, c_int32, c_int32)
STATE_CALLBACK = CFUNCTYPE(None, c_int32, c_int32, c_int32)

LOG_STDOUT = 0
LOG_STDERR = 1
LOG_SILENT = 2
PLATFORM_SERIAL = 1
HAPSET_ID_LENGTH = 36


class DeviceStatsStruct(Structure):
    _fields_ = [
        ("commandsQueued", c_uint64),
        ("packetsWritten", c_uint64),
        ("acknowledgements", c_uint64),
        ("refusals", c_uint64),
        ("resends", c_uint64),
        ("queuedToWrittenP50Us", c_uint32),
        ("queuedToWrittenP99Us", c_uint32),
        ("queuedToWrittenMaxUs", c_uint32),
        ("writtenToAckP50Us", c_uint32),
        ("writtenToAckP99Us", c_uint32),
        ("writtenToAckMaxUs", c_uint32),
        ("actionsDroppedListFull", c_uint64),
        ("actionsDroppedUnsent", c_uint64),
    ]


class TimelineEventStruct(Structure):
    _fields_ = [
        ("sequence", c_uint64),
        ("monotonicNs", c_int64),
        ("realtimeNs", c_int64),
        ("deviceId", c_int32),
        ("kind", c_int32),
        ("command", c_int32),
        ("tactor", c_int32),
    ]


# The fields of one DrovoCommand, each a 32-bit integer, in their order in the record.
COMMAND_FIELDS = ("kind", "tactor", "value", "end", "durationMs", "option", "delay")

_i32p = POINTER(c_int32)
_f64p = POINTER(c_double)
_u8p = POINTER(c_uint8)
_i32 = c_int32

# name: (result type, argument types). Every one is an export of libVibrolink.so.
_VIBROLINK = {
    "InitializeTI": (_i32, []),
    "ShutdownTI": (_i32, []),
    "GetVersionNumber": (c_char_p, []),
    "GetLastDrovoError": (_i32, []),
    "SetLastDrovoError": (_i32, [_i32]),
    "SetTimeFactor": (_i32, [c_uint32]),
    "Connect": (_i32, [c_char_p, _i32, RESPONSE_CALLBACK]),
    "Close": (_i32, [_i32]),
    "UpdateTI": (_i32, []),
    "Pulse": (_i32, [_i32, _i32, _i32, _i32]),
    "ChangeGain": (_i32, [_i32, _i32, _i32, _i32]),
    "ChangeFreq": (_i32, [_i32, _i32, _i32, _i32]),
    "ChangeSigSource": (_i32, [_i32, _i32, _i32, _i32]),
    "RampGain": (_i32, [_i32, _i32, _i32, _i32, _i32, _i32, _i32]),
    "RampFreq": (_i32, [_i32, _i32, _i32, _i32, _i32, _i32, _i32]),
    "SendActionWait": (_i32, [_i32, _i32, _i32]),
    "TactorSelfTest": (_i32, [_i32, _i32]),
    "ReadSegmentList": (_i32, [_i32, _i32]),
    "ReadBatteryLevel": (_i32, [_i32, _i32]),
    "ReadFW": (_i32, [_i32]),
    "Stop": (_i32, [_i32]),
    "SetTactors": (_i32, [_i32, _i32, _u8p]),
    "SetTactorType": (_i32, [_i32, _i32, _i32, _i32]),
    "BeginStoreHapset": (_i32, [_i32, _i32]),
    "FinishStoreHapset": (_i32, [_i32]),
    "PlayStoredHapset": (_i32, [_i32, _i32, _i32]),
    "SetFreqTimeDelay": (_i32, [_i32, c_uint8]),
    "SetKillOnNaks": (None, [c_uint8]),
    "WriteToBoard": (_i32, [_i32, _u8p, _i32]),
    "LoadHapsetDatabase": (_i32, [c_char_p]),
    "GetLoadedHapsetSize": (_i32, []),
    "GetHapsetDuration": (_i32, [_i32]),
    "UnloadHapsets": (_i32, []),
    "UnloadHapset": (_i32, [c_char_p]),
    "GetHapset": (_i32, [c_char_p, c_char_p, _i32p, _i32p, _i32p, _f64p, _i32p]),
    "DeleteHapsetFromDatabase": (_i32, [_i32, c_char_p]),
    "GetHapsetName": (c_char_p, [_i32]),
    "SaveNonLoadedHapset": (_i32, [_i32, c_char_p, _i32p, _i32p, _i32p, _f64p, _i32p]),
    "CanHapsetMap": (_i32, [_i32, _i32, _i32]),
    "PlayHapset": (_i32, [_i32, _i32, _i32, c_float, c_float, c_float, c_float]),
    "PlayHapsetToSegment": (_i32, [_i32, _i32, _i32, _i32, c_float, c_float, c_float, c_float]),
    # Added for clients that stream, wait and report.
    "GetActionCapacity": (_i32, [_i32]),
    "WaitForActionCapacity": (_i32, [_i32, _i32, _i32]),
    "WaitDeviceIdle": (_i32, [_i32, _i32]),
    "GetDeviceStats": (_i32, [_i32, POINTER(DeviceStatsStruct)]),
    "ResetDeviceStats": (_i32, [_i32]),
    "SetDrovoLogOutput": (_i32, [_i32]),
    "SetDrovoLogHandler": (_i32, [LOG_HANDLER, c_void_p]),
    "GetDrovoErrorName": (c_char_p, [_i32]),
    "GetDrovoErrorText": (c_char_p, [_i32]),
    "GetLastConnectFailure": (_i32, [c_char_p, _i32]),
    "GetHapsetSizes": (_i32, [c_char_p, _i32p, _i32p, _i32p, _i32p]),
    "SetDroppedActionsCallback": (_i32, [DROPPED_CALLBACK]),
    "GetDeviceStopReason": (_i32, [_i32]),
    "GetThreadLastDrovoError": (_i32, []),
    "GetHapsetLoadSkipped": (_i32, []),
    "GetHapsetLoadOutcome": (_i32, []),
    "QueueCommands": (_i32, [_i32, c_void_p, _i32]),
    # Controllers that come and go.
    "SetDeviceStateCallback": (_i32, [STATE_CALLBACK]),
    "SetAutoReconnect": (_i32, [_i32, _i32]),
    # A timeline of every command, and latest wins.
    "GetLastSequence": (_i32, [_i32, POINTER(c_uint64), _i32p]),
    "SetTimeline": (_i32, [_i32, _i32]),
    "QueueCommandsAt": (_i32, [_i32, c_void_p, _i32, c_int64]),
    "PlayHapsetAt": (_i32, [_i32, _i32, _i32, c_float, c_float, c_float, c_float, c_int64]),
    "ReadTimeline": (_i32, [_i32, POINTER(TimelineEventStruct), _i32, _i32]),
    "GetTimelineLost": (_i32, [_i32, POINTER(c_uint64)]),
    "SetLatestWins": (_i32, [_i32, _i32]),
    "GetDeviceActionsReplaced": (_i32, [_i32, POINTER(c_uint64)]),
    # Recording a device's traffic.
    "StartRecording": (_i32, [_i32, c_char_p]),
    "StopRecording": (_i32, [_i32]),
    "GetRecordingDropped": (_i32, [_i32, POINTER(c_uint64)]),
}

# Exports of libHapsetManager.so the package needs beyond what libVibrolink.so re-exports.
_HAPSET_MANAGER = {
    "TM_CreateHapsetDatabase": (_i32, [c_char_p]),
    "TM_FindUnplayableActions": (_i32, [_i32p, _i32p, _i32p, _f64p, _i32p, c_char_p, _i32]),
}


@dataclass
class Native:
    """The loaded libraries: ``vibrolink`` and ``hapset`` are the ctypes handles."""

    vibrolink: ctypes.CDLL
    hapset: ctypes.CDLL
    paths: dict[str, str] = field(default_factory=dict)
    missing: list[str] = field(default_factory=list)

    def require(self, name: str):
        """The export ``name``; raises KitError when this build of the kit lacks it."""
        function = getattr(self.vibrolink, name, None) if name not in self.missing else None
        if function is None:
            raise KitError(0, f"libVibrolink.so ({self.paths.get('Vibrolink')}) has no export "
                              f"{name}; the kit is older than this package")
        return function


def _package_dir() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def recorded_dir(kind: str) -> str | None:
    """The folder the build recorded for ``kind`` ("LIBRARY_DIR" or "PROGRAM_DIR"), or None."""
    relative = getattr(_location, kind, None) if _location else None
    if relative is None:
        return None
    return os.path.normpath(os.path.join(_package_dir(), relative))


def _candidates(name: str) -> list[str]:
    """Files to try for library ``name``: the recorded folder first, then the loader's search."""
    files = []
    folder = recorded_dir("LIBRARY_DIR")
    if folder:
        plain = os.path.join(folder, f"lib{name}.so")
        files.append(plain)
        files.extend(sorted(glob.glob(plain + ".*"), key=len))
    files.append(f"lib{name}.so")
    found = ctypes.util.find_library(name)
    if found:
        files.append(found)
    return files


def _open(name: str, attempts: list[str]) -> ctypes.CDLL:
    for candidate in _candidates(name):
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            attempts.append(f"{candidate}: {error}")
    raise LibraryNotFoundError(f"lib{name}.so", attempts)


def _mapped_path(name: str) -> str:
    """Where the loader found lib<name>.so, as the process's memory map tells."""
    prefix = f"lib{name}.so"
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            path = line.split(maxsplit=5)[-1].strip()
            if os.path.basename(path).startswith(prefix):
                return path
    return prefix


def _declare(library: ctypes.CDLL, table: dict, missing: list[str]) -> None:
    for name, (result, arguments) in table.items():
        function = getattr(library, name, None)
        if function is None:
            missing.append(name)
            continue
        function.restype = result
        function.argtypes = arguments


_lock = threading.Lock()
_native: Native | None = None


def load() -> Native:
    """Loads the libraries once per process and answers them; raises LibraryNotFoundError."""
    global _native
    with _lock:
        if _native is None:
            attempts: list[str] = []
            vibrolink = _open("Vibrolink", attempts)
            hapset = _open("HapsetManager", attempts)
            missing: list[str] = []
            _declare(vibrolink, _VIBROLINK, missing)
            _declare(hapset, _HAPSET_MANAGER, missing)
            paths = {name: _mapped_path(name)
                     for name in ("Vibrolink", "HapsetManager", "drovo_common", "drovo_serial")}
            _native = Native(vibrolink, hapset, paths, missing)
        return _native
