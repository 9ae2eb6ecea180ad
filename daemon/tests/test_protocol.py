"""The protocol end to end: commands reach the simulated controller in each client's order,
claims share and exclude, bad input is answered on a connection that stays, Hapsets are listed,
drawn and played, and a device that goes away comes back."""
import json
import os
import re

import pytest
import websocket

from conftest import OPS_WITH_SCHEMA, poll, tk

SAMPLES = os.environ["HAPSET_SAMPLES"]


@pytest.fixture
def setup(simulators, daemons, clients):
    sim = simulators("belt", "--segments", "4,8", "--battery", "87")
    daemon = daemons(f"belt={sim.link}")
    first = clients(daemon.url)
    poll(lambda: first.devices()[0]["state"] == "connected")
    return sim, daemon, first


def test_shared_clients_interleave_and_each_keeps_its_order(setup, clients):
    sim, daemon, first = setup
    second = clients(daemon.url)
    for client in (first, second):
        client.claim("belt")
    # Requests sent without waiting: the daemon answers each, in each client's order.
    ids = [(c, c.send("Pulse", device="belt", tactor=t, durationMs=10 * (n + 1)))
           for n in range(20) for c, t in ((first, 1), (second, 2))]
    assert all(client.answer(i) == 0 for client, i in ids)
    assert first.request("WaitDeviceIdle", device="belt", timeoutMs=10000) == 0
    pulses = poll(lambda: len(sim.commands("Pulse")) == 40 and sim.commands("Pulse"))
    for tactor in (1, 2):
        seen = [c["words"] for c in pulses if f"tactor {tactor} " in c["words"]]
        assert seen == [f"pulse tactor {tactor} for {10 * (n + 1)} ms after 0 ms"
                        for n in range(20)]


def test_replies_state_and_telemetry_are_events(setup):
    sim, daemon, client = setup
    client.subscribe()
    client.claim("belt")
    client.request("ReadBatteryLevel", device="belt")
    battery = client.next_event("reply", where=lambda e: e["decoded"]["kind"] == "battery")
    assert battery["device"] == "belt" and battery["decoded"]["value"] == 87
    assert battery["mono"] > 0 and battery["real"] > battery["mono"]
    sample = client.next_event("telemetry", timeout=5)
    assert sample["device"] == "belt" and sample["capacity"] == 191
    assert client.request("GetTelemetryHistory", device="belt")
    hello = client.devices()[0]
    assert (hello["firmware"], hello["segments"]) == ("22.05", [4, 8])


@pytest.mark.parametrize("first_mode, second_mode, refused", [
    ("shared", "shared", False),
    ("shared", "exclusive", True),
    ("exclusive", "shared", True),
    ("exclusive", "exclusive", True),
])
def test_claims(setup, clients, first_mode, second_mode, refused):
    sim, daemon, first = setup
    second = clients(daemon.url)
    first.claim("belt", exclusive=first_mode == "exclusive")
    if refused:
        with pytest.raises(tk.DaemonError) as error:
            second.claim("belt", exclusive=second_mode == "exclusive")
        assert error.value.name == "TACTORD_CLAIMED_ELSEWHERE"
        if first_mode == "exclusive":
            with pytest.raises(tk.DaemonError, match="exclusively"):
                second.pulse("belt", 1, 100)
        # The holder leaves: its claims go with it, and the other may claim.
        first.close()
        poll(lambda: second.devices()[0]["claims"] == {"shared": 0, "exclusive": False})
        second.claim("belt", exclusive=second_mode == "exclusive")
    else:
        second.claim("belt", exclusive=False)
    second.pulse("belt", 3, 100)
    assert poll(lambda: sim.commands("Pulse"))


