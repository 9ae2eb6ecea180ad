"""The kit session: library set-up, the UpdateTI thread, callback delivery and error mapping."""

from __future__ import annotations

import contextlib
import ctypes
import itertools
import os
import queue
import threading
import time
from collections import deque
from typing import Any, Callable, NamedTuple

from . import _native
from .errors import (ActionsDroppedError, CallbackError, ConnectError, DeviceClosedError, KitError,
                     error_class)


class LogLine(NamedTuple):
    """One diagnostic line of the kit: its text (without the line break), the library that
    wrote it ("Vibrolink", "HapsetManager", ...) and the device ID (-1 when none)."""

    text: str
    library: str
    device: int


# One step of a wait without a limit; the kit takes milliseconds as a 32-bit number.
_UNBOUNDED_STEP = 3600.0
_UNBOUNDED_STEP_MS = int(_UNBOUNDED_STEP * 1000)


def _failed(result: int) -> bool:
    return result == -1


class _ApiCall:
    """One call into the library in flight on this thread (see Kit._api_call)."""

    __slots__ = ("_kit", "_number")

    def __init__(self, kit: Kit) -> None:
        self._kit = kit
        self._number = 0

    def __enter__(self) -> None:
        kit = self._kit
        local = kit._local
        if getattr(local, "call", 0):  # inside another call of this thread
            return
        self._number = number = next(kit._call_numbers)
        kit._in_flight.add(number)
        local.call = number
        if kit._serial is not None:
            kit._serial.acquire()

    def __exit__(self, kind, value, traceback) -> None:
        number = self._number
        if number:
            kit = self._kit
            if kit._serial is not None:
                kit._serial.release()
            kit._local.call = 0
            kit._in_flight.discard(number)


class _HeldReport(NamedTuple):
    """A code UpdateTI answered while calls were in flight, held until they have ended."""

    code: int
    waiting: set[int]  # the calls in flight when UpdateTI answered


class _Dispatcher:
    """Runs client callbacks on one Python thread of their own, in the order they arrived.

    The kit calls the package from its device threads; those calls only decode and queue, so a
    slow or failing client callback never holds up a device, never runs while the kit holds a
    lock, and no exception ever travels back into C."""

    def __init__(self, on_failure: Callable[[BaseException, Callable], None]) -> None:
        self._queue: queue.SimpleQueue = queue.SimpleQueue()
        self._on_failure = on_failure
        self._thread = threading.Thread(target=self._run, name="tactorkit-callbacks",
                                        daemon=True)
        self._thread.start()

    def post(self, function: Callable, *arguments: Any) -> None:
        self._queue.put((function, arguments))

    def on_own_thread(self) -> bool:
        return threading.current_thread() is self._thread

    def flush(self) -> None:
        """Returns once every callback queued before the call has run (at once when called
        from a callback, which would otherwise wait for itself)."""
        if self.on_own_thread() or not self._thread.is_alive():
            return
        done = threading.Event()
        self.post(done.set)
        done.wait()

    def stop(self) -> None:
        """Runs what is queued, then ends the thread."""
        self._queue.put(None)
        if not self.on_own_thread():
            self._thread.join()

    def _run(self) -> None:
        while True:
            item = self._queue.get()
            if item is None:
                return
            function, arguments = item
            try:
                function(*arguments)
            except BaseException as error:  # noqa: BLE001 - reported, never lost
                self._on_failure(error, function)


