"""Controller replies decoded into Python objects.

A reply on the wire is 0x02, type, payload length L, L payload bytes, checksum (XOR of the bytes
before it, then XOR 0xEA). ``decode_reply`` turns one into the matching class below; every class
keeps the packet's bytes in ``raw`` and whether its checksum held in ``checksum_ok``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import ClassVar

from .enums import RefusalReason, ReplyKind, _named

REFUSAL = 0xC4
DATA = 0xC8
ACKNOWLEDGEMENT = 0xC9
BELT_CHANGE = 0xCC
CONTROLLER_ERROR = 0xEE

READ_FIRMWARE = 0x42
READ_SEGMENTS = 0x45
READ_BATTERY = 0x3A
SELF_TEST = 0x30

BELT_DISCONNECTED = 0x70
BELT_CONNECTED = 0x71

# The refusal reason whose payload carries a fault list.
FAULT_REFUSAL = 10

# What each refusal reason (RefusalReason) means, as the controller defines them.
REFUSAL_REASONS = {
    1: "the ETX value was not found in the expected place",
    2: "the checksum value was invalid",
    3: "insufficient data in packet",
    4: "an invalid command was used",
    5: "invalid data was given with a valid command",
    6: "data length exceeds max payload",
    7: "invalid sequence data",
    8: "bus error: sending to node failed after three attempts",
    9: "bus master timed out waiting for all bytes of the command",
    10: "node has a fault, cannot complete request",
    11: "sequence busy",
    12: "time-out",
    13: "ramp list full",
    14: "action list full",
    15: "not implemented",
    16: "master packet full or busy",
    17: "action list has too many bytes",
    18: "action list has too few bytes",
    19: "too much",
    20: "received a command while the self test is running",
}

# Bits of a fault code and what each says.
FAULT_BITS = (
    (0x01, "current too low: no tactor connected or broken tactor"),
    (0x02, "current too high: wrong tactor type or short circuit"),
    (0x04, "over-voltage: the supply voltage exceeded the safe limit"),
    (0x08, "over-current on the tactor-driver supply"),
    (0x10, "over-current on the bus master's belt/node supply"),
    (0x20, "over-current on the bus master's combined supply"),
    (0x40, "sum of frequencies on active C-type tactors exceeded"),
    (0x80, "time-out: the node does not respond"),
)


def checksum(data: bytes) -> int:
    """The wire checksum of ``data``: XOR of the bytes, then XOR 0xEA."""
    value = 0
    for byte in data:
        value ^= byte
    return value ^ 0xEA


@dataclass(frozen=True)
class Reply:
    """A packet from the controller that no more specific class describes."""

    raw: bytes
    checksum_ok: bool = True

    kind: ClassVar[ReplyKind] = ReplyKind.OTHER

    @property
    def type(self) -> int:
        """The reply type byte (0xC4, 0xC8, ...), or -1 for a packet shorter than two bytes."""
        return self.raw[1] if len(self.raw) > 1 else -1

    @property
    def payload(self) -> bytes:
        """The bytes between the length byte and the checksum."""
        return self.raw[3:-1] if len(self.raw) > 4 else b""

    def __str__(self) -> str:
        return f"reply of type 0x{self.type:02X}: {self.raw.hex(' ')}"


@dataclass(frozen=True)
class Acknowledgement(Reply):
    """The controller took a packet; ``command`` is the first command code it carried."""

    kind: ClassVar[ReplyKind] = ReplyKind.ACKNOWLEDGE

    command: int = 0

    def __str__(self) -> str:
        return f"acknowledgement of command 0x{self.command:02X}"


@dataclass(frozen=True)
class DataReply(Reply):
    """An answer with data to ``command`` that the package does not interpret further."""

    command: int = 0
    values: bytes = b""

    def __str__(self) -> str:
        return f"answer to command 0x{self.command:02X}: {self.values.hex(' ')}"


def _decimal(byte: int) -> int:
    """The number a version byte stands for: the controller writes each decimal digit of its
    version in one half of the byte (0x22 is 22), so its hexadecimal digits read as decimal."""
    text = f"{byte:X}"
    return int(text) if text.isdigit() else byte


@dataclass(frozen=True, order=True)
class Firmware:
    """A controller's firmware version as the controller means it: "22.05" has ``major`` 22
    and ``minor`` 5. ``raw`` is the major byte as sent (0x22, 34), the value the kit's per-firmware
    tables use, and ``raw_minor`` the minor byte. Versions compare by (major, minor)."""

    major: int
    minor: int
    raw: int = field(compare=False)
    raw_minor: int = field(compare=False)

    @classmethod
    def from_bytes(cls, major: int, minor: int) -> Firmware:
        """The version of the major and minor bytes as the controller sends them."""
        return cls(_decimal(major), _decimal(minor), major, minor)

    @property
    def version(self) -> str:
        """The version as the kit prints it, such as "22.05"."""
        return f"{self.raw:X}.{self.raw_minor:02X}"

    def __str__(self) -> str:
        return f"firmware version {self.version}"


@dataclass(frozen=True)
class FirmwareVersion(Reply):
    """The controller's answer with its firmware version. ``major`` and ``minor`` are the bytes
    as sent (0x22 and 0x05 for "22.05"); ``firmware`` is the version as the controller means it
    (what ``Device.firmware`` answers)."""

    kind: ClassVar[ReplyKind] = ReplyKind.FIRMWARE

    major: int = 0
    minor: int = 0

    @property
    def firmware(self) -> Firmware:
        """The version as the controller means it."""
        return Firmware.from_bytes(self.major, self.minor)

    @property
    def version(self) -> str:
        """The version as the kit prints it, such as "3.00"."""
        return f"{self.major:X}.{self.minor:02X}"

    def __str__(self) -> str:
        return f"firmware version {self.version}"


@dataclass(frozen=True)
class SegmentList(Reply):
    """The controller's segments as (first tactor, last tactor) pairs."""

    kind: ClassVar[ReplyKind] = ReplyKind.SEGMENTS

    segments: tuple[tuple[int, int], ...] = ()

    def __str__(self) -> str:
        return "segments " + ", ".join(f"{first}-{last}" for first, last in self.segments)