BAD = [
    ("{not json", None, "TACTORD_MALFORMED_REQUEST"),
    ("[1, 2]", None, "TACTORD_MALFORMED_REQUEST"),
    ('{"op": "Pulse"}', None, "TACTORD_BAD_ARGUMENT"),
    ('{"id": 1, "op": "Launch"}', 1, "TACTORD_UNKNOWN_OPERATION"),
    ('{"id": 2, "v": 9, "op": "Hello"}', 2, "TACTORD_UNSUPPORTED_VERSION"),
    ('{"id": 3, "op": "Pulse", "device": "belt", "tactor": "one", "durationMs": 100}', 3,
     "TACTORD_BAD_ARGUMENT"),
    ('{"id": 4, "op": "Pulse", "device": "belt", "tactor": 4294967297, "durationMs": 100}', 4,
     "TACTORD_BAD_ARGUMENT"),
    ('{"id": 5, "op": "Pulse", "device": "belt", "tactor": 99, "durationMs": 100}', 5,
     "DROVO_GROUP_A_REFUSED"),
    ('{"id": 6, "op": "Pulse", "device": "nobody", "tactor": 1, "durationMs": 100}', 6,
     "TACTORD_UNKNOWN_DEVICE"),
    ('{"id": "s", "op": "WriteToBoard", "device": "belt", "bytes": "0g"}', "s",
     "TACTORD_BAD_ARGUMENT"),
    ('{"id": 7, "op": "PlayNonLoadedHapset", "device": "belt", "header": [10, 5, 0], '
     '"segments": [], "actionHeaders": [0, 1, 1, 0], "data": [1], "locations": [1]}', 7,
     "TACTORD_BAD_ARGUMENT"),
    ('{"id": 8, "op": "WaitDeviceIdle", "device": "belt", "timeoutMs": 999999}', 8,
     "TACTORD_BAD_ARGUMENT"),
    ("x" * 70000, None, "TACTORD_MESSAGE_TOO_LARGE"),
]


def documented_daemon_codes():
    """The daemon's codes as docs/protocol.md lists them, by name."""
    doc = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "protocol.md")
    with open(doc, encoding="utf-8") as text:
        rows = re.findall(r"^\| (\d{6}) \| (TACTORD_\w+) \|", text.read(), re.M)
    return {name: int(code) for code, name in rows}


def test_bad_input_is_answered_and_the_connection_stays(setup, schemas):
    sim, daemon, client = setup
    client.claim("belt")
    raw = websocket.create_connection(daemon.url)
    json.loads(raw.recv())
    raw.send(json.dumps({"id": 0, "op": "Claim", "device": "belt"}))
    assert json.loads(raw.recv())["result"] == "shared"
    documented = documented_daemon_codes()
    # The daemon's range is its own: the MQTT transport's codes are 702xxx.
    assert documented and all(703000 < code < 704000 for code in documented.values())
    for text, request_id, name in BAD:
        raw.send(text)
        answer = json.loads(raw.recv())
        schemas.check("tactord:answer", answer)
        assert (answer["id"], answer["error"]["name"]) == (request_id, name), text[:80]
        if name in documented:
            assert answer["error"]["code"] == documented[name], name
    raw.send(json.dumps({"id": 9, "op": "Pulse", "device": "belt", "tactor": 2,
                         "durationMs": 100}))
    answer = json.loads(raw.recv())
    assert (answer["id"], answer["result"], answer["sequences"][0]["count"]) == (9, 0, 1)
    raw.close()


def test_every_operation_of_the_schemas_is_known(setup):
    sim, daemon, client = setup
    for op in sorted(OPS_WITH_SCHEMA):
        try:
            client._ws.send(json.dumps({"id": op, "op": op}))
            client.answer(op)
        except tk.DaemonError as error:
            assert error.name != "TACTORD_UNKNOWN_OPERATION", op


def test_hapsets_import_list_draw_and_play(setup):
    sim, daemon, client = setup
    client.claim("belt")
    for name in sorted(os.listdir(SAMPLES)):
        with open(os.path.join(SAMPLES, name)) as file:
            assert client.request("ImportHapset", document=json.load(file))["added"] == 1
    hapsets = {h["name"]: h for h in client.request("ListHapsets")}
    assert set(hapsets) == {"heartbeat", "sweep", "swell"}
    svg = client.request("DrawHapset", name="heartbeat", device="belt")["svg"]
    assert svg.startswith("<svg") or "<svg" in svg[:200]
    assert svg.count('class="pulse"') == 4  # two pulses on tactors 1 and 2
    before = len(sim.commands("Pulse"))
    client.request("PlayHapset", device="belt", name="heartbeat", tactor=5, gainScale=0.5)
    client.request("WaitDeviceIdle", device="belt", timeoutMs=10000)
    played = poll(lambda: sim.commands("Pulse")[before:] if
                  len(sim.commands("Pulse")) >= before + 4 else None)
    assert {c["words"].split()[2] for c in played} == {"5", "6"}
    arrays = client.request("RemapHapset", device="belt", name="heartbeat", tactor=5)
    assert arrays["locations"][:2] == [5, 6]
    arrays.pop("name"), arrays.pop("identifier")
    assert client.request("PlayNonLoadedHapset", device="belt", **arrays) == 0
    with pytest.raises(tk.DaemonError) as error:
        client.request("ImportHapset", document={"name": "broken"})
    assert error.value.name == "TACTORD_BAD_ARGUMENT"


