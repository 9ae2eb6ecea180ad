"""Named numbers of the kit: Hapset action types and ramp kinds, the controller's refusal reasons,
the kinds of reply and the kinds of command ``Device.send`` takes.

Each is an ``IntEnum``, so a member compares equal to its number and a plain number is still
accepted wherever one of them is.
"""

from __future__ import annotations

from enum import IntEnum


def _named(enum: type[IntEnum], value: int) -> int:
    """``value`` as a member of ``enum`` when it names one, else the plain number."""
    try:
        return enum(value)
    except ValueError:
        return value


class ActionType(IntEnum):
    """What a Hapset action does (the document's ``actionType``)."""

    PULSE = 0
    GAIN = 1
    FREQUENCY = 2
    RAMP = 3


class RampKind(IntEnum):
    """What a Hapset ramp action ramps (its first data value; the wire's command code)."""

    FREQUENCY = 0x12
    GAIN = 0x20


class RefusalReason(IntEnum):
    """Why the controller refused a packet (the second payload byte of a refusal)."""

    NO_ETX = 1
    BAD_CHECKSUM = 2
    INSUFFICIENT_DATA = 3
    INVALID_COMMAND = 4
    INVALID_DATA = 5
    DATA_TOO_LONG = 6
    INVALID_SEQUENCE = 7
    BUS_ERROR = 8
    BUS_MASTER_TIMEOUT = 9
    FAULT = 10
    SEQUENCE_BUSY = 11
    TIMEOUT = 12
    RAMP_LIST_FULL = 13
    ACTION_LIST_FULL = 14
    NOT_IMPLEMENTED = 15
    MASTER_PACKET_FULL = 16
    TOO_MANY_BYTES = 17
    TOO_FEW_BYTES = 18
    TOO_MUCH = 19
    SELF_TEST_RUNNING = 20


class ReplyKind(IntEnum):
    """What a decoded reply is (``Reply.kind``), as the kit's own reply decoder classes them."""

    OTHER = 0
    ACKNOWLEDGE = 1
    FIRMWARE = 2
    SEGMENTS = 3
    BATTERY = 4
    SELF_TEST = 5
    REFUSAL = 6
    BELT_CHANGE = 7
    CONTROLLER_ERROR = 8


class CommandKind(IntEnum):
    """The commands ``Device.send`` queues (the kit's ``DrovoQueuedKind``)."""

    PULSE = 1
    GAIN = 2
    FREQ = 3
    SIGNAL_SOURCE = 4
    RAMP_GAIN = 5
    RAMP_FREQ = 6
    WAIT = 7
