"""The package's reply tables and decoder held equal to the kit's wire module: the constants of
its header and what its DecodeReply export makes of the same packets."""

import ctypes
import re
from ctypes import Structure, c_int32, c_uint8

import pytest

from conftest import SOURCE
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
