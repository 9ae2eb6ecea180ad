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
    """The kit refused an argument (202002, 203000, -1)."""


class ListFullError(KitError):
    """The device's command list could not take a command (204010)."""


class KitTimeoutError(KitError, TimeoutError):
    """Waiting for room in the command list or for the device to go idle timed out (204012)."""


class DeviceClosedError(KitError):
    """The device is closed, or stopped on its own because its controller failed."""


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
