#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the worked examples of each input (controller replies as the simulated controller
and the reader's edge cases make them, the sample Hapsets, mailbox messages and pipe and UDP
traffic as the transports' tests use them), each in the input layout its target documents.
Run it after changing a target's input layout; the files it writes are kept in the tree.
Inputs that libFuzzer found live beside them, named found-*.
"""
import glob
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as out:
        out.write(bytes(data))


# ---- controller replies ------------------------------------------------------------------

def checksum(data):
    value = 0
    for byte in data:
        value ^= byte
    return value ^ 0xEA


def reply(kind, payload):
    payload = list(payload)
    while len(payload) < 2:
        payload.append(0)
    body = [0x02, kind, len(payload)] + payload
    return body + [checksum(body)]


ACK = reply(0xC9, [0x11, 0])


def reader_input(stream, schedule=()):
    """[schedule length][schedule][stream]; see reader_fuzzer.cpp."""
    schedule = list(schedule)
    return [len(schedule)] + schedule + list(stream)


def serial(count=0):
    return 0


def short_ok(count):
    return 1 | count << 3


def partial(count):
    return 2 | count << 3


PENDING, NOTHING, BAD_PARAMETER, INTERNAL, FAILED_PORT = 3, 4, 5, 6, 7
AWAITING = 0x80


def reader_seeds():
    faults = lambda entries: [0x11, 10, len(entries)] + [b for e in entries for b in e]
    seeds = {
        "ack": reader_input(ACK),
        "ten-byte-reply-in-two-reads": reader_input(reply(0xC8, [0x45, 4, 8, 12, 16, 20])),
        "junk-before-start": reader_input([0xAA, 0xBB] + ACK),
        "no-start-byte": reader_input([0x11, 0x22, 0x33, 0x44, 0x55, 0x66]),
        "length-77": reader_input([0x02, 0xC9, 77, 0, 0, 0] + [0] * 78),
        # Nothing to read while an answer is awaited, until the silence threshold passes.
        "silence-while-awaiting": reader_input([], [NOTHING | AWAITING] * 20 +
                                               [NOTHING | 15 << 3 | AWAITING] * 2),
        "pending-then-collected": reader_input(ACK, [PENDING, serial()]),
        "refusal-reason-20": reader_input(reply(0xC4, [0x11, 20])),
        "refusal-reason-16": reader_input(reply(0xC4, [0x11, 16])),
        "fault-list-0x05-then-timeout": reader_input(
            reply(0xC4, faults([(1, 2, 0x05), (3, 4, 0x80)]))),
        "fault-list-empty": reader_input(reply(0xC4, faults([]))),
        "fault-list-wrong-size": reader_input(reply(0xC4, [0x11, 10, 2, 1, 2, 3])),
        "firmware-2.05": reader_input(reply(0xC8, [0x42, 0x05, 0x02])),
        "segment-list-short": reader_input(reply(0xC8, [0x45, 0])[:3] + [1, 0x45] +
                                           [checksum([0x02, 0xC8, 1, 0x45])]),
        "belt-change-0x72": reader_input(reply(0xCC, [0x72])),
        "belt-disconnected": reader_input(reply(0xCC, [0x70])),
        "unknown-type-bad-checksum": reader_input(reply(0x33, [1, 2])[:-1] + [0]),
        "controller-error": reader_input(reply(0xEE, [0, 0])),
        "refusals-until-closing": reader_input(reply(0xC4, [0x11, 2]) * 4),
        "partial-reads": reader_input(ACK * 3, [partial(3), partial(2), serial(), partial(1)]),
        "failed-port": reader_input(ACK, [FAILED_PORT]),
        "errors-of-every-kind": reader_input(ACK * 2, [BAD_PARAMETER, INTERNAL, NOTHING,
                                                      PENDING | AWAITING, 7 | 3 << 3]),
        # Replies back to back, the first read bringing two bytes of junk only: the reader must
        # not lock onto the wrong phase and lose every later reply.
        "phase-after-partial-junk": reader_input([0xAA, 0xBB] + ACK * 10, [partial(2)]),
        "phase-chunk-inside-reply": reader_input([0x55] + ACK * 6 + reply(0xC8, [0x42, 5, 2]),
                                                 [short_ok(3)]),
        # A reply longer than 512 bytes of noise with start bytes in it.
        "noise-with-start-bytes": reader_input(([0x02, 0xC9, 0x4C] + [0x02] * 60) * 10),
    }
    for name, data in seeds.items():
        write("reader_fuzzer", name, data)


def reply_decoder_seeds():
    faults = lambda entries: [0x11, 10, len(entries)] + [b for e in entries for b in e]
    seeds = {
        "ack": ACK,
        "firmware-22.05": reply(0xC8, [0x42, 0x05, 0x22]),
        "segments": reply(0xC8, [0x45, 4, 8, 12]),
        "segments-longest": reply(0xC8, [0x45] + list(range(1, 255))),
        "battery": reply(0xC8, [0x3A, 80]),
        "self-test": reply(0xC8, [0x30, 0]),
        "refusal-reason-14": reply(0xC4, [0x11, 14]),
        "fault-list": reply(0xC4, faults([(1, 2, 0x05), (3, 4, 0x80)])),
        "fault-list-longest": reply(0xC4, faults([(i, 0, 0xFF) for i in range(84)])),
        "fault-list-wrong-size": reply(0xC4, [0x11, 10, 2, 1, 2, 3]),
        "belt-connected": reply(0xCC, [0x71]),
        "controller-error": reply(0xEE, [0, 0]),
        "unknown-type-bad-checksum": reply(0x33, [1, 2])[:-1] + [0],
        "cut-short": reply(0xC8, [0x45, 4, 8, 12])[:6],
    }
    for name, data in seeds.items():
        write("reply_decoder_fuzzer", name, data)


# ---- Hapset documents --------------------------------------------------------------------

def hapset_seeds():
    for path in sorted(glob.glob(os.path.join(HERE, "..", "tools", "vibroctl", "samples",
                                              "*.json"))):
        with open(path, "rb") as sample:
            write("hapset_json_fuzzer", "sample-" + os.path.basename(path), b"\0" + sample.read())
    base = {
        "timeFactor": 10, "id": "0f5b7a52-1111-4c3e-9d2a-2b7e3c4d5e6f", "name": "pulse",
        "actions": [{"startTime": 0, "data": [100], "tactorLocations": [1, 2],
                     "actionType": 0},
                    {"startTime": 5, "data": [32, 10, 200, 500, 0],
                     "tactorLocations": [3], "actionType": 3}],
        "segmentList": [[1, 4], [5, 8]],
    }
    docs = {
        "canonical": json.dumps(base, indent="\t"),
        "other-letter-case": json.dumps(base).replace('"timeFactor"', '"TIMEFACTOR"')
                                             .replace('"name"', '"Name"'),
        "time-factor-2.9": json.dumps(base).replace('"timeFactor": 10', '"timeFactor": 2.9'),
        "long-id": json.dumps(dict(base, id=base["id"] + "-and-more")),
        "segment-of-three": json.dumps(dict(base, segmentList=[[3, 5, 9]])),
        "empty-lists": json.dumps(dict(base, actions=[{"startTime": 0, "data": [],
                                                       "tactorLocations": [],
                                                       "actionType": 7}])),
        "missing-key": json.dumps({k: v for k, v in base.items() if k != "segmentList"}),
        "short-id": json.dumps(dict(base, id="abc")),
        "long-name": json.dumps(dict(base, name="n" * 100)),
        "escapes-in-name": json.dumps(dict(base, name="a\"b\\c\u0001\u00e9\u2013")),
        "huge-numbers": json.dumps(base).replace("500", "1e300").replace("200", "-4e9"),
        "nested": "[" * 200 + "]" * 200,
    }
    for name, text in docs.items():
        write("hapset_json_fuzzer", name, b"\0" + text.encode())
    # Values a save must keep exactly, and one no save can keep.
    write("hapset_json_fuzzer", "seventeen-digits",
          b"\0" + json.dumps(dict(base, actions=[dict(base["actions"][0],
                                                      data=[0.30000000000000004])])).encode())
    write("hapset_json_fuzzer", "infinite-value",
          b"\0" + json.dumps(base).replace("500", "1e999").encode())
    # The flat-array form: one segment, one pulse.
    arrays = bytes([1]) + bytes(range(1, 64))
    write("hapset_json_fuzzer", "arrays", arrays)


# ---- mailbox messages ----------------------------------------------------------------------

def message(address, kind, data):
    return list(address[:4].ljust(4, b"\0")) + list(struct.pack("<HH", len(data), kind)) + \
        list(data)


def message_seeds():
    seeds = {
        "header-only": message(b"ABCD", 0, b""),
        "three-hundred-bytes": message(b"ABCD", 5, bytes(range(256)) + bytes(44)),
        "short-address": message(b"AB", 1, b"xy"),
        "seven-bytes": message(b"ABCD", 0, b"")[:7],
        "announces-more": message(b"ABCD", 0, b"abcdef")[:10],
        "trailing-bytes": message(b"ABCD", 2, b"abc") + [9, 9, 9],
    }
    for name, data in seeds.items():
        write("mailbox_message_fuzzer", name, data)


# ---- pipe frames ---------------------------------------------------------------------------

def frame(data):
    return list(struct.pack(">H", len(data))) + list(data)


def update(addresses, announced=None):
    count = len(addresses) if announced is None else announced
    return [0xFF, 0x00, 0xFF, 0x00, 0x01] + list(struct.pack("<I", count)) + \
        [b for a in addresses for b in a[:4]]


def pipe_seeds():
    sync = message(b"SYNC", 3, b"hello")
    seeds = {
        "update-three": [0] + frame(update([b"aaaa", b"bbbb", b"cccc"])),
        "update-none": [0] + frame(update([])),
        "update-missing-data": [0] + frame(update([b"aaaa"], announced=5)),
        "update-over-1024": [0] + frame(update([b"x%03d" % i for i in range(1100)])),
        # A count of 2^29 announces 2 GB of addresses: the transport closes the pipe.
        "update-announcing-2-GB": [0] + frame(sync) + frame(update([b"aaaa"], announced=1 << 29)),
        "unknown-command": [0] + frame([0xFF, 0x00, 0xFF, 0x00, 0x07, 1, 2]),
        "short-non-magic": [0] + frame([1, 2, 3, 4, 5, 6]),
        "message-to-client": [0] + frame(sync) + frame(message(b"ELSE", 1, b"other")),
        "message-one-byte-writes": [1] + frame(sync) + frame(update([b"SYNC"])),
        "message-60000": [0] + frame(message(b"SYNC", 9, bytes(60000))),
        "empty-frame": [0] + frame([]) + frame(sync),
        "announces-more": [0] + frame(message(b"SYNC", 0, b"abcdef")[:10]),
    }
    for name, data in seeds.items():
        write("mailbox_pipe_fuzzer", name, data)


def udp_seeds():
    sync = message(b"SYNC", 3, b"hello")
    seeds = {
        # The peer subscribed to the transport that subscribed to it: one copy of each message.
        "subscribe": frame([0xFF]),
        "subscribe-then-unsubscribe": frame([0xFF]) + frame([0x00]),
        "unsubscribe": frame([0x00]),
        "unexpected-value": frame([0x01]),
        "zero-length": frame([]),
        "five-bytes": frame([1, 2, 3, 4, 5]),
        "message-to-client": frame(sync) + frame(message(b"ELSE", 1, b"other")),
        "message-60000": frame(message(b"SYNC", 9, bytes(60000))),
        "announces-more": frame(message(b"SYNC", 0, b"abcdef")[:10]),
    }
    for name, data in seeds.items():
        write("mailbox_udp_fuzzer", name, data)


# ---- MQTT envelopes and broker addresses ---------------------------------------------------

def envelope(sequence, body, version=1, flags=0):
    return list(b"DM") + [version, flags] + list(range(1, 17)) + \
        list(struct.pack("<Q", sequence)) + list(body)


def mqtt_seeds():
    hello = message(b"ABCD", 7, b"hi")
    seeds = {
        "envelope": envelope(5, hello),
        "envelope-empty-data": envelope(1, message(b"ABCD", 0, b"")),
        "envelope-60000": envelope(2**64 - 1, message(b"SYNC", 9, bytes(60000))),
        "envelope-sequence-0": envelope(0, hello),
        "envelope-version-2": envelope(5, hello, version=2),
        "envelope-flags": envelope(5, hello, flags=1),
        "envelope-trailing-byte": envelope(5, hello + [0]),
        "envelope-announces-more": envelope(5, hello[:-1]),
        "header-only": envelope(5, [])[:28],
        "url": list(b"mqtt://kit:kit-secret@127.0.0.1:1883/lab"),
        "url-tls-ipv6-escapes": list(b"mqtts://a%40b:p%3Aq@[::1]:8883/lab/room1"),
        "url-wildcard-site": list(b"mqtt://h/lab/+"),
    }
    for name, data in seeds.items():
        write("mailbox_mqtt_envelope_fuzzer", name, data)


if __name__ == "__main__":
    reader_seeds()
    reply_decoder_seeds()
    hapset_seeds()
    message_seeds()
    pipe_seeds()
    udp_seeds()
    mqtt_seeds()
