"""Milliseconds as the wire carries them, and commands packed for the kit's ``QueueCommands``.

Every duration and delay the package takes is in milliseconds. The controller counts a pulse's
length in 10 ms steps, a ramp's length in 100 ms steps and a delay in units of the kit's time
factor (10 ms unless ``Kit.set_time_factor`` changed it); a value between two steps is refused
with BadArgumentError rather than rounded, so a stimulus is never silently shorter than asked.
"""

from __future__ import annotations

from array import array
from typing import Any, Iterable, NamedTuple, Sequence

from . import _native
from .enums import CommandKind, _named
from .errors import BadArgumentError

PULSE_STEP_MS = 10
RAMP_STEP_MS = 100
LENGTHS_MS = (10, 2500)  # what a pulse's or ramp's length may be
_FIELDS = len(_native.COMMAND_FIELDS)
RECORD_BYTES = 4 * _FIELDS


def _whole(call: str, name: str, value: Any) -> None:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{call}: {name} must be an int, not {type(value).__name__}")


def check_steps(call: str, name: str, ms: int, step: int,
                within: tuple[int, int] | None = None) -> None:
    """Raises BadArgumentError when ``ms`` falls between two steps of ``step`` milliseconds.
    A length outside ``within`` is left to the kit, which names its range."""
    if within is not None and not within[0] <= ms <= within[1]:
        return
    if ms % step:
        below = ms - ms % step
        raise BadArgumentError(0, f"the controller takes {name} in {step} ms steps; "
                                  f"{ms} ms lies between {below} and {below + step}",
                               call=call, argument=f"{name}={ms} ({step} ms steps)")


def delay_units(call: str, delay_ms: int, factor: int) -> int:
    """``delay_ms`` in units of the time factor; raises BadArgumentError between two units."""
    _whole(call, "delay_ms", delay_ms)
    if delay_ms == 0:
        return 0
    if factor <= 0:
        raise BadArgumentError(0, "the time factor is 0, so every delay is 0", call=call,
                               argument=f"delay_ms={delay_ms}")
    check_steps(call, "delay_ms", delay_ms, factor)
    return delay_ms // factor


class DeviceCommand(NamedTuple):
    """One command for ``Device.send``; make it with the class methods, such as
    ``DeviceCommand.pulse(1, ms=100, delay_ms=50)``. ``value`` is the gain, frequency, signal
    source or a ramp's start; ``ms`` a pulse's, wait's or ramp's length."""

    kind: CommandKind
    tactor: int = 0
    value: int = 0
    end: int = 0
    ms: int = 0
    option: int = 0
    delay_ms: int = 0

    @classmethod
    def pulse(cls, tactor: int, ms: int, delay_ms: int = 0) -> DeviceCommand:
        """Vibrates ``tactor`` (1-64; 0 pauses instead) for ``ms`` (10-2500, 10 ms steps)."""
        return cls(CommandKind.PULSE, tactor, ms=ms, delay_ms=delay_ms)

    @classmethod
    def gain(cls, tactor: int, gain: int, delay_ms: int = 0) -> DeviceCommand:
        """Sets the gain (1-255) of ``tactor`` (0 = all)."""
        return cls(CommandKind.GAIN, tactor, gain, delay_ms=delay_ms)

    @classmethod
    def freq(cls, tactor: int, hz: int, delay_ms: int = 0) -> DeviceCommand:
        """Sets the frequency (300-3500 Hz) of ``tactor`` (0 = all)."""
        return cls(CommandKind.FREQ, tactor, hz, delay_ms=delay_ms)

    @classmethod
    def signal_source(cls, tactor: int, source: int, delay_ms: int = 0) -> DeviceCommand:
        """Sets the signal source (1-7) of ``tactor``."""
        return cls(CommandKind.SIGNAL_SOURCE, tactor, source, delay_ms=delay_ms)

    @classmethod
    def ramp_gain(cls, tactor: int, start: int, end: int, ms: int, option: int = 0,
                  delay_ms: int = 0) -> DeviceCommand:
        """Ramps the gain from ``start`` to ``end`` over ``ms`` (10-2500, 100 ms steps)."""
        return cls(CommandKind.RAMP_GAIN, tactor, start, end, ms, option, delay_ms)

    @classmethod
    def ramp_freq(cls, tactor: int, start: int, end: int, ms: int, option: int = 0,
                  delay_ms: int = 0) -> DeviceCommand:
        """Ramps the frequency from ``start`` to ``end`` Hz over ``ms`` (100 ms steps)."""
        return cls(CommandKind.RAMP_FREQ, tactor, start, end, ms, option, delay_ms)

    @classmethod
    def wait(cls, ms: int, delay_ms: int = 0) -> DeviceCommand:
        """Makes the controller wait ``ms`` (10-2500) before its next command."""
        return cls(CommandKind.WAIT, ms=ms, delay_ms=delay_ms)

    def record(self, call: str, factor: int) -> tuple[int, ...]:
        """The command's DrovoCommand fields; raises for a length or delay between steps."""
        kind = CommandKind(self.kind)
        for name, value in zip(self._fields[1:], self[1:]):
            _whole(call, name, value)
        if kind == CommandKind.PULSE and self.tactor != 0:
            check_steps(call, "ms", self.ms, PULSE_STEP_MS, LENGTHS_MS)
        if kind in (CommandKind.RAMP_GAIN, CommandKind.RAMP_FREQ):
            check_steps(call, "ms", self.ms, RAMP_STEP_MS, LENGTHS_MS)
        value = self.ms if kind in (CommandKind.PULSE, CommandKind.WAIT) else self.value
        return (int(kind), self.tactor, value, self.end, self.ms, self.option,
                delay_units(call, self.delay_ms, factor))


