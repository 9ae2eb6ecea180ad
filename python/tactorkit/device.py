"""A connected controller."""

from __future__ import annotations

import ctypes
import os
import threading
import warnings
from array import array
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Iterator

from . import _native, commands
from .commands import LENGTHS_MS, PULSE_STEP_MS, RAMP_STEP_MS, DeviceCommand
from .errors import BadArgumentError, DeviceClosedError, KitError
from .replies import (ACKNOWLEDGEMENT, BatteryLevel, DeviceState, DeviceStopped, Firmware,
                      FirmwareVersion, Reply, SegmentList, decode_reply)


@dataclass(frozen=True)
class DeviceStats:
    """Counters and latencies of one device since it connected or since ``reset_stats``."""

    commands_queued: int
    packets_written: int
    acknowledgements: int
    refusals: int
    resends: int
    queued_to_written_p50_us: int
    queued_to_written_p99_us: int
    queued_to_written_max_us: int
    written_to_ack_p50_us: int
    written_to_ack_p99_us: int
    written_to_ack_max_us: int
    actions_dropped_list_full: int
    actions_dropped_unsent: int


_EVENT_KINDS = {1: "queued", 2: "written", 3: "acknowledged", 4: "refused", 5: "dropped",
                6: "replaced"}
_TIMELINE_CHUNK = 256
# How long one read of the timeline waits in the library before looking at the device again.
_TIMELINE_STEP_MS = 100


@dataclass(frozen=True)
class TimelineEvent:
    """One step of one command on its way to the controller (see ``Device.timeline``).

    ``kind`` is "queued", "written" (the port took the packet), "acknowledged" (the reply that
    answers that packet was read), "refused", "dropped" or "replaced"; every queued command ends
    with exactly one of the last four. ``sequence`` names the command (``Device.last_sequences``
    tells a command's number right after it was queued); ``command`` is its wire code (0x11 for a
    pulse) and ``tactor`` the tactor it addresses (0 for none). ``monotonic_ns`` is
    CLOCK_MONOTONIC (``time.monotonic_ns()``) and ``realtime_ns`` CLOCK_REALTIME
    (``time.time_ns()``) at the same instant."""

    kind: str
    sequence: int
    device_id: int
    command: int
    tactor: int
    monotonic_ns: int
    realtime_ns: int


def _event(record: _native.TimelineEventStruct) -> TimelineEvent:
    return TimelineEvent(_EVENT_KINDS.get(record.kind, str(record.kind)), record.sequence,
                         record.deviceId, record.command, record.tactor, record.monotonicNs,
                         record.realtimeNs)


def _ms(seconds: float) -> int:
    return int(round(seconds * 1000))


# The range of each whole-number argument as the kit's encoders take it (None: a set of values,
# not a range). The kit stays the judge of every value; the ranges only name, in a refusal, the
# argument that was out of range.
# The kit's stop reason of a port that went away, and its state values (Vibrolink.h).
_PORT_GONE = 3
_STATE_NAMES = {1: "connected", 2: "gone", 3: "back", 4: "stopped"}

_DELAY = ("delay", 0, 255)
_TACTOR = ("tactor", 0, 64)
_RANGES = {
    "Pulse": (_TACTOR, ("ms", 10, 2500), _DELAY),
    "ChangeGain": (_TACTOR, ("gain", 1, 255), _DELAY),
    "ChangeFreq": (_TACTOR, ("hz", 300, 3500), _DELAY),
    "ChangeSigSource": (_TACTOR, ("source", 1, 7), _DELAY),
    "RampGain": (_TACTOR, ("start", 1, 255), ("end", 1, 255), ("ms", 10, 2500),
                 ("option", None, None), _DELAY),
    "RampFreq": (_TACTOR, ("start", 300, 3500), ("end", 300, 3500), ("ms", 10, 2500),
                 ("option", None, None), _DELAY),
    "SendActionWait": (("ms", 10, 2500), _DELAY),
    "TactorSelfTest": (_DELAY,),
    "ReadSegmentList": (_DELAY,),
    "ReadBatteryLevel": (_DELAY,),
    "SetTactorType": (_DELAY, _TACTOR, ("kind", None, None)),
    "BeginStoreHapset": (("slot", 0, 9),),
    "PlayStoredHapset": (_DELAY, ("slot", 0, 9)),
}


