"""The exceptions of the package. Every failure the kit reports is raised as a KitError."""

from __future__ import annotations


class KitError(Exception):
    """A failure reported by the kit.

    Attributes:
        code: the kit's error code (such as 202001), or 0 for a failure of this package itself
            (a library that cannot be loaded, a simulator that does not start, a bad document).
        name: the code's symbolic name from the kit (such as "DROVO_CONNECT_FAILED"), or "".
        text: one sentence saying what went wrong.
        call: the kit function or package operation that failed, or "".
    """

    def __init__(self, code: int, text: str, name: str = "", call: str = "") -> None:
        self.code = code
        self.name = name
        self.text = text
        self.call = call
        where = f"{call}: " if call else ""
        label = f" [{code} {name}]" if name else (f" [{code}]" if code else "")
        super().__init__(f"{where}{text}{label}")


class NotInitializedError(KitError):
    """The library or the Hapset manager is not initialised (202000, 402000)."""


class ConnectError(KitError):
    """A port did not open (202001). ``reason`` is the system's account when there is one
    (such as "permission denied on /dev/ttyUSB0 (is the user in the dialout group?)"), and
    ``errno`` the system error number (0 when the failure was not the system's)."""

    def __init__(self, code: int, text: str, name: str = "", call: str = "",
                 reason: str = "", errno: int = 0) -> None:
        super().__init__(code, f"{text} ({reason})" if reason else text, name, call)
        self.reason = reason
        self.errno = errno


class BadArgumentError(KitError, ValueError):
    """The kit refused an argument (202002, 203000, -1). ``argument`` names the one out of
    range with its value and range (such as "tactor=99 (0-64)") when the package can tell."""

    def __init__(self, code: int, text: str, name: str = "", call: str = "",
                 argument: str = "") -> None:
        super().__init__(code, text, name, f"{call}: {argument}" if argument and call else call)
        self.argument = argument
        self.call = call


class ListFullError(KitError):
    """The device's command list could not take a command (204010)."""


class KitTimeoutError(KitError, TimeoutError):
    """Waiting for room in the command list or for the device to go idle timed out (204012)."""


# Why a device stopped, by the kit's GetDeviceStopReason values.
STOP_REASONS = {
    1: "its controller stopped answering",
    2: "its controller kept refusing commands or reporting errors",
    3: "its port hung up or went away",
    4: "reading from or writing to its port failed",
    5: "it was closed by the client",
}


class DeviceClosedError(KitError):
    """The device is closed, or stopped on its own because its controller failed.
    ``reason`` says why in words (one of STOP_REASONS, or "" when the kit does not say), and
    ``stop_reason`` is the kit's number for it (0 when unknown)."""

    def __init__(self, code: int, text: str, name: str = "", call: str = "",
                 stop_reason: int = 0) -> None:
        self.stop_reason = stop_reason
        self.reason = STOP_REASONS.get(stop_reason, "")
        super().__init__(code, f"{text}: {self.reason}" if self.reason else text, name, call)


class ActionsDroppedError(KitError):
    """Actions the device had accepted were discarded unsent (204014): in the kit's testing mode
    a controller that refuses or stops answering makes the device clear its list and go on.
    ``count`` is how many, ``device`` the device's ID. Commands dropped because the list was
    full are raised as ListFullError (204010) instead."""

    def __init__(self, code: int, text: str, name: str = "", call: str = "", count: int = 0,
                 device: int = -1) -> None:
        super().__init__(code, f"{count} actions of device {device} never reached the wire: "
                               f"{text}", name, call)
        self.count = count
        self.device = device


class HapsetError(KitError):
    """The Hapset manager or its database failed (402xxx, 502000)."""


class NotAHapsetDatabaseError(HapsetError):
    """The file opened is not a Hapset database: not SQLite (402022), or an SQLite database
    without the Hapset table (402023)."""


class UnplayableHapsetWarning(UserWarning):
    """A Hapset was stored although some of its actions cannot be played as written (a start
    past 255 time units, a tactor out of reach or outside the Hapset's segments)."""


class LibraryNotFoundError(KitError, ImportError):
    """A kit library could not be loaded. ``attempts`` lists every file tried and why it failed."""

    def __init__(self, library: str, attempts: list[str]) -> None:
        tried = "".join(f"\n  tried {attempt}" for attempt in attempts)
        super().__init__(0, f"cannot load {library}; build the kit (bash scripts/test.sh) or "
                            f"install it, then use its copy of the package{tried}",
                         call="load")
        self.attempts = attempts


class SimulatorError(KitError):
    """The simulated controller program did not start or failed."""


class CallbackError(KitError):
    """A callback given to the package raised; the original exception is the ``__cause__``."""


_BY_CODE = {
    202000: NotInitializedError, 402000: NotInitializedError,
    202001: ConnectError,
    -1: BadArgumentError, 202002: BadArgumentError, 203000: BadArgumentError,
    204010: ListFullError,
    204012: KitTimeoutError,
    402022: NotAHapsetDatabaseError, 402023: NotAHapsetDatabaseError,
}


def error_class(code: int) -> type[KitError]:
    """The exception class that stands for ``code``."""
    if code in _BY_CODE:
        return _BY_CODE[code]
    if 402000 <= code < 403000 or code == 502000:
        return HapsetError
    return KitError