@dataclass(frozen=True)
class BatteryLevel(Reply):
    """The battery report; ``level`` is its first value."""

    kind: ClassVar[ReplyKind] = ReplyKind.BATTERY

    level: int = 0
    values: bytes = b""

    def __str__(self) -> str:
        return f"battery level {self.level}"


@dataclass(frozen=True)
class SelfTestResult(Reply):
    """The self-test report; ``values`` are the bytes after the command code."""

    kind: ClassVar[ReplyKind] = ReplyKind.SELF_TEST

    values: bytes = b""

    def __str__(self) -> str:
        return f"self test: {self.values.hex(' ')}"


@dataclass(frozen=True)
class Fault:
    """One entry of a fault list: where, and which problems its code reports."""

    location: int
    bus_address: int
    code: int
    problems: tuple[str, ...] = ()

    def __str__(self) -> str:
        return (f"fault at tactor {self.location} (bus address {self.bus_address}): "
                + (", ".join(self.problems) or f"code 0x{self.code:02X}"))


@dataclass(frozen=True)
class Refusal(Reply):
    """The controller refused a packet; ``reason`` is a RefusalReason (a plain number for a
    reason the package does not know). ``faults`` is filled for reason 10 (a node fault);
    ``corrupt`` is True when that fault list's length did not add up."""

    kind: ClassVar[ReplyKind] = ReplyKind.REFUSAL

    command: int = 0
    reason: int = 0
    reason_text: str = ""
    faults: tuple[Fault, ...] = ()
    corrupt: bool = False

    def __str__(self) -> str:
        text = f"refusal of command 0x{self.command:02X}: {self.reason_text} (reason {self.reason})"
        if self.corrupt:
            return text + "; its fault list is corrupt"
        return "; ".join([text, *(str(fault) for fault in self.faults)])