def pack(commands: Iterable[DeviceCommand], call: str, factor: int) -> array:
    """The commands as consecutive DrovoCommand records."""
    records = array("i")
    for command in commands:
        records.extend(command.record(call, factor))
    return records


def _column(call: str, name: str, values: Any, count: int | None) -> array:
    """``values`` (a number, a sequence or a NumPy array of whole numbers) as ``count`` 32-bit
    integers; a single number stands for every command."""
    if isinstance(values, int) and not isinstance(values, bool):
        return array("i", [values]) * (count or 1)
    kind = getattr(getattr(values, "dtype", None), "kind", None)
    if kind is not None:  # a NumPy array: its bytes, without a Python object per value
        if kind not in "iu" or values.ndim != 1:
            raise TypeError(f"{call}: {name} must be one row of whole numbers, not "
                            f"{values.ndim}-dimensional {values.dtype}")
        if values.size and (values.min() < -2**31 or values.max() >= 2**31):
            raise OverflowError(f"{call}: a value of {name} does not fit 32 bits")
        column = array("i", values.astype("=i4", copy=False).tobytes())
    else:
        try:
            column = array("i", values)
        except TypeError as error:
            raise TypeError(f"{call}: {name} must hold whole numbers ({error})") from None
    if count is not None and len(column) != count:
        raise ValueError(f"{call}: {name} has {len(column)} values, the tactors {count}")
    return column


def pack_pulses(call: str, tactors: Any, ms: Any, delays_ms: Any, factor: int) -> array:
    """Pulses given by columns (each a number for all, a sequence or a NumPy array) as
    DrovoCommand records."""
    count = None
    for values in (tactors, ms, delays_ms):
        if not isinstance(values, int) and count is None:
            count = len(values)
    tactor_column = _column(call, "tactors", tactors, count)
    count = len(tactor_column)
    ms_column = _column(call, "ms", ms, count)
    delay_column = _column(call, "delays_ms", delays_ms, count)
    if any(length % PULSE_STEP_MS for length in ms_column):
        for tactor, length in zip(tactor_column, ms_column):
            if tactor != 0:  # tactor 0 pauses, and a pause is carried to the millisecond
                check_steps(call, "ms", length, PULSE_STEP_MS, LENGTHS_MS)
    if any(delay_column):
        delay_column = array("i", (delay_units(call, delay, factor) for delay in delay_column))
    records = array("i", bytes(RECORD_BYTES * count))
    records[0::_FIELDS] = array("i", [int(CommandKind.PULSE)]) * count
    records[1::_FIELDS] = tactor_column
    records[2::_FIELDS] = ms_column
    records[6::_FIELDS] = delay_column
    return records


def describe(records: Sequence[int], index: int) -> str:
    """Command ``index`` of packed records in words, for an error."""
    fields = records[index * _FIELDS:(index + 1) * _FIELDS]
    kind = _named(CommandKind, fields[0])
    named = ", ".join(f"{name}={value}" for name, value in
                      zip(_native.COMMAND_FIELDS[1:], fields[1:]) if value)
    return f"command {index} ({getattr(kind, 'name', kind)}: {named})"