def test_a_device_that_goes_comes_back_with_its_claims(setup):
    sim, daemon, client = setup
    client.subscribe("state")
    client.claim("belt")
    sim.stop()
    gone = client.next_event("state", timeout=15, where=lambda e: e["state"] == "gone")
    assert gone["stopReasonName"] in ("port-gone", "io-error")
    with pytest.raises(tk.DaemonError) as error:
        client.pulse("belt", 1, 100)
    assert error.value.name == "TACTORD_DEVICE_GONE"
    sim.packets.clear()
    sim.start()
    back = client.next_event("state", timeout=15, where=lambda e: e["state"] == "connected")
    assert back["back"] is True
    client.pulse("belt", 1, 100)
    assert poll(lambda: sim.commands("Pulse")), (sim.packets, client.devices(), client.take_events())


def test_the_javascript_example_drives_a_shared_device(setup):
    sim, daemon, client = setup
    import shutil
    import subprocess
    node = shutil.which("node")
    if not node:
        pytest.skip("no node")
    example = os.path.join(os.environ["TACTORKIT_SOURCE"], "..", "examples", "daemon_pulse.mjs")
    result = subprocess.run([node, "--experimental-websocket", example, daemon.url, "belt"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    # Reply events may still be on their way when the idle wait answers, and the pulses may go in
    # one packet or several (one acknowledgement each); the actions queued are counted exactly:
    # the connect's two requests and the four pulses.
    assert "queued 6," in result.stdout
    assert [c["words"].split()[2] for c in poll(lambda: len(sim.commands("Pulse")) == 4 and
                                                 sim.commands("Pulse"))] == ["1", "2", "3", "4"]


def test_queue_commands_with_a_wait_queues_a_block_larger_than_the_list(setup):
    sim, daemon, client = setup
    client.claim("belt")
    block = [{"kind": "pulse", "tactor": n % 8 + 1, "value": 10} for n in range(600)]
    # Without a wait the list takes what fits now; with one the daemon waits for room.
    assert client.request("QueueCommands", device="belt", commands=block[:300]) <= 191
    client.request("WaitDeviceIdle", device="belt", timeoutMs=20000)
    before = len(sim.commands("Pulse"))
    assert client.request("QueueCommands", device="belt", commands=block, waitMs=20000) == 600
    client.request("WaitDeviceIdle", device="belt", timeoutMs=20000)
    assert poll(lambda: len(sim.commands("Pulse")) == before + 600)


def test_the_timeline_follows_its_subscribers_off_and_on_again(setup, clients):
    """The daemon turns a device's timeline off when its last subscriber unsubscribes or goes,
    and a later subscriber gets it back: each watcher below must see a pulse written."""
    sim, daemon, sender = setup
    sender.claim("belt")

    def sees_written(watcher):
        pulse = sender.send("Pulse", device="belt", tactor=2, durationMs=10)
        assert sender.answer(pulse) == 0
        [numbers] = sender.whole_answers[pulse]["sequences"]
        event = watcher.next_event("timeline", timeout=10, where=lambda e: (
            e["sequence"], e["kind"]) == (numbers["first"], "written"))
        assert event["device"] == "belt"

    watcher = clients(daemon.url)
    watcher.subscribe("timeline")
    sees_written(watcher)
    # Off with the only subscriber's unsubscribe, on again with its next subscribe.
    watcher.request("Unsubscribe", events=["timeline"])
    watcher.subscribe("timeline", devices=["belt"])
    sees_written(watcher)
    # Off when the only subscriber disconnects; a new client turns it on again.
    watcher.close()
    again = clients(daemon.url)
    again.subscribe("timeline", "timelineLost")
    sees_written(again)


def test_timeline_events_follow_each_queued_command_by_its_sequence(setup):
    sim, daemon, client = setup
    client.claim("belt")
    client.subscribe("timeline", devices=["belt"])
    pulse = client.send("Pulse", device="belt", tactor=3, durationMs=20)
    block = client.send("QueueCommands", device="belt", commands=[
        {"kind": "pulse", "tactor": 1, "value": 10}, {"kind": "pulse", "tactor": 2, "value": 10}])
    assert client.answer(pulse) == 0 and client.answer(block) == 2
    [pulse_range] = client.whole_answers[pulse]["sequences"]
    [block_range] = client.whole_answers[block]["sequences"]
    assert pulse_range["count"] == 1 and block_range == {"first": pulse_range["first"] + 1, "count": 2}
    # A request that queues nothing carries no numbers.
    stats = client.send("GetDeviceStats", device="belt")
    client.answer(stats)
    assert "sequences" not in client.whole_answers[stats]

    def steps(sequence):
        return {kind: client.next_event("timeline", timeout=10, where=lambda e: (
                    e["sequence"], e["kind"]) == (sequence, kind))
                for kind in ("queued", "written", "acknowledged")}

    first = steps(pulse_range["first"])
    assert (first["written"]["command"], first["written"]["tactor"]) == (0x11, 3)
    assert first["queued"]["device"] == "belt"
    # The step's own clocks, in the order the steps happened.
    monos = [first[k]["mono"] for k in ("queued", "written", "acknowledged")]
    assert monos == sorted(monos) and first["written"]["real"] > first["written"]["mono"]
    for sequence in (block_range["first"], block_range["first"] + 1):
        assert steps(sequence)["written"]["tactor"] in (1, 2)


BAD_COLUMNS = [
    ({"kind": "pulse", "tactor": [1, 2], "value": [10]}, '"value" must hold 2 values'),
    ({"kind": "pulse", "tactor": [1], "colour": [3]}, 'no field "colour"'),
    ({"tactor": [1, 2]}, '"kind" is missing'),
    ({"kind": "pulse", "tactor": 1}, '"count" is missing'),
    ({"kind": "pulse", "tactor": list(range(1001))}, "at most 1000"),
    ({"kind": ["pulse", "buzz"], "tactor": [1, 2]}, 'no command kind "buzz"'),
    ({"kind": "pulse", "tactor": [1, "2"]}, '"tactor" must be an integer'),
    ({"kind": "pulse", "tactor": [1, 2 ** 40]}, '"tactor" is out of range'),
    ("pulse", '"columns" must be an object'),
]


def test_a_block_by_columns_queues_what_the_same_block_of_objects_does(setup):
    sim, daemon, client = setup
    client.claim("belt")
    tactors = [n % 8 + 1 for n in range(40)]
    objects = [{"kind": "pulse", "tactor": t, "value": 10 + t} for t in tactors]
    assert client.request("QueueCommands", device="belt", commands=objects, waitMs=5000) == 40
    client.request("WaitDeviceIdle", device="belt", timeoutMs=10000)
    by_objects = [c["words"] for c in sim.commands("Pulse")]
    columns = {"kind": "pulse", "tactor": tactors, "value": [10 + t for t in tactors]}
    assert client.request("QueueCommandColumns", device="belt", columns=columns,
                          waitMs=5000) == 40
    # One value for every command, with count saying how many.
    assert client.request("QueueCommandColumns", device="belt", count=3,
                          columns={"kind": 1, "tactor": 5, "value": 20}) == 3
    client.request("WaitDeviceIdle", device="belt", timeoutMs=10000)
    pulses = poll(lambda: len(sim.commands("Pulse")) == 83 and sim.commands("Pulse"))
    assert [c["words"] for c in pulses[40:80]] == by_objects
    assert [c["words"].split()[2] for c in pulses[80:]] == ["5"] * 3
    # A bad block is answered with what is wrong and queues nothing.
    queued = client.request("GetDeviceStats", device="belt")["commandsQueued"]
    for number, (columns, text) in enumerate(BAD_COLUMNS):
        # Sent past the client's own schema check, as a client without one would.
        client._ws.send(json.dumps({"id": f"bad{number}", "op": "QueueCommandColumns",
                                    "device": "belt", "columns": columns}))
        with pytest.raises(tk.DaemonError) as refused:
            client.answer(f"bad{number}")
        assert (refused.value.name, text in str(refused.value)) == (
            "TACTORD_BAD_ARGUMENT", True), (columns, str(refused.value))
    assert client.request("GetDeviceStats", device="belt")["commandsQueued"] == queued