@dataclass(frozen=True)
class BeltChange(Reply):
    """A belt was connected (``connected`` True) or disconnected (False); None for any other
    reason byte."""

    kind: ClassVar[ReplyKind] = ReplyKind.BELT_CHANGE

    reason: int = 0
    connected: bool | None = None

    def __str__(self) -> str:
        state = {True: "connected", False: "disconnected"}.get(self.connected, "changed")
        return f"belt {state} (reason 0x{self.reason:02X})"


@dataclass(frozen=True)
class ControllerError(Reply):
    """The controller's own error report (0xEE); the kit closes or probes the device after it."""

    kind: ClassVar[ReplyKind] = ReplyKind.CONTROLLER_ERROR

    def __str__(self) -> str:
        return "controller error (0xEE)"


@dataclass(frozen=True)
class DeviceStopped(Reply):
    """The device stopped on its own: its controller failed or stopped answering. No reply
    follows; the device is closed."""

    def __str__(self) -> str:
        return "device stopped: its controller failed or stopped answering"


@dataclass(frozen=True)
class DeviceState:
    """A change of a device's state, told to ``on_state`` (and yielded by the asyncio
    ``events()``) as it happens: ``state`` is "connected", "gone" (the port went away; with
    ``Device.auto_reconnect`` on, the device waits for it under its ID), "back" (the port
    returned and the device runs again, same ID) or "stopped" (for good); ``reason`` is the
    kit's stop reason for "gone" and "stopped" (3 port gone, 5 closed, ...), 0 otherwise."""

    state: str
    reason: int = 0

    def __str__(self) -> str:
        return f"device {self.state}" + (f" (reason {self.reason})" if self.reason else "")


def _faults(payload: bytes) -> tuple[tuple[Fault, ...], bool]:
    count = payload[2] if len(payload) > 2 else 0
    if len(payload) != (count + 1) * 3:
        return (), True
    faults = []
    for at in range(3, len(payload), 3):
        location, address, code = payload[at:at + 3]
        problems = tuple(text for bit, text in FAULT_BITS if code & bit)
        faults.append(Fault(location, address, code, problems))
    return tuple(faults), False


def _data_reply(raw: bytes, ok: bool, payload: bytes) -> Reply:
    command = payload[0] if payload else 0
    values = payload[1:]
    if command == READ_FIRMWARE and len(payload) == 3:
        return FirmwareVersion(raw, ok, major=payload[2], minor=payload[1])
    if command == READ_SEGMENTS and len(payload) >= 2:
        segments, first = [], 1
        for last in values:
            segments.append((first, last))
            first = last + 1
        return SegmentList(raw, ok, segments=tuple(segments))
    if command == READ_BATTERY:
        return BatteryLevel(raw, ok, level=values[0] if values else 0, values=values)
    if command == SELF_TEST:
        return SelfTestResult(raw, ok, values=values)
    return DataReply(raw, ok, command=command, values=values)


def decode_reply(packet: bytes) -> Reply:
    """Decodes one whole controller packet (as the kit's response callback receives it)."""
    raw = bytes(packet)
    ok = len(raw) >= 4 and checksum(raw[:-1]) == raw[-1]
    kind = raw[1] if len(raw) > 1 else -1
    payload = raw[3:3 + raw[2]] if len(raw) > 2 else b""
    if kind == ACKNOWLEDGEMENT:
        return Acknowledgement(raw, ok, command=payload[0] if payload else 0)
    if kind == DATA:
        return _data_reply(raw, ok, payload)
    if kind == REFUSAL:
        reason = payload[1] if len(payload) > 1 else 0
        faults, corrupt = _faults(payload) if reason == FAULT_REFUSAL else ((), False)
        return Refusal(raw, ok, command=payload[0] if payload else 0,
                       reason=_named(RefusalReason, reason),
                       reason_text=REFUSAL_REASONS.get(reason, "unknown error"),
                       faults=faults, corrupt=corrupt)
    if kind == BELT_CHANGE:
        reason = payload[0] if payload else 0
        connected = {BELT_DISCONNECTED: False, BELT_CONNECTED: True}.get(reason)
        return BeltChange(raw, ok, reason=reason, connected=connected)
    if kind == CONTROLLER_ERROR:
        return ControllerError(raw, ok)
    return Reply(raw, ok)
