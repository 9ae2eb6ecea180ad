"""The package's reply tables and decoder held equal to the kit's wire module: the constants of
its header and what its DecodeReply export makes of the same packets."""

import ctypes
import re
from ctypes import Structure, c_int32, c_uint8

import pytest

from conftest import SOURCE
import tactorkit as tk
from tactorkit import _native, replies

HEADER = SOURCE / "common" / "include" / "DrovoWire.h"


def header_constants():
    text = HEADER.read_text(encoding="utf-8")
    pattern = r"^(?:#define |\s+)(DROVO_\w+)(?: = | )(0x[0-9A-Fa-f]+|\d+),?(?:\s*/\*.*\*/)?$"
    return {name: int(value, 0) for name, value in re.findall(pattern, text, re.MULTILINE)}


WIRE = header_constants()


class Fault(Structure):
    _fields_ = [("location", c_int32), ("busAddress", c_int32), ("code", c_int32)]


class Decoded(Structure):
    _fields_ = [(name, c_int32) for name in (
        "type", "kind", "checksumOk", "command", "payloadLength", "reason", "value",
        "firmwareMajor", "firmwareMinor", "segmentCount")] + [
        ("segmentLast", c_uint8 * WIRE["DROVO_REPLY_MAX_SEGMENTS"]),
        ("faultListCorrupt", c_int32), ("faultCount", c_int32),
        ("faults", Fault * WIRE["DROVO_REPLY_MAX_FAULTS"])]


@pytest.fixture(scope="module")
def decode():
    common = ctypes.CDLL(_native.load().paths["drovo_common"])
    common.DecodeReply.restype = c_int32
    common.DecodeReply.argtypes = [ctypes.c_char_p, c_int32, ctypes.POINTER(Decoded)]

    def run(packet: bytes) -> Decoded:
        decoded = Decoded()
        assert common.DecodeReply(packet, len(packet), ctypes.byref(decoded)) == 0
        return decoded
    return run


def test_the_constants_are_the_modules():
    pairs = {
        "REFUSAL": "DROVO_REPLY_REFUSAL", "DATA": "DROVO_REPLY_DATA",
        "ACKNOWLEDGEMENT": "DROVO_REPLY_ACKNOWLEDGE", "BELT_CHANGE": "DROVO_REPLY_BELT_CHANGE",
        "CONTROLLER_ERROR": "DROVO_REPLY_CONTROLLER_ERROR",
        "READ_FIRMWARE": "DROVO_COMMAND_FIRMWARE_VERSION",
        "READ_SEGMENTS": "DROVO_COMMAND_SEGMENT_LIST", "READ_BATTERY": "DROVO_COMMAND_BATTERY_LEVEL",
        "SELF_TEST": "DROVO_COMMAND_SELF_TEST", "BELT_DISCONNECTED": "DROVO_BELT_DISCONNECTED",
        "BELT_CONNECTED": "DROVO_BELT_CONNECTED", "FAULT_REFUSAL": "DROVO_REFUSAL_FAULT",
    }
    assert {name: getattr(replies, name) for name in pairs} == {
        name: WIRE[wire] for name, wire in pairs.items()}
    assert sorted(replies.REFUSAL_REASONS) == list(range(1, WIRE["DROVO_REFUSAL_LAST"] + 1))
    fault_bits = [value for name, value in WIRE.items() if name.startswith("DROVO_FAULT_")]
    assert [bit for bit, _ in replies.FAULT_BITS] == fault_bits
    assert replies.checksum(b"") == WIRE["DROVO_WIRE_CHECKSUM_SEED"]


def wire_table(prefix: str) -> dict[str, int]:
    return {name[len(prefix):]: value for name, value in WIRE.items()
            if name.startswith(prefix) and not name.endswith("_LAST")}


def test_the_named_numbers_are_the_modules():
    assert {m.name: m.value for m in tk.RefusalReason} == wire_table("DROVO_REFUSAL_")
    assert {m.name: m.value for m in tk.ReplyKind} == wire_table("DROVO_REPLY_KIND_")
    assert {m.name: m.value for m in tk.RampKind} == {
        "GAIN": WIRE["DROVO_COMMAND_SET_GAIN"], "FREQUENCY": WIRE["DROVO_COMMAND_SET_FREQUENCY"]}
    vibrolink = (SOURCE / "vibrolink" / "include" / "Vibrolink.h").read_text(encoding="utf-8")
    queued = dict(re.findall(r"DROVO_QUEUED_(\w+) = (\d+)", vibrolink))
    assert {m.name: m.value for m in tk.CommandKind} == {k: int(v) for k, v in queued.items()}