def _check_types(call: str, arguments: tuple) -> None:
    """Raises TypeError naming the argument that is not a whole number."""
    for (name, _low, _high), value in zip(_RANGES.get(call, ()), arguments):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{call}: {name} must be an int, not {type(value).__name__}")


def _out_of_range(call: str, arguments: tuple) -> str:
    """The first argument outside its range, as "name=value (low-high)", or ""."""
    for (name, low, high), value in zip(_RANGES.get(call, ()), arguments):
        if low is not None and not low <= value <= high:
            return f"{name}={value} ({low}-{high})"
    return ""


class Device:
    """A controller connected through ``Kit.connect``; closed by ``close`` or on leaving a
    ``with`` block.

    Commands are queued in the kit and sent by the device's own thread; each method returns
    once its command is queued. Durations are in milliseconds; a command's delay before it runs
    is ``delay_ms``, in milliseconds too (a whole number of the kit's time factor, 10 ms by
    default). The older ``delay`` counts units of the time factor and is deprecated. A value the
    wire cannot carry (a pulse of 105 ms) raises BadArgumentError; so does any command the kit
    refuses, and other failures raise KitError.
    """

    def __init__(self, kit, port: str, on_reply: Callable[[Reply], Any] | None,
                 on_state: Callable[[DeviceState], Any] | None = None) -> None:
        self.kit = kit
        self.port = port
        self.on_reply = on_reply
        self.on_state = on_state
        self._reconnects = False  # auto_reconnect is on
        self._gone = False  # the port went away; the kit waits for it under the ID
        self.id = -1
        self._callback = _native.RESPONSE_CALLBACK(self._packet)
        self._closed = False
        self._stopped = False
        self._stop_reason = 0  # the kit's GetDeviceStopReason value once known
        self._firmware: FirmwareVersion | None = None
        self._segments: tuple[tuple[int, int], ...] = ()
        self._battery: BatteryLevel | None = None
        self._event_thread: threading.Thread | None = None  # drains the timeline for on_event
        self._event_stop = threading.Event()

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("stopped" if self._stopped else "open")
        return f"<tactorkit.Device {self.id} on {self.port} ({state})>"

    # ---- life cycle ---------------------------------------------------------------------------

    def _connect(self) -> None:
        self.kit._keep_callback(self._callback)
        try:
            self.id = self.kit._call("Connect", self.port.encode(), _native.PLATFORM_SERIAL,
                                     self._callback)
        except BaseException:
            # A failed connect leaves no worker that could still call back.
            self.kit._drop_callback(self._callback)
            self._closed = True
            raise

    def close(self) -> None:
        """Stops the device (waiting for its thread), closes its port and discards what is still
        queued. Replies received before are still delivered to ``on_reply``."""
        if self._closed:
            return
        self._closed = True
        if not self._stop_reason:
            self._stop_reason = 5
        self._stop_event_thread()
        self.kit._forget_device(self)
        if self._stopped:
            # The kit already stopped it and UpdateTI releases it; its ID may belong to a newer
            # device by now, so it is not closed by ID.
            return
        self.kit._call("Close", self.id, pending_first=False)
        # The device's thread has ended: the library holds the callback no longer.
        self.kit._drop_callback(self._callback)
        self.kit._flush_callbacks()

    def _close_quietly(self) -> None:
        try:
            self.close()
        except KitError as error:
            self.kit._report(error)

    def __enter__(self) -> Device:
        return self

    def __exit__(self, kind, value, traceback) -> None:
        if kind is None:
            self.close()
        else:
            self._close_quietly()

    @property
    def closed(self) -> bool:
        """True once closed, or once the device stopped on its own."""
        return self._closed or self._stopped

    # ---- what the controller reported ---------------------------------------------------------

    @property
    def firmware(self) -> Firmware | None:
        """The firmware version the controller reported, as it means it ("22.05": ``major``
        22, ``minor`` 5, ``raw`` the major byte 0x22), or None before its answer."""
        return self._firmware.firmware if self._firmware is not None else None

    @property
    def segments(self) -> list[tuple[int, int]]:
        """The controller's segments as (first tactor, last tactor) pairs, as last reported."""
        return list(self._segments)

    @property
    def battery(self) -> BatteryLevel | None:
        """The last battery report (ask with ``read_battery``), or None."""
        return self._battery

    def _packet(self, device_id: int, packet, length: int) -> None:
        # Runs on the device's thread inside the library: decode, note, queue; never raise.
        # An acknowledgement changes nothing the device keeps, and a stream brings one per
        # packet: without a client callback it is done with at once.
        try:
            if self.on_reply is None and length > 1 and packet[1] == ACKNOWLEDGEMENT:
                return
            if not packet or length < 0:
                reason = self.kit._stop_reason(self.id, locked=False)
                if self._reconnects and reason == _PORT_GONE:
                    return  # not stopped: waiting for the port; the state change tells
                reply: Reply = DeviceStopped(b"")
                self._stop_reason = reason
                self._stopped = True
                self.kit._device_stopped(self)
            else:
                reply = decode_reply(ctypes.string_at(packet, length))
                if isinstance(reply, FirmwareVersion):
                    self._firmware = reply
                elif isinstance(reply, SegmentList):
                    self._segments = reply.segments
                elif isinstance(reply, BatteryLevel):
                    self._battery = reply
            if self.on_reply is not None:
                self.kit._post(self.on_reply, reply)
        except BaseException:  # noqa: BLE001 - nothing may travel back into C
            pass

    def _state_changed(self, state: int, reason: int) -> None:
        # Runs on a thread inside the library: note, queue; never raise.
        name = _STATE_NAMES.get(state, str(state))
        self._gone = name == "gone"
        if name == "stopped" and reason != 5 and self._reconnects and not self._stopped:
            # Stopped while waiting for the port (reconnection turned off): stopped for good.
            self._stop_reason = reason
            self._stopped = True
            if self.on_reply is not None:
                self.kit._post(self.on_reply, DeviceStopped(b""))
        if self.on_state is not None:
            self.kit._post(self.on_state, DeviceState(name, reason))

    @property
    def gone(self) -> bool:
        """True while the port is away and the kit waits for it (``auto_reconnect``)."""
        return self._gone

    def auto_reconnect(self, enable: bool = True) -> None:
        """With ``enable``, a port that goes away (a cable pulled, a controller powered off)
        leaves this Device waiting under its ID instead of stopping it: the kit watches the
        port's name and, when it returns, reconnects and carries on. Meanwhile commands raise
        DeviceClosedError (stop reason 3) and change nothing; what the list held when the port
        went away is counted in ``stats().actions_dropped_unsent``. ``on_state`` hears "gone"
        and "back". Turning it off while waiting stops the device for good."""
        self._command_check("SetAutoReconnect")
        self.kit._set_up_state_notices()
        self._reconnects = bool(enable)
        self.kit._call("SetAutoReconnect", self.id, 1 if enable else 0)

    # ---- commands -----------------------------------------------------------------------------

    def _command(self, name: str, *arguments: Any) -> None:
        _check_types(name, arguments)
        self._command_check(name)
        try:
            self.kit._call(name, self.id, *arguments)
        except BadArgumentError as error:
            self._raise_if_closed_meanwhile(error, name)
            argument = _out_of_range(name, arguments)
            if not argument:
                raise
            raise BadArgumentError(error.code, error.text, error.name, name,
                                   argument=argument) from None
        except KitError as error:
            self._raise_if_closed_meanwhile(error, name)
            raise

    def _delay(self, call: str, delay: int | None, delay_ms: int | None) -> int:
        """The delay in units of the time factor, from ``delay_ms`` or the deprecated units."""
        if delay_ms is None:
            if delay:
                warnings.warn(f"{call}: delay counts units of the time factor and is "
                              "deprecated; pass delay_ms in milliseconds",
                              DeprecationWarning, stacklevel=3)
            return 0 if delay is None else delay
        if delay is not None:
            raise TypeError(f"{call}: pass delay_ms or delay, not both")
        return commands.delay_units(call, delay_ms, self.kit.time_factor)

    def pulse(self, tactor: int, ms: int, delay: int | None = None, *,
              delay_ms: int | None = None) -> None:
        """Vibrates ``tactor`` (1-64; 0 waits instead) for ``ms`` (10-2500, 10 ms steps)."""
        units = self._delay("Pulse", delay, delay_ms)
        _check_types("Pulse", (tactor, ms))
        if tactor != 0:
            commands.check_steps("Pulse", "ms", ms, PULSE_STEP_MS, LENGTHS_MS)
        self._command("Pulse", tactor, ms, units)

    def gain(self, tactor: int, gain: int, delay: int | None = None, *,
             delay_ms: int | None = None) -> None:
        """Sets the gain (1-255) of ``tactor`` (0 = all)."""
        self._command("ChangeGain", tactor, gain, self._delay("ChangeGain", delay, delay_ms))

    def freq(self, tactor: int, hz: int, delay: int | None = None, *,
             delay_ms: int | None = None) -> None:
        """Sets the frequency (300-3500 Hz) of ``tactor`` (0 = all)."""
        self._command("ChangeFreq", tactor, hz, self._delay("ChangeFreq", delay, delay_ms))

    def signal_source(self, tactor: int, source: int, delay: int | None = None, *,
                      delay_ms: int | None = None) -> None:
        """Sets the signal source (1-7) of ``tactor``."""
        self._command("ChangeSigSource", tactor, source,
                      self._delay("ChangeSigSource", delay, delay_ms))

    def ramp_gain(self, tactor: int, start: int, end: int, ms: int, delay: int | None = None,
                  option: int = 0, *, delay_ms: int | None = None) -> None:
        """Ramps the gain of ``tactor`` from ``start`` to ``end`` over ``ms`` (10-2500, 100 ms
        steps)."""
        self._ramp("RampGain", tactor, start, end, ms, option, delay, delay_ms)

    def ramp_freq(self, tactor: int, start: int, end: int, ms: int, delay: int | None = None,
                  option: int = 0, *, delay_ms: int | None = None) -> None:
        """Ramps the frequency of ``tactor`` from ``start`` to ``end`` Hz over ``ms`` (10-2500,
        100 ms steps)."""
        self._ramp("RampFreq", tactor, start, end, ms, option, delay, delay_ms)

    def _ramp(self, call: str, tactor: int, start: int, end: int, ms: int, option: int,
              delay: int | None, delay_ms: int | None) -> None:
        units = self._delay(call, delay, delay_ms)
        _check_types(call, (tactor, start, end, ms))
        commands.check_steps(call, "ms", ms, RAMP_STEP_MS, LENGTHS_MS)
        self._command(call, tactor, start, end, ms, option, units)

    def wait(self, ms: int, delay: int | None = None, *, delay_ms: int | None = None) -> None:
        """Makes the controller wait ``ms`` (10-2500) before its next command."""
        self._command("SendActionWait", ms, self._delay("SendActionWait", delay, delay_ms))

    def self_test(self, delay: int | None = None, *, delay_ms: int | None = None) -> None:
        """Asks the controller to test itself; the result arrives through ``on_reply``."""
        self._command("TactorSelfTest", self._delay("TactorSelfTest", delay, delay_ms))

    def read_segments(self, delay: int | None = None, *, delay_ms: int | None = None) -> None:
        """Asks for the segment list again (``segments`` follows the answer)."""
        self._command("ReadSegmentList", self._delay("ReadSegmentList", delay, delay_ms))

    def read_battery(self, delay: int | None = None, *, delay_ms: int | None = None) -> None:
        """Asks for the battery level (``battery`` follows the answer)."""
        self._command("ReadBatteryLevel", self._delay("ReadBatteryLevel", delay, delay_ms))

    def read_firmware(self) -> None:
        """Asks for the firmware version again (``firmware`` follows the answer)."""
        self._command("ReadFW")

    def stop(self) -> None:
        """Stops everything the controller is doing."""
        self._command("Stop")

    def set_tactors(self, states: bytes, delay: int | None = None, *,
                    delay_ms: int | None = None) -> None:
        """Sets all tactor states at once from 8 bytes."""
        if len(states) != 8:
            raise KitError(202002, "set_tactors takes exactly 8 state bytes",
                           call="SetTactors")
        self._command("SetTactors", self._delay("SetTactors", delay, delay_ms),
                      (ctypes.c_uint8 * 8)(*states))

    def set_tactor_type(self, tactor: int, kind: int, delay: int | None = None, *,
                        delay_ms: int | None = None) -> None:
        """Sets the type (0x11, 0x12, 0x21 or 0x22) of ``tactor``."""
        self._command("SetTactorType", self._delay("SetTactorType", delay, delay_ms), tactor,
                      kind)

    def begin_store(self, slot: int) -> None:
        """Starts recording the following commands into controller slot 0-9."""
        self._command("BeginStoreHapset", slot)

    def finish_store(self) -> None:
        """Finishes the recording."""
        self._command("FinishStoreHapset")

    def play_stored(self, slot: int, delay: int | None = None, *,
                    delay_ms: int | None = None) -> None:
        """Plays the recording in controller slot 0-9."""
        self._command("PlayStoredHapset", self._delay("PlayStoredHapset", delay, delay_ms),
                      slot)

    # ---- many commands in one call --------------------------------------------------------

    def pulses(self, tactors: Any, ms: Any, delays_ms: Any = 0,
               timeout: float | None = 2.0) -> None:
        """Queues one pulse per tactor: ``tactors``, ``ms`` and ``delays_ms`` are each a number
        (the same for every pulse), a sequence or a one-dimensional NumPy array of whole
        numbers, all of one length. The pulses go to the kit in blocks, as many as the
        device's list takes, waiting for room in between (at most ``timeout`` seconds for each
        block, None: no limit); it returns once the last is queued. A pulse the kit refuses
        raises BadArgumentError naming it; the pulses before it are queued."""
        records = commands.pack_pulses("pulses", tactors, ms, delays_ms, self.kit.time_factor)
        self._queue_records("pulses", records, timeout)

    def send(self, items: Iterable[DeviceCommand], timeout: float | None = 2.0, *,
             start_ns: int | None = None) -> None:
        """Queues a mixed list of DeviceCommand (pulses, gains, frequencies, signal sources,
        ramps, waits) in order, as ``pulses`` does. With ``start_ns`` (a
        ``time.monotonic_ns()`` value) the list is held in the kit until then and its first
        packet goes out as close after that moment as the controller allows; commands queued
        later wait behind it."""
        self._queue_records("send", commands.pack(items, "send", self.kit.time_factor), timeout,
                            start_ns)

    def _queue_records(self, call: str, records: array, timeout: float | None,
                       start_ns: int | None = None) -> None:
        self._command_check(call)
        kit = self.kit
        plain = kit.native.require("QueueCommands")
        held = kit.native.require("QueueCommandsAt") if start_ns is not None else None
        total = len(records) // len(_native.COMMAND_FIELDS)
        address = records.buffer_info()[0]
        done = 0
        largest = 1  # the most one call took: about the list's size once it ran full
        while done < total:
            kit.raise_pending()
            with kit._api_call():
                start = address + done * commands.RECORD_BYTES
                # Only the first block carries the start time; the rest queue behind it.
                taken = held(self.id, start, total - done, start_ns) if held and done == 0 \
                    else plain(self.id, start, total - done)
                error = kit._take_error(call) if taken < 0 else None
            if error is not None:
                self._raise_if_closed_meanwhile(error, call)
                if error.code == 203000:
                    raise BadArgumentError(error.code, error.text, error.name, call,
                                           argument=commands.describe(records, done)) from None
                raise error
            done += taken
            largest = max(largest, taken)
            if done < total:
                # Waiting for room for half a list lets the device send meanwhile while each
                # call still hands over many commands.
                self._wait("WaitForActionCapacity", timeout, min(total - done,
                                                                 max(1, largest // 2)))

    def write_raw(self, data: bytes) -> int:
        """Writes ``data`` to the controller unchanged; answers the transport's result."""
        self._command_check("WriteToBoard")
        buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None
        return self.kit._call("WriteToBoard", self.id, buffer, len(data))

    # ---- Hapsets ------------------------------------------------------------------------------

    def play(self, name: str, tactor: int = 1, segment: int | None = None,
             gain_scale: float = 1.0, freq_scale: float = 1.0, time_scale: float = 1.0, *,
             start_ns: int | None = None) -> None:
        """Plays the loaded Hapset ``name`` placed to start at ``tactor`` (onto one segment of
        the controller when ``segment`` is given), with its gains, frequencies and times
        scaled (time_scale 2.0 plays it at half the speed). Raises BadArgumentError (203000)
        when actions had to be left out because the controller cannot take them. Right after
        connect it waits for the controller's segment list (see ``Kit.connect``). With
        ``start_ns`` (a ``time.monotonic_ns()`` value, not with ``segment``) the play is held
        in the kit until then, as ``send`` holds a list."""
        index = self.kit._hapset_index(name)
        if start_ns is not None:
            if segment is not None:
                raise ValueError("play: start_ns and segment cannot be combined")
            self._play("PlayHapsetAt", index, tactor, gain_scale, freq_scale, 1.0, time_scale,
                       start_ns)
        elif segment is None:
            self._play("PlayHapset", index, tactor, gain_scale, freq_scale, 1.0, time_scale)
        else:
            self._play("PlayHapsetToSegment", index, tactor, segment, gain_scale, freq_scale,
                       1.0, time_scale)

    def _play(self, name: str, *arguments: Any) -> None:
        self._command_check(name)
        kit = self.kit
        kit.raise_pending()
        with kit._api_call():
            result = kit.native.require(name)(self.id, *arguments)
            # Every failure raised clears the thread's last error, so an error after a play
            # that answered 0 is the play's own: actions the encoder refused were left out.
            if result == -1 or kit._thread_error() != 0:
                raise kit._take_error(name)

    def can_play(self, name: str, tactor: int = 1) -> bool:
        """True when the loaded Hapset ``name`` fits onto this controller from ``tactor``.
        Right after connect it waits for the controller's segment list; raises KitError 204013
        when the controller answered without one, or not in time."""
        self._command_check("CanHapsetMap")
        index = self.kit._hapset_index(name)
        with self.kit._api_call():
            fits = self.kit.native.vibrolink.CanHapsetMap(self.id, index, tactor) == 0
            error = self.kit._take_error("CanHapsetMap", failed=False)
        if error.code == 204013:
            raise error
        return fits

    # ---- flow -------------------------------------------------------------------------------

    def wait_idle(self, timeout: float | None = 2.0) -> None:
        """Waits until the device's list is empty and its last packet was answered, then until
        ``on_reply`` has run for every reply received so far. Raises KitTimeoutError (204012)
        after ``timeout`` seconds (None: no limit)."""
        self._wait("WaitDeviceIdle", timeout)
        self.kit._flush_callbacks()

    @property
    def capacity(self) -> int:
        """How many more actions the device's list takes now."""
        self._command_check("GetActionCapacity")
        return self.kit._call("GetActionCapacity", self.id)

    def wait_for_capacity(self, actions: int = 1, timeout: float | None = 2.0) -> None:
        """Waits until the list takes ``actions`` more actions; raises KitTimeoutError after
        ``timeout`` seconds (None: no limit). Call it before each command to stream at full
        speed without a command being refused for a full list."""
        self._wait("WaitForActionCapacity", timeout, actions)

    def _wait(self, name: str, timeout: float | None, *arguments: int) -> None:
        self._command_check(name)
        kit = self.kit
        wait = kit.native.require(name)

        def step(ms: int) -> bool:
            kit.raise_pending()
            with kit._api_call():
                if wait(self.id, *arguments, ms) == 0:
                    return True
                error = kit._take_error(name)
            if error.code != 204012:
                self._raise_if_closed_meanwhile(error, name)
                raise error
            return False

        kit._wait_in_library(timeout, step, name)

    def _command_check(self, name: str) -> None:
        """Raises DeviceClosedError (with the code the kit answers for an ID it does not know)
        once the device is closed or stopped: its ID may already belong to another device."""
        if self.closed:
            state = "closed" if self._closed else "stopped"
            raise DeviceClosedError(202002, f"device {self.id} on {self.port} is {state}",
                                    self.kit._code_name(202002), call=name,
                                    stop_reason=self._stop_reason)

    def _raise_if_closed_meanwhile(self, error: KitError, name: str) -> None:
        """The device may stop, or another thread close it, between the check and the call; the
        kit then no longer knows the ID (202002), which is the stopped device's error, not a bad
        argument. The kit remembers why the device that last had the ID stopped."""
        if error.code != 202002:
            return
        if self._gone:
            raise DeviceClosedError(202002, f"device {self.id} on {self.port} waits for its port",
                                    self.kit._code_name(202002), call=name,
                                    stop_reason=_PORT_GONE) from error
        if not self.closed:
            reason = self.kit._stop_reason(self.id)
            if reason == 0:
                return
            self._stop_reason = reason
            self._stopped = True
        try:
            self._command_check(name)
        except DeviceClosedError as closed:
            raise closed from error

    def stats(self) -> DeviceStats:
        """The device's counters and latencies."""
        self._command_check("GetDeviceStats")
        record = _native.DeviceStatsStruct()
        self.kit._call("GetDeviceStats", self.id, ctypes.byref(record))
        return DeviceStats(*(getattr(record, name) for name, _ in record._fields_))

    def actions_replaced(self) -> int:
        """Commands ``latest_wins`` replaced since connect or ``reset_stats``."""
        self._command_check("GetDeviceActionsReplaced")
        count = ctypes.c_uint64()
        self.kit._call("GetDeviceActionsReplaced", self.id, ctypes.byref(count))
        return count.value

    # ---- timeline -----------------------------------------------------------------------------

    def last_sequences(self) -> range:
        """The sequence numbers of the commands the calling thread queued on this device with
        its last call (one for ``pulse`` and the other single commands; all of a ``send`` block
        or a ``play``). Raises BadArgumentError before the thread queued any."""
        first = ctypes.c_uint64()
        count = ctypes.c_int32()
        self.kit._call("GetLastSequence", self.id, ctypes.byref(first), ctypes.byref(count))
        return range(first.value, first.value + count.value)

    def enable_timeline(self, capacity: int = 65536) -> None:
        """Keeps an event for every step of every command from now on, in a ring of
        ``capacity`` events that ``timeline``, ``read_timeline`` or ``on_event`` drain. A full
        ring never slows the device: newer events are lost and counted (``timeline_lost``)."""
        self._command_check("SetTimeline")
        self.kit._call("SetTimeline", self.id, capacity)

    def disable_timeline(self) -> None:
        """Stops keeping events and discards those not read yet."""
        self._command_check("SetTimeline")
        self.kit._call("SetTimeline", self.id, 0)

    def timeline_lost(self) -> int:
        """Events the ring had no room for since the timeline was turned on."""
        self._command_check("GetTimelineLost")
        lost = ctypes.c_uint64()
        self.kit._call("GetTimelineLost", self.id, ctypes.byref(lost))
        return lost.value

    def read_timeline(self, max_events: int = _TIMELINE_CHUNK,
                      timeout: float = 0.0) -> list[TimelineEvent]:
        """The oldest events not read yet, at most ``max_events``; waits up to ``timeout``
        seconds for one when there is none (the wait holds no lock of the package)."""
        self._command_check("ReadTimeline")
        records = (_native.TimelineEventStruct * max_events)()
        got = self.kit._call("ReadTimeline", self.id, records, max_events, _ms(timeout),
                             pending_first=False)
        return [_event(records[i]) for i in range(got)]

    def timeline(self, timeout: float | None = None) -> Iterator[TimelineEvent]:
        """The device's events as they come, oldest first, for a ``for`` loop: turns the
        timeline on unless ``enable_timeline`` did. The loop ends once ``timeout`` seconds pass
        without an event (None: once the device is closed or stopped)::

            dev.enable_timeline()
            dev.pulse(3, 100)
            pulse = dev.last_sequences()[0]
            for event in dev.timeline(timeout=1.0):
                if event.sequence == pulse and event.kind == "written":
                    markers.write(f"{event.realtime_ns} stimulus\\n")

        Read the timeline one way at a time: this iterator and ``on_event`` share the ring."""
        records = (_native.TimelineEventStruct * _TIMELINE_CHUNK)()
        quiet_ms = 0
        while not self.closed and (timeout is None or quiet_ms < _ms(timeout)):
            step = _TIMELINE_STEP_MS if timeout is None else min(_TIMELINE_STEP_MS,
                                                                 _ms(timeout) - quiet_ms)
            try:
                got = self.kit._call("ReadTimeline", self.id, records, _TIMELINE_CHUNK,
                                     max(1, step), pending_first=False)
            except KitError:
                if self.closed or self.kit._stop_reason(self.id) != 0:
                    return
                raise
            quiet_ms = 0 if got else quiet_ms + step
            for i in range(got):
                yield _event(records[i])

    def on_event(self, callback: Callable[[TimelineEvent], Any] | None) -> None:
        """Calls ``callback(event)`` for each timeline event, in order, from a thread of the
        package's own that drains the ring (turn the timeline on with ``enable_timeline``);
        None stops it. The thread ends when the device is closed."""
        self._stop_event_thread()
        if callback is None:
            return
        self._command_check("ReadTimeline")
        self._event_stop = threading.Event()
        self._event_thread = threading.Thread(target=self._drain_events,
                                              args=(callback, self._event_stop),
                                              name=f"tactorkit-timeline-{self.id}", daemon=True)
        self._event_thread.start()

    def _drain_events(self, callback: Callable[[TimelineEvent], Any],
                      stop: threading.Event) -> None:
        records = (_native.TimelineEventStruct * _TIMELINE_CHUNK)()
        function = self.kit.native.require("ReadTimeline")
        while not stop.is_set() and not self.closed:
            got = function(self.id, records, _TIMELINE_CHUNK, _TIMELINE_STEP_MS)
            if got < 0:  # the device is gone (or waits for its port): look again shortly
                stop.wait(_TIMELINE_STEP_MS / 1000)
                continue
            for i in range(got):
                try:
                    callback(_event(records[i]))
                except Exception as exception:  # noqa: BLE001 - reported as other callbacks
                    self.kit._callback_failed(exception, callback)

    def _stop_event_thread(self) -> None:
        thread = self._event_thread
        self._event_stop.set()
        self._event_thread = None
        if thread is not None and thread is not threading.current_thread():
            thread.join()

    def latest_wins(self, enable: bool = True) -> None:
        """With ``enable``, a single command (``pulse``, ``gain``, ``freq``, ...) replaces the
        queued, not yet written command of the same kind for the same tactor, so a client that
        sends each tactor's state many times a second never builds a backlog; the replaced
        ones are counted (``actions_replaced``) and end with a "replaced" timeline event.
        Blocks (``send``, ``play``) are never thinned. Off by default."""
        self._command_check("SetLatestWins")
        self.kit._call("SetLatestWins", self.id, 1 if enable else 0)

    def record(self, path: str | os.PathLike[str]) -> Recording:
        """Records the device's traffic into the file ``path`` (replaced if it exists) as JSON
        lines: every packet out and in with both clocks, decoded, and the state changes (see
        the kit's recording documentation). Returns the :class:`Recording`; stop it with its
        ``stop()``, ``stop_recording()``, or by leaving its ``with`` block. The recording
        follows the device ID across a reconnect and outlives ``close()``."""
        self._command_check("StartRecording")
        self.kit._call("StartRecording", self.id, os.fsencode(path))
        return Recording(self, os.fspath(path))

    def stop_recording(self) -> None:
        """Ends the device's recording: writes what is still queued and closes the file.
        Raises BadArgumentError when none is running."""
        self.kit._call("StopRecording", self.id)

    def recording_dropped(self) -> int:
        """Events the current (or last) recording dropped because its queue was full."""
        dropped = ctypes.c_uint64()
        self.kit._call("GetRecordingDropped", self.id, ctypes.byref(dropped))
        return dropped.value

    def reset_stats(self) -> None:
        """Starts the counters and latencies afresh."""
        self._command("ResetDeviceStats")


class Recording:
    """A running recording of a device's traffic (``Device.record``); a context manager that
    stops it on leaving."""

    def __init__(self, device: Device, path: str) -> None:
        self.device = device
        self.path = path
        self._stopped = False

    def stop(self) -> None:
        """Ends the recording; a second call does nothing."""
        if not self._stopped:
            self._stopped = True
            self.device.stop_recording()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *_: object) -> None:
        self.stop()