class Kit:
    """One session with the kit's libraries (they are process-wide, so one Kit is open at a time).

    Opening initialises the library (InitializeTI) and starts a thread that calls UpdateTI every
    ``update_interval`` seconds; closing closes the devices, shuts the library down (ShutdownTI)
    and stops the thread. Use it as a context manager.

    Errors that arise between calls (reported by UpdateTI, such as a command the device's full
    list could not take, or a controller that stopped answering) and exceptions raised by your
    callbacks go to ``on_error`` when given (called on the callback thread with a KitError);
    otherwise the next call on the Kit or one of its devices raises them, and so does closing.

    Args:
        quiet: silence the kit's diagnostic lines (they go to standard output otherwise).
        on_log: receives each diagnostic line as a LogLine instead (on the callback thread).
        on_error: receives each error that arose between calls.
        kill_on_naks: close a device whose controller keeps refusing or stops answering
            (the kit's default keeps it running).
        update_interval: seconds between two UpdateTI calls.
    """

    _open_kit: Kit | None = None
    _open_lock = threading.Lock()
    _time_factor = 10  # the library's, which outlives a Kit

    def __init__(self, quiet: bool = False, on_log: Callable[[LogLine], Any] | None = None,
                 on_error: Callable[[KitError], Any] | None = None, kill_on_naks: bool = False,
                 update_interval: float = 0.01) -> None:
        self.quiet = quiet
        self.on_log = on_log
        self.on_error = on_error
        self.kill_on_naks = kill_on_naks
        self.update_interval = update_interval
        self._native: _native.Native | None = None
        # Calls into the library run side by side: each thread reads its own last error
        # (GetThreadLastDrovoError). A kit without it keeps the last error once for the whole
        # process, so then every call is serialised with the reading and clearing of it.
        self._serial: threading.RLock | None = None
        self._local = threading.local()
        # The calls in flight, by number. Their set changes by single operations on a built-in
        # set, which the interpreter makes atomic, so a call takes no lock of the package.
        self._call_numbers = itertools.count(1)
        self._in_flight: set[int] = set()
        # UpdateTI reports any code that stands as the last error, a caller's failure not yet
        # read and cleared included. Its code is therefore reported only once every call that
        # could have left it has ended without raising it.
        self._calls_lock = threading.Lock()  # guards the two below; never held over a call
        self._held: _HeldReport | None = None
        self._raised: set[int] = set()  # codes raised to callers since UpdateTI was last called
        self._pending: deque[KitError] = deque()
        self._devices: list = []
        # ctypes callbacks the library may still call; kept until it can no longer call them.
        self._callbacks: list = []
        self._database = None
        self._dispatcher: _Dispatcher | None = None
        self._stop_updates = threading.Event()
        self._updater: threading.Thread | None = None
        self._logging_set = False
        # The dropped-actions notice the library holds while the Kit is open.
        self._drop_notice = None
        # The state notice (connected, gone, back, stopped), likewise.
        self._state_notice = None

    # ---- life cycle ---------------------------------------------------------------------------

    def open(self) -> Kit:
        """Loads the libraries, initialises the kit and starts the UpdateTI thread."""
        native = _native.load()
        with Kit._open_lock:
            if Kit._open_kit is not None:
                raise KitError(0, "another Kit is open in this process; close it first",
                               call="Kit.open")
            Kit._open_kit = self
        try:
            self._native = native
            self._serial = threading.RLock() if "GetThreadLastDrovoError" in native.missing \
                else None
            self._dispatcher = _Dispatcher(self._callback_failed)
            self._set_up_logging()
            self._call("InitializeTI")
            native.vibrolink.SetKillOnNaks(1 if self.kill_on_naks else 0)
            self._set_up_drop_notices()
        except BaseException:
            self._release()
            raise
        self._stop_updates.clear()
        self._updater = threading.Thread(target=self._update_loop, name="tactorkit-update",
                                         daemon=True)
        self._updater.start()
        return self

    def close(self) -> None:
        """Closes every device, shuts the kit down and raises the first error not yet raised."""
        self._shut_down()
        self.raise_pending()

    def __enter__(self) -> Kit:
        return self.open()

    def __exit__(self, kind, value, traceback) -> None:
        self._shut_down()
        if kind is None:
            self.raise_pending()

    def _shut_down(self) -> None:
        if self._native is None:
            return
        self._stop_updates.set()
        if self._updater is not None:
            self._updater.join()
            self._updater = None
        for device in list(self._devices):
            device._close_quietly()
        with self._api_call():
            if self._native.vibrolink.ShutdownTI() == -1:
                self._take_error("ShutdownTI", report=True)
        self._release()

    def _set_up_drop_notices(self) -> None:
        if "SetDroppedActionsCallback" in self.native.missing:
            return
        self._drop_notice = _native.DROPPED_CALLBACK(self._actions_dropped)
        self._call("SetDroppedActionsCallback", self._drop_notice)

    def _actions_dropped(self, device_id: int, _list_full: int, unsent: int) -> None:
        # Runs on a device thread inside the library: build and queue, never raise. Drops for a
        # full list reach the client as UpdateTI's ListFullError already.
        try:
            if unsent > 0:
                error = self.error(204014, "stream")
                self._report(ActionsDroppedError(error.code, error.text, error.name, error.call,
                                                 count=unsent, device=device_id))
        except BaseException:  # noqa: BLE001 - nothing may travel back into C
            pass

    def _set_up_state_notices(self) -> None:
        """Asks the kit for state changes, the first time a device wants them: a session that
        follows none leaves the kit's connect path exactly as it was."""
        if self._state_notice is not None or "SetDeviceStateCallback" in self.native.missing:
            return
        self._state_notice = _native.STATE_CALLBACK(self._state_changed)
        self._call("SetDeviceStateCallback", self._state_notice)

    def _state_changed(self, device_id: int, state: int, reason: int) -> None:
        # Runs on a thread inside the library: find the device, let it note and queue.
        try:
            for device in list(self._devices):
                if device.id == device_id and not device._closed:
                    device._state_changed(state, reason)
        except BaseException:  # noqa: BLE001 - nothing may travel back into C
            pass

    def _release(self) -> None:
        native = self._native
        try:
            if native is not None and "SetDeviceStateCallback" not in native.missing:
                native.vibrolink.SetDeviceStateCallback(_native.STATE_CALLBACK())
            if native is not None and "SetDroppedActionsCallback" not in native.missing:
                native.vibrolink.SetDroppedActionsCallback(_native.DROPPED_CALLBACK())
            if native is not None and self._logging_set:
                self._logging_set = False
                if self.on_log is not None:
                    native.require("SetDrovoLogHandler")(_native.LOG_HANDLER(), None)
                native.require("SetDrovoLogOutput")(_native.LOG_STDOUT)
        finally:
            if self._dispatcher is not None:
                self._dispatcher.stop()
                self._dispatcher = None
            self._callbacks.clear()
            self._drop_notice = None
            self._state_notice = None
            self._devices.clear()
            self._database = None
            self._native = None
            with Kit._open_lock:
                if Kit._open_kit is self:
                    Kit._open_kit = None

    def _set_up_logging(self) -> None:
        native = self._native
        if self.on_log is not None:
            handler = _native.LOG_HANDLER(self._log_line)
            self._callbacks.append(handler)
            native.require("SetDrovoLogHandler")(handler, None)
            self._logging_set = True
        elif self.quiet:
            native.require("SetDrovoLogOutput")(_native.LOG_SILENT)
            self._logging_set = True

    def _log_line(self, line: bytes, library: bytes, device: int, _user: int) -> None:
        try:
            text = line.decode("utf-8", "replace").rstrip("\n")
            entry = LogLine(text, library.decode("utf-8", "replace") if library else "", device)
            self._dispatcher.post(self.on_log, entry)
        except BaseException:  # noqa: BLE001 - nothing may travel back into C
            pass

    # ---- errors -------------------------------------------------------------------------------

    @property
    def native(self) -> _native.Native:
        if self._native is None:
            raise KitError(0, "the Kit is not open", call="Kit")
        return self._native

    def error(self, code: int, call: str) -> KitError:
        """The KitError for ``code`` with the kit's name and text for it."""
        if code == 0:
            return KitError(0, "the call failed without leaving an error code", call=call)
        native = self.native
        if "GetDrovoErrorText" in native.missing:
            name, text = "", "the kit is older than this package and names no error codes"
        else:
            name = native.vibrolink.GetDrovoErrorName(code).decode()
            text = native.vibrolink.GetDrovoErrorText(code).decode()
        if code == 202001:
            buffer = ctypes.create_string_buffer(512)
            number = 0
            if "GetLastConnectFailure" not in native.missing:
                number = native.vibrolink.GetLastConnectFailure(buffer, len(buffer))
            return ConnectError(code, text, name, call, reason=buffer.value.decode(),
                                errno=max(number, 0))
        return error_class(code)(code, text, name, call)

    def _code_name(self, code: int) -> str:
        """The kit's name for ``code``, or "" when the Kit is closed."""
        native = self._native
        if native is None or "GetDrovoErrorName" in native.missing:
            return ""
        return native.vibrolink.GetDrovoErrorName(code).decode()

    def _api_call(self) -> _ApiCall:
        """Marks a call into the library (and the reading of its error) as in flight, so that
        the UpdateTI thread can tell a caller's failure from a report of its own."""
        return _ApiCall(self)

    def _thread_error(self) -> int:
        """The calling thread's last error (the process-wide one on a kit that has no other)."""
        vibrolink = self.native.vibrolink
        if self._serial is not None:
            return vibrolink.GetLastDrovoError()
        return vibrolink.GetThreadLastDrovoError()

    def _take_error(self, call: str, report: bool = False, failed: bool = True) -> KitError:
        """Reads and clears the calling thread's last error (inside ``_api_call``), so that
        UpdateTI does not report a failure the caller is told about directly. ``failed`` is
        False where the call is read whether or not it failed."""
        code = self._thread_error()
        self.native.vibrolink.SetLastDrovoError(0)
        if code != 0 or failed:
            with self._calls_lock:
                self._raised.add(code)
        error = self.error(code, call)
        if report:
            self._report(error)
        return error

    def _call(self, name: str, *arguments: Any, failed: Callable[[Any], bool] = _failed,
              pending_first: bool = True) -> Any:
        """Calls export ``name``; raises the KitError for its last error when it failed. Unless
        ``pending_first`` is False, an error not raised yet is raised instead of calling."""
        if pending_first:
            self.raise_pending()
        function = self.native.require(name)
        with self._api_call():
            result = function(*arguments)
            if failed(result):
                raise self._take_error(name)
        return result

    def _report(self, error: KitError) -> None:
        if self.on_error is not None and self._dispatcher is not None:
            self._dispatcher.post(self.on_error, error)
        else:
            self._pending.append(error)

    def _callback_failed(self, exception: BaseException, callback: Callable) -> None:
        name = getattr(callback, "__qualname__", repr(callback))
        error = CallbackError(0, f"callback {name} raised {exception!r}", call="callback")
        error.__cause__ = exception
        if self.on_error is not None and callback is not self.on_error:
            self._dispatcher.post(self.on_error, error)
        else:
            self._pending.append(error)

    def raise_pending(self) -> None:
        """Raises the oldest error that arose between calls and was not raised yet."""
        if self._pending:
            raise self._pending.popleft()

    def take_errors(self) -> list[KitError]:
        """Answers the errors that arose between calls and were not raised yet, and forgets
        them (so no later call raises them)."""
        taken = []
        while self._pending:
            taken.append(self._pending.popleft())
        return taken

    def _update_loop(self) -> None:
        vibrolink = self._native.vibrolink
        serial = self._serial if self._serial is not None else contextlib.nullcontext()
        while not self._stop_updates.wait(self.update_interval):
            with self._calls_lock:
                held = self._held
                if held is None:
                    self._raised.clear()
                elif not held.waiting.isdisjoint(self._in_flight):
                    continue
                else:
                    self._held = None
                    theirs = self._raised_by_caller(held.code)
            if held is not None:
                if not theirs:
                    self._report_update(held.code)
                continue
            with serial:
                code = vibrolink.UpdateTI()
                if code == 0:
                    continue
                if self._serial is None:
                    with self._calls_lock:
                        if self._in_flight:
                            self._held = _HeldReport(code, set(self._in_flight))
                            continue
                        if self._raised_by_caller(code):
                            continue
                self._report_update(code)

    def _raised_by_caller(self, code: int) -> bool:
        """Whether a caller raised ``code`` since UpdateTI was called (caller holds
        _calls_lock). A failure that left no code of its own left one in the device manager's
        error only (Close of an unknown ID), which is where UpdateTI found it."""
        return code in self._raised or 0 in self._raised

    def _report_update(self, code: int) -> None:
        self.native.vibrolink.SetLastDrovoError(0)
        self._report(self.error(code, "UpdateTI"))

    # ---- what a session does ------------------------------------------------------------------

    @property
    def version(self) -> str:
        """The library's version, such as "1.0.6.0"."""
        return self.native.vibrolink.GetVersionNumber().decode()

    @property
    def libraries(self) -> dict[str, str]:
        """Where each kit library was loaded from."""
        return dict(self.native.paths)

    def set_time_factor(self, ms: int) -> None:
        """Milliseconds per delay unit for every command made from now on (default 10). A
        ``delay_ms`` must then be a whole number of units."""
        self._call("SetTimeFactor", ms)
        Kit._time_factor = ms

    @property
    def time_factor(self) -> int:
        """Milliseconds per delay unit, the step in which the controller counts delays. The
        library keeps it for the whole process, across Kits."""
        return Kit._time_factor

    def connect(self, port: str | os.PathLike, on_reply: Callable[[Any], Any] | None = None,
                on_state: Callable[[Any], Any] | None = None):
        """Connects the controller on serial port ``port`` and answers its Device.

        ``port`` may also name a controller that tactord owns, ``tactord://HOST:PORT/NAME``:
        the device is then claimed shared through the daemon and driven exactly as a local one
        (the token, when the daemon needs one, comes from the environment variable
        ``TACTORD_TOKEN``). ConnectError's ``errno`` tells ECONNREFUSED (no daemon there),
        ENODEV (no device of that name) or EBUSY (another client holds it exclusively).
        A daemon on an MQTT broker is named
        ``mqtt://[USER[:PASSWORD]@]HOST[:PORT]/SITE/DAEMON/NAME`` (``mqtts://`` for TLS; the
        password may come from ``TACTORD_MQTT_PASSWORD`` instead), with the same codes plus
        EACCES for a refused user name or password and ENODEV for a daemon that is offline.

        ``on_reply`` receives every packet the controller sends, decoded (see
        tactorkit.replies), on the callback thread; a DeviceStopped object tells that the
        device stopped on its own. Raises ConnectError (with the system's reason) when the port
        does not open. ``on_state`` receives the device's state changes as DeviceState
        objects, on the callback thread, without polling: "gone" and "back" when its port goes
        away and returns (see ``Device.auto_reconnect``), "stopped" when it stops for good.

        It returns once the controller has answered; its segment list (``Device.segments``)
        arrives a moment later. ``Device.play`` and ``Device.can_play`` right after it wait
        for that list (at most about 0.4 s), so a play may follow at once; a controller that
        answers without a segment list, or not in that time, makes them raise KitError 204013
        (DROVO_NO_SEGMENT_LIST).
        """
        from .device import Device

        if on_state is not None:
            self._set_up_state_notices()
        device = Device(self, os.fspath(port), on_reply, on_state)
        device._connect()
        self._devices.append(device)
        return device

    def open_database(self, path: str | os.PathLike, create: bool = False):
        """Opens the Hapset database file ``path`` (made first, empty, when ``create`` is set
        and it is missing) and loads its Hapsets. The kit holds one open database at a time:
        opening another unloads the Hapsets of the previous one."""
        from .hapsets import HapsetDatabase

        self.raise_pending()
        database = HapsetDatabase(self, os.fspath(path))
        database._open(create)
        self._database = database
        return database

    # ---- used by Device and HapsetDatabase ----------------------------------------------------

    def _hapset_names(self) -> list[str]:
        from .hapsets import hapset_names

        return hapset_names(self)

    def _hapset_index(self, name: str) -> int:
        from .hapsets import hapset_index

        return hapset_index(self, name)

    def _keep_callback(self, callback) -> None:
        self._callbacks.append(callback)

    def _drop_callback(self, callback) -> None:
        if callback in self._callbacks:
            self._callbacks.remove(callback)

    def _forget_device(self, device) -> None:
        if device in self._devices:
            self._devices.remove(device)

    def _device_stopped(self, device) -> None:
        # The kit reports a device that gave up on its controller only through the response
        # callback; a client that passed none must hear of it all the same.
        error = self.error(202011, f"device {device.id} on {device.port}")
        self._report(DeviceClosedError(error.code, error.text, error.name, error.call,
                                       stop_reason=device._stop_reason))

    def _stop_reason(self, device_id: int, locked: bool = True) -> int:
        """Why the device with the ID stopped (0 running or unknown). Without ``locked`` it
        runs outside ``_api_call``, for a device thread while its device is still listed (the
        kit then knows the ID and leaves the last error alone)."""
        native = self.native
        if "GetDeviceStopReason" in native.missing:
            return 0
        if not locked:
            return max(native.vibrolink.GetDeviceStopReason(device_id), 0)
        with self._api_call():
            reason = native.vibrolink.GetDeviceStopReason(device_id)
            if reason < 0:
                self._take_error("GetDeviceStopReason")
        return max(reason, 0)

    def _post(self, function: Callable, *arguments: Any) -> None:
        self._dispatcher.post(function, *arguments)

    def _flush_callbacks(self) -> None:
        if self._dispatcher is not None:
            self._dispatcher.flush()

    def _wait_in_library(self, timeout: float | None, step: Callable[[int], bool],
                         call: str) -> None:
        """Runs ``step(ms)`` (a wait in the library, which releases the GIL and holds no lock
        of the package) until it answers True or ``timeout`` seconds (None: no limit) have
        passed; raises the time-out error then. A wait without a limit goes on in long steps,
        each far beyond any deadline of the kit."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = _UNBOUNDED_STEP if deadline is None else deadline - time.monotonic()
            if step(max(1, min(_UNBOUNDED_STEP_MS, int(left * 1000)))):
                return
            if deadline is not None and time.monotonic() >= deadline:
                raise self.error(204012, call)


def close_open_kit() -> None:
    """Shuts down the open Kit, if any, dropping the errors it had still to raise."""
    kit = Kit._open_kit
    if kit is not None:
        kit._shut_down()
