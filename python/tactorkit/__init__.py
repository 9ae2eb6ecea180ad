"""tactorkit: drive tactor controllers from Python through the kit's C libraries.

A session with the simulated controller::

    import tactorkit as tk
    with tk.Simulator(firmware="3.0") as sim, tk.Kit(quiet=True) as kit:
        with kit.connect(sim.port, on_reply=print) as dev:
            dev.pulse(tactor=1, ms=100)
            dev.wait_idle()
        print(sim.packets)

The package is pure Python over ctypes; it loads libVibrolink.so and libHapsetManager.so from
the kit build or installation it belongs to (see ``library_paths``).
"""

import atexit

try:  # written by the build; absent when the package is used straight from the source tree
    from ._version import __version__
except ImportError:  # pragma: no cover - depends on how the package was laid out
    __version__ = "0+unknown"

from . import kit, simulator
from .commands import DeviceCommand
from .daemon import DaemonClient, DaemonError
from .device import Device, DeviceStats, Recording, TimelineEvent
from .enums import ActionType, CommandKind, RampKind, RefusalReason, ReplyKind
from .errors import (ActionsDroppedError, BadArgumentError, CallbackError, ConnectError, DeviceClosedError,
                     HapsetError, KitError, KitTimeoutError, LibraryNotFoundError,
                     ListFullError, NotAHapsetDatabaseError, NotInitializedError,
                     SimulatorError, UnplayableHapsetWarning)
from .hapsets import Hapset, HapsetAction, HapsetDatabase
from .kit import Kit, LogLine
from .replies import (Acknowledgement, BatteryLevel, BeltChange, ControllerError, DataReply,
                      DeviceState, DeviceStopped, Fault, Firmware, FirmwareVersion, Refusal,
                      Reply, SegmentList, SelfTestResult, decode_reply)
from .simulator import Command, Packet, Simulator
from .site import Site


@atexit.register
def _at_exit() -> None:
    # Device threads must not call into an interpreter being torn down, and no controller
    # program may outlive the script that started it: an open Kit is shut down first (while its
    # controllers still answer), then the simulators still running are stopped.
    kit.close_open_kit()
    simulator.stop_running()


def library_paths() -> dict[str, str]:
    """Loads the kit's libraries (when not loaded yet) and answers where each came from.
    Raises LibraryNotFoundError, listing every file tried and why it failed."""
    from . import _native

    return dict(_native.load().paths)


__all__ = [
    "Acknowledgement", "ActionType", "ActionsDroppedError", "BadArgumentError", "BatteryLevel",
    "BeltChange", "CallbackError", "Command", "CommandKind", "ConnectError", "ControllerError",
    "DaemonClient", "DaemonError",
    "DataReply", "Device", "DeviceClosedError", "DeviceCommand", "DeviceState", "DeviceStats",
    "DeviceStopped", "Fault", "Firmware", "FirmwareVersion", "Hapset", "HapsetAction",
    "HapsetDatabase", "HapsetError", "Kit", "KitError", "KitTimeoutError",
    "LibraryNotFoundError", "ListFullError", "LogLine", "NotAHapsetDatabaseError",
    "NotInitializedError", "Packet", "RampKind", "Recording", "Refusal", "RefusalReason", "Reply",
    "ReplyKind", "SegmentList", "SelfTestResult",
    "SimulatorError", "Simulator", "Site", "TimelineEvent", "UnplayableHapsetWarning",
    "__version__", "decode_reply",
    "library_paths",
]