@pytest.mark.parametrize("major, minor, version, as_meant", [
    (0x22, 0x05, "22.05", (22, 5)),
    (0x03, 0x00, "3.00", (3, 0)),
    (0x30, 0x01, "30.01", (30, 1)),
    (0x1A, 0x0F, "1A.0F", (0x1A, 0x0F)),  # not decimal digits: the bytes stand as they are
])
def test_firmware_is_the_version_the_controller_means(major, minor, version, as_meant):
    reply = replies.decode_reply(frame(0xC8, [0x42, minor, major]))
    firmware = reply.firmware
    assert (firmware.major, firmware.minor) == as_meant
    assert (firmware.raw, firmware.raw_minor) == (major, minor)
    assert (reply.major, reply.minor) == (major, minor)  # the reply keeps the bytes
    assert firmware.version == reply.version == version
    assert str(firmware) == f"firmware version {version}"


def test_replies_and_hapset_actions_carry_named_kinds():
    refusal = replies.decode_reply(frame(0xC4, [0x11, 14]))
    assert refusal.reason is tk.RefusalReason.ACTION_LIST_FULL and refusal.reason == 14
    assert refusal.kind is tk.ReplyKind.REFUSAL
    assert replies.decode_reply(frame(0xC4, [0x11, 99])).reason == 99
    assert replies.decode_reply(frame(0xAB, [0x11])).kind is tk.ReplyKind.OTHER
    ramp = tk.HapsetAction(0, 3, [18, 300, 900, 500, 0], [1])
    assert (ramp.type, ramp.ramp_kind) == (tk.ActionType.RAMP, tk.RampKind.FREQUENCY)
    assert tk.HapsetAction(0, 7, [1], [1]).type == 7
    assert tk.HapsetAction(0, tk.ActionType.PULSE, [100], [1]).ramp_kind is None


def frame(kind: int, payload: list[int], good: bool = True) -> bytes:
    body = bytes([WIRE["DROVO_WIRE_START_BYTE"], kind, len(payload), *payload])
    return body + bytes([replies.checksum(body) ^ (0 if good else 1)])


KINDS = {
    "DROVO_REPLY_KIND_ACKNOWLEDGE": replies.Acknowledgement,
    "DROVO_REPLY_KIND_FIRMWARE": replies.FirmwareVersion,
    "DROVO_REPLY_KIND_SEGMENTS": replies.SegmentList,
    "DROVO_REPLY_KIND_BATTERY": replies.BatteryLevel,
    "DROVO_REPLY_KIND_SELF_TEST": replies.SelfTestResult,
    "DROVO_REPLY_KIND_REFUSAL": replies.Refusal,
    "DROVO_REPLY_KIND_BELT_CHANGE": replies.BeltChange,
    "DROVO_REPLY_KIND_CONTROLLER_ERROR": replies.ControllerError,
}

PACKETS = {
    "acknowledgement": frame(0xC9, [0x11, 0]),
    "firmware": frame(0xC8, [0x42, 0x05, 0x22]),
    "segments": frame(0xC8, [0x45, 4, 8, 16]),
    "battery": frame(0xC8, [0x3A, 80]),
    "self test": frame(0xC8, [0x30, 0]),
    "other answer": frame(0xC8, [0x53, 1, 2]),
    "refusal": frame(0xC4, [0x11, 14]),
    "unknown reason": frame(0xC4, [0x11, 99]),
    "fault list": frame(0xC4, [0x11, 10, 2, 1, 2, 0x05, 3, 4, 0x80]),
    "corrupt fault list": frame(0xC4, [0x11, 10, 2, 1, 2, 3]),
    "belt connected": frame(0xCC, [0x71]),
    "belt disconnected": frame(0xCC, [0x70]),
    "controller error": frame(0xEE, [0, 0]),
    "bad checksum": frame(0xC4, [0x11, 5], good=False),
    "unknown type": frame(0xAB, [0x11]),
}


@pytest.mark.parametrize("packet", PACKETS.values(), ids=PACKETS.keys())
def test_the_package_decodes_as_the_module_does(decode, packet):
    ours, theirs = replies.decode_reply(packet), decode(packet)
    expected = next((cls for name, cls in KINDS.items() if WIRE[name] == theirs.kind),
                    replies.DataReply if theirs.type == replies.DATA else replies.Reply)
    assert type(ours) is expected
    assert ours.checksum_ok == bool(theirs.checksumOk)
    assert ours.type == theirs.type
    if isinstance(ours, (replies.Acknowledgement, replies.DataReply, replies.Refusal)):
        assert ours.command == theirs.command
    if isinstance(ours, (replies.Refusal, replies.BeltChange)):
        assert ours.reason == theirs.reason
    if isinstance(ours, replies.Refusal):
        assert ours.corrupt == bool(theirs.faultListCorrupt)
        assert [(f.location, f.bus_address, f.code) for f in ours.faults] == [
            (f.location, f.busAddress, f.code) for f in theirs.faults[:theirs.faultCount]]
    if isinstance(ours, replies.FirmwareVersion):
        assert (ours.major, ours.minor) == (theirs.firmwareMajor, theirs.firmwareMinor)
    if isinstance(ours, replies.SegmentList):
        assert [last for _, last in ours.segments] == list(
            theirs.segmentLast[:theirs.segmentCount])
    if isinstance(ours, replies.BatteryLevel):
        assert ours.level == theirs.value
