"""vibroctl and simcontroller end to end: each verb run as a user runs it, against the simulated
controller program, with exit statuses, --json parsed back and one bad argument per verb."""
import fcntl
import json
import os
import re
import select
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
import xml.etree.ElementTree as ElementTree

import pytest

VIBROCTL = os.environ["VIBROCTL"]
SIMCONTROLLER = os.environ["SIMCONTROLLER"]
SAMPLES = os.environ["VIBROCTL_SAMPLES"]
SVG = "{http://www.w3.org/2000/svg}"


def run(*args, check=None, timeout=60):
    result = subprocess.run([VIBROCTL, *args], capture_output=True, text=True, timeout=timeout)
    if check is not None:
        assert result.returncode == check, (args, result.stdout, result.stderr)
    return result


def run_json(*args):
    result = run(*args, "--json", check=0)
    return json.loads(result.stdout)


class Simulator:
    """A simulated controller program; its output is read on a thread, so it never blocks."""

    def __init__(self, *args, program=None, link=None, env=None):
        command = [program] if program else [VIBROCTL, "sim"]
        command += list(args) + (["--link", link] if link else [])
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
        self.port = self.process.stdout.readline().strip()
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for_lines(self, count):
        deadline = time.monotonic() + 10
        while len(self.lines) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.lines

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        return status


@pytest.fixture(scope="module")
def controller(tmp_path_factory):
    link = str(tmp_path_factory.mktemp("sim") / "tactor")
    sim = Simulator("--battery", "87", "--self-test", "0", "--segments", "4,8", "--json",
                    link=link)
    yield sim, link
    assert sim.stop() == 0
    assert not os.path.lexists(link), "the link outlived the simulator"


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("db") / "hapsets.db")
    run("db", "create", path, check=0)
    samples = sorted(os.path.join(SAMPLES, f) for f in os.listdir(SAMPLES) if f.endswith(".json"))
    run("db", "import", path, *samples, check=0)
    return path


def sample(name):
    with open(os.path.join(SAMPLES, name + ".json")) as file:
        return json.load(file)


def pulse_bars(hapset):
    return sum(len([t for t in a["tactorLocations"] if t > 0])
               for a in hapset["actions"] if a["actionType"] == 0)


# ---- usage -------------------------------------------------------------------------------

VERBS = ["ports", "info", "pulse", "gain", "freq", "ramp", "stop", "raw", "monitor", "record",
         "replay", "sim", "db", "db create", "db import", "db export", "db list", "db show", "db delete",
         "play", "draw", "demo"]


@pytest.mark.parametrize("verb", VERBS)
def test_help_goes_to_stdout_with_status_0(verb):
    result = run(*verb.split(), "--help", check=0)
    assert "Usage:" in result.stdout and result.stderr == ""
    usage = result.stdout.split("Usage:")[1].split("\n\n")[0]
    assert not re.search(r"\(\d+x\)", usage), usage


def test_play_usage_names_its_arguments():
    usage = run("play", "--help", check=0).stdout.split("\n\n")[0]
    assert "vibroctl play [OPTIONS] PORT DB NAME" in usage
    assert "vibroctl play --dry-run [OPTIONS] DB NAME" in usage


def test_bash_completion_knows_every_verb():
    top = run("--help", check=0).stdout.split("Subcommands:")[1].split("\n\n")[0]
    verbs = {line.split()[0] for line in top.splitlines() if line.strip()}
    script = open(os.path.join(os.path.dirname(__file__), "..", "vibroctl.bash")).read()
    listed = script.split('local verbs="')[1].split('"')[0].split()
    assert set(listed) == verbs


def complete(*words):
    """What the bash completion offers after `vibroctl WORDS...` (the last word is completed)."""
    script = os.path.join(os.path.dirname(__file__), "..", "vibroctl.bash")
    command = (f"source '{script}'; COMP_WORDS=(vibroctl {' '.join(words)}); "
               f"COMP_CWORD={len(words)}; _vibroctl; echo \"${{COMPREPLY[@]}}\"")
    environment = dict(os.environ, PATH=os.path.dirname(VIBROCTL) + ":" + os.environ["PATH"])
    result = subprocess.run(["bash", "-c", command], capture_output=True, text=True,
                            env=environment, timeout=60)
    return set(result.stdout.split())


COMPLETIONS = [
    (["play", "--"], {"--dry-run", "--segments", "--tactor", "--json", "--quiet"}, {"--link"}),
    (["sim", "--"], {"--link", "--quiet", "--json"}, {"--dry-run"}),
    (["db", "import", "x.db", "--"], {"--replace", "--json"}, {"--output", "--link"}),
    (["draw", "x.db", "y", "-"], {"--output", "--segments"}, {"--link", "--dry-run"}),
]


@pytest.mark.parametrize("words,offered,not_offered", COMPLETIONS, ids=lambda c: None)
def test_bash_completion_offers_the_verbs_own_options(words, offered, not_offered):
    options = complete(*words)
    assert offered <= options and not options & not_offered, options


def test_version_and_missing_verb():
    assert "tactor kit library 1.0.6.0" in run("--version", check=0).stdout
    result = run(check=2)
    assert result.stderr.startswith("vibroctl: ")


@pytest.mark.parametrize("words,message", [
    (["frobnicate"], 'vibroctl: unknown verb "frobnicate" (the verbs: ports, info,'),
    (["--quiet", "frobnicate", "--json"], 'vibroctl: unknown verb "frobnicate"'),
    (["db", "frobnicate", "x.db"], 'vibroctl: unknown db verb "frobnicate" (the db verbs: create,'),
])
def test_an_unknown_verb_is_named(words, message):
    result = run(*words, check=2)
    assert result.stderr.startswith(message) and result.stdout == "", result.stderr


BAD_USAGE = [
    ["ports", "--limit", "0"],
    ["info"],
    ["pulse", "/dev/null", "1", "5"],
    ["pulse", "/dev/null", "0", "100"],
    ["pulse", "/dev/null", "1-4", "100", "--step", "1000"],
    ["gain", "/dev/null", "1", "0"],
    ["freq", "/dev/null", "1", "100"],
    ["ramp", "/dev/null", "1", "gain", "0", "200", "500"],
    ["ramp", "/dev/null", "1", "volume", "1", "200", "500"],
    ["stop"],
    ["raw", "/dev/null", "0z"],
    ["monitor", "/dev/null", "--seconds", "-1"],
    ["sim", "--firmware", "1.2.3"],
    ["sim", "--segments", "8,4"],
    ["db", "create"],
    ["db", "import", "x.db"],
    ["db", "show", "x.db"],
    ["play", "x.db", "sweep"],
    ["play", "--dry-run", "x.db", "sweep", "--segments", "4,x"],
    ["draw", "x.db", "sweep"],
    ["draw", "not-a-recording.jsonl", "-o", "x.svg"],
    ["demo", "a", "b"],
]


@pytest.mark.parametrize("args", BAD_USAGE, ids=lambda a: " ".join(a))
def test_bad_usage_exits_2_with_one_line(args):
    result = run(*args, check=2)
    assert result.stderr.startswith("vibroctl")
    assert result.stdout == ""


# ---- a controller ------------------------------------------------------------------------

def test_sim_link_and_info(controller):
    sim, link = controller
    assert os.path.realpath(link) == sim.port and sim.port.startswith("/dev/pts/")
    info = run_json("info", link)
    assert info["firmware"] == "22.05"
    assert info["segments"] == [[1, 4], [5, 8]]
    assert info["battery"] == 87
    assert info["selfTest"]["passed"] is True
    text = run("info", link, check=0).stdout
    assert "firmware   22.05" in text and "segments   1-4, 5-8 (8 tactors)" in text


COMMANDS = [
    (["pulse", "1-3", "100", "--step", "50"],
     ["pulse tactor 1 for 100 ms after 0 ms", "pulse tactor 3 for 100 ms after 100 ms"]),
    (["gain", "2", "200"], ["set gain of tactor 2 to 200 after 0 ms"]),
    (["freq", "1,4", "2500", "--at", "30"], ["set frequency of tactor 4 to 2500 Hz after 30 ms"]),
    (["ramp", "1", "freq", "300", "3000", "1000"],
     ["ramp frequency of tactor 1 from 300 Hz to 3000 Hz over 1000 ms after 0 ms"]),
    (["stop"], ["stop everything after 0 ms"]),
]


@pytest.mark.parametrize("args,words", COMMANDS, ids=lambda c: c[0] if isinstance(c[0], str) else None)
def test_command_verbs_print_both_directions(controller, args, words):
    sim, link = controller
    result = run_json(args[0], link, *args[1:])
    sent = [w for t in result["traffic"] if t["direction"] == "sent" for w in t["words"]]
    received = [w for t in result["traffic"] if t["direction"] == "received" for w in t["words"]]
    for expected in words:
        assert expected in sent
    assert any(w.startswith("acknowledged") for w in received)
    assert result["answered"] and not result["refused"]
    text = run(args[0], link, *args[1:], check=0).stdout.splitlines()
    assert any(line.startswith("-> ") and words[0] in line for line in text)
    assert any(line.startswith("<- acknowledged") for line in text)


def read_recording(path):
    lines = [json.loads(line) for line in open(path, encoding="utf-8")]
    assert lines[0]["event"] == "start" and lines[-1] == {**lines[-1], "event": "end", "dropped": 0}
    return lines


def test_record_option_and_verb_write_what_crossed_the_wire(controller, tmp_path):
    sim, link = controller
    path = tmp_path / "pulse.jsonl"
    run("--record", str(path), "pulse", link, "1-3", "100", "--step", "50", check=0)
    lines = read_recording(path)
    sent = [c for line in lines if line["event"] == "out" for c in line["commands"]]
    assert [(c["name"], c["tactor"]) for c in sent if c["name"] == "pulse"] == [
        ("pulse", 1), ("pulse", 2), ("pulse", 3)]
    events = [line["event"] for line in lines[1:-1]]
    assert events.count("in") >= events.count("out") - 1

    path = tmp_path / "session.jsonl"
    run("record", link, str(path), "--seconds", "1", "--ping", "200", check=0)
    batteries = [line for line in read_recording(path) if line["event"] == "in"
                 and line["reply"]["kind"] == "battery"]
    assert batteries and all(line["reply"]["value"] == 87 for line in batteries)


def test_replay_puts_the_same_packets_on_the_wire_in_the_same_order(controller, tmp_path):
    sim, link = controller
    original, again = tmp_path / "original.jsonl", tmp_path / "again.jsonl"
    run("record", link, str(original), "--seconds", "1", "--ping", "150", check=0)
    run("--record", str(again), "replay", str(original), link, "--speed", "2", check=0)
    sent = [[line["bytes"] for line in read_recording(path) if line["event"] == "out"]
            for path in (original, again)]
    # The connect's own questions (firmware version 0x42, segment list 0x45) come from each
    # session's connect, not from the replay, and each recording begins with those written after
    # its device had an ID: how many that is depends on timing, so both sides leave them out.
    def after_connect_questions(packets):
        while packets and len(bytes.fromhex(packets[0])) == 8 and \
                bytes.fromhex(packets[0])[5] in (0x42, 0x45):
            packets = packets[1:]
        return packets
    sent = [after_connect_questions(packets) for packets in sent]
    assert len(sent[0]) > 2 and sent[1] == sent[0]


RECORDINGS = os.path.join(os.path.dirname(__file__), "recordings")


def wire_marks(root):
    return [(g.get("class"), g.get("data-tactor"), float(g.get("data-at-ms")))
            for g in root.iter(SVG + "g") if g.get("data-at-ms")]


def test_draw_shows_what_went_out_with_its_answers(tmp_path):
    """A recorded session whose first packet the controller refused (the simulator with
    --refuse 1): every pulse on its row, the refused one hatched, each answer marked on the band
    of packets and on the row of each tactor its packet commanded, after its write."""
    recording, picture = os.path.join(RECORDINGS, "first-refused.jsonl"), tmp_path / "r.svg"
    result = run_json("draw", recording, "-o", str(picture))
    assert {k: result[k] for k in ("packets", "pulses", "acknowledged", "refused", "unanswered")} \
        == {"packets": 3, "pulses": 3, "acknowledged": 2, "refused": 1, "unanswered": 0}

    root = ElementTree.parse(picture).getroot()
    bars = {r.get("data-tactor"): (r.get("class"), float(r.get("data-start-ms")))
            for r in root.iter(SVG + "rect") if "pulse" in (r.get("class") or "").split()}
    # Written 5.541, 5.820 and 5.965 ms after the start, with delays of 0, 50 and 100 ms.
    assert bars == {"1": ("pulse refused", 6.0), "2": ("pulse", 56.0), "3": ("pulse", 106.0)}
    marks = wire_marks(root)
    assert sorted((kind, tactor) for kind, tactor, _ in marks) == [
        ("ack", "0"), ("ack", "0"), ("ack", "2"), ("ack", "3"), ("refusal", "0"),
        ("refusal", "1"), ("written", "0"), ("written", "0"), ("written", "0")]
    written = [at for kind, _, at in marks if kind == "written"]
    answers = [at for kind, tactor, at in marks if kind != "written" and tactor == "0"]
    assert written == sorted(written) and all(w < a for w, a in zip(written, answers))
    assert len([r for r in root.iter(SVG + "rect") if r.get("class") == "segment"]) == 2

    assert run("draw", recording, "-o", str(picture), "--segments", "4,8", check=2).stderr


def test_draw_a_fresh_recording_of_the_simulator(controller, tmp_path):
    sim, link = controller
    recording, picture = tmp_path / "fresh.jsonl", tmp_path / "fresh.svg"
    run("--record", str(recording), "pulse", link, "1-3", "100", "--step", "50", check=0)
    run("draw", str(recording), "-o", str(picture), check=0)
    root = ElementTree.parse(picture).getroot()
    assert sorted(r.get("data-tactor") for r in root.iter(SVG + "rect")
                  if r.get("class") == "pulse") == ["1", "2", "3"]
    marks = wire_marks(root)
    # However the kit batched the pulses, every packet was acknowledged, and so was each tactor.
    packets = [kind for kind, tactor, _ in marks if tactor == "0"]
    assert packets.count("written") == packets.count("ack") >= 1 and "refusal" not in packets
    assert sorted(t for kind, t, _ in marks if kind == "ack" and t != "0") == ["1", "2", "3"]


def test_raw_sends_bytes_as_given_and_shows_the_reply(controller):
    sim, link = controller
    result = run_json("raw", link, "02 0a 01 04 00", "11000 10a", "--checksum")
    assert [t["direction"] for t in result["traffic"]] == ["sent", "received"]
    assert result["traffic"][0]["bytes"] == "020a0104001100010afd"
    assert result["traffic"][1]["words"] == ["acknowledged Pulse"]
    assert result["answered"]
    text = run("raw", link, "02 0a 01 04 00", "11000 10a", "--checksum", check=0).stdout
    assert text.splitlines()[-1] == "<- acknowledged Pulse"


def test_sim_json_lines_carry_bytes_words_commands_and_receipt_times(controller):
    sim, link = controller
    before = time.monotonic_ns(), time.time_ns()
    run("pulse", link, "3", "100", "--at", "50", check=0)
    words = "pulse tactor 3 for 100 ms after 50 ms"
    deadline = time.monotonic() + 10
    while not any(words in line for line in sim.lines) and time.monotonic() < deadline:
        time.sleep(0.02)
    packets = [json.loads(line) for line in list(sim.lines)]
    pulse = next(p for p in packets if p["words"] == words)
    assert pulse["commands"] == [{"name": "Pulse", "code": 17, "delay": 5, "data": "030a",
                                  "words": words}]
    assert bytes.fromhex(pulse["bytes"])[5:9] == bytes([0x11, 5, 3, 10])
    assert all({"bytes", "words", "commands"} <= p.keys() for p in packets)
    # Both clocks, as exact integers, taken between the call and now.
    after = time.monotonic_ns(), time.time_ns()
    assert before[0] < pulse["receivedNs"] < after[0]
    assert before[1] - 10**8 < pulse["receivedRealtimeNs"] < after[1] + 10**8


def test_monitor_streams_packets_and_figures(controller):
    sim, link = controller
    result = run("monitor", link, "--seconds", "2.5", "--ping", "200", "--json", check=0)
    events = [json.loads(line) for line in result.stdout.splitlines()]
    assert events[0]["event"] == "connected" and events[0]["firmware"] == "22.05"
    assert any(e["event"] == "packet" and e["direction"] == "sent" for e in events)
    stats = [e for e in events if e["event"] == "stats"]
    # The fixture answers battery requests with data, which the kit does not count as
    # acknowledgements.
    assert stats and stats[-1]["commandsQueued"] >= 2 and stats[-1]["packetsWritten"] >= 2
    assert {"queuedToWrittenP99Us", "writtenToAckP50Us", "resends"} <= stats[-1].keys()


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_monitor_ends_cleanly_with_its_final_figures(controller, stop):
    sim, link = controller
    monitor = subprocess.Popen([VIBROCTL, "monitor", link], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        # Progress notes go to standard error, as with every other verb.
        assert select.select([monitor.stderr], [], [], 10)[0], "no note on standard error"
        assert monitor.stderr.readline().startswith("connected to " + link)
        monitor.send_signal(stop)
        output, _ = monitor.communicate(timeout=10)
        assert monitor.returncode == 0
        assert "connected" not in output
        assert output.splitlines()[-1].startswith("== "), output
    finally:
        monitor.kill()
        monitor.wait()


def test_monitor_keeps_running_while_the_controller_is_killed_and_restarted(tmp_path):
    link = str(tmp_path / "tactor")
    first = Simulator(program=SIMCONTROLLER, link=link)
    monitor = subprocess.Popen([VIBROCTL, "monitor", link, "--json", "--seconds", "30"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    second = None
    try:
        events = []

        def next_event():
            assert select.select([monitor.stdout], [], [], 20)[0], events
            events.append(json.loads(monitor.stdout.readline()))
            return events[-1]

        assert next_event()["event"] == "connected"
        first.process.kill()  # SIGKILL: the controller cleans nothing up
        first.process.wait()
        while next_event().get("state") != "gone":
            pass
        assert events[-1]["reason"] == 3 and events[-1]["realtimeNs"] > 0
        second = Simulator(program=SIMCONTROLLER, link=link)
        while next_event().get("state") != "back":
            pass
        # The same device answers again: its handshake replies come back through the monitor.
        while not (events[-1]["event"] == "packet" and events[-1]["direction"] == "received"):
            next_event()
        monitor.send_signal(signal.SIGINT)
        monitor.communicate(timeout=10)
        assert monitor.returncode == 0
    finally:
        monitor.kill()
        monitor.wait()
        if second:
            second.stop()


def test_play_on_a_controller(controller, database):
    sim, link = controller
    result = run_json("play", link, database, "heartbeat", "--segment", "2", "--gain", "0.5")
    sent = [w for t in result["traffic"] if t["direction"] == "sent" for w in t["words"]]
    assert "set gain of tactor 5 to 100 after 0 ms" in sent
    assert result["finished"]


# ---- faults and failures -----------------------------------------------------------------

FAILURES = [
    (["--refuse", "1", "--refuse-reason", "5"], ["pulse", "1", "100"], "refused Pulse"),
    (["--error-ee"], ["pulse", "1", "100"], r"reported an error \(0xEE\)"),
    # A hang-up shows when the device's reader next fails, which may come after the wait.
    (["--hangup-after", "2"], ["pulse", "1", "100"], "lost the controller|did not answer"),
    (["--silent-after", "2"], ["pulse", "1", "100"], "did not answer within 3 s"),
    # The packet raw sent is not an answer.
    (["--silent-after", "2"], ["raw", "02 0a 01 04 00 11 00 01 0a", "--checksum"],
     "did not answer within 3 s"),
]


@pytest.mark.parametrize("sim_args,args,cause", FAILURES, ids=lambda x: x[0] if isinstance(x, list) else None)
def test_a_failed_operation_exits_1_naming_the_cause(sim_args, args, cause):
    sim = Simulator(*sim_args)
    try:
        result = run(args[0], sim.port, *args[1:], check=1)
        errors = [line for line in result.stderr.splitlines() if line.startswith("vibroctl:")]
        assert len(errors) == 1 and re.search(cause, errors[0]), result.stderr
    finally:
        assert sim.stop() == 0


def test_info_reads_a_failed_self_test():
    sim = Simulator("--self-test", "5")
    try:
        test = run_json("info", sim.port)["selfTest"]
        assert test["passed"] is False
        assert test["faults"] == [
            "tactor 1 (bus address 1): current too low: no tactor connected, or a broken tactor",
            "tactor 1 (bus address 1): over-voltage: the supply exceeded its safe limit"]
    finally:
        assert sim.stop() == 0


def test_missing_port_names_the_cause():
    result = run("info", "/dev/ttyUSB-no-such-port", check=1)
    assert result.stderr.startswith("vibroctl: cannot connect to /dev/ttyUSB-no-such-port: ")
    assert "no such port" in result.stderr


# ---- the simulator program ---------------------------------------------------------------

def test_simcontroller_survives_a_closed_stdout(tmp_path):
    link = str(tmp_path / "tactor")
    sim = subprocess.Popen([SIMCONTROLLER, "--firmware", "3.0", "--link", link],
                           stdout=subprocess.PIPE, text=True)
    try:
        port = sim.stdout.readline().strip()
        sim.stdout.close()  # as `port=$(simcontroller | head -1)` leaves it
        info = run_json("info", port)
        assert info["firmware"] == "3.00"
        run("pulse", link, "1", "100", check=0)
        assert sim.poll() is None
        sim.send_signal(signal.SIGINT)
        assert sim.wait(timeout=10) == 0
    finally:
        sim.kill()
        sim.wait()
    assert not os.path.lexists(link)


@pytest.mark.parametrize("flag", ["--json", "--quiet"])
def test_simcontroller_never_waits_for_an_unread_output(flag):
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)  # one page: full after a few lines
    sim = subprocess.Popen([SIMCONTROLLER, flag], stdout=writer)
    os.close(writer)
    try:
        port = b""
        while not port.endswith(b"\n") and (byte := os.read(reader, 1)):
            port += byte
        assert port.startswith(b"/dev/pts/"), port
        # Each packet of 64 commands makes a line longer than the whole pipe.
        for _ in range(4):
            run("pulse", port.decode().strip(), "1-64", "100", check=0)
        assert sim.poll() is None
        sim.send_signal(signal.SIGTERM)
        assert sim.wait(timeout=10) == 0
        left = b""
        while chunk := os.read(reader, 65536):
            left += chunk
    finally:
        sim.kill()
        sim.wait()
        os.close(reader)
    # Lines end with a newline; what follows the last one is a line cut short when the
    # simulator stopped waiting for a reader that never came.
    lines = left.decode().split("\n")[:-1]
    if flag == "--quiet":
        assert left == b""
    else:
        # What did go out is whole lines, in order.
        numbers = [json.loads(line)["packet"] for line in lines]
        assert numbers and numbers == sorted(numbers)


def test_simcontroller_keeps_its_old_flags():
    sim = Simulator("--firmware", "22", "05", "--segments", "4,8", "--chunk", "4", "2", "--junk",
                    program=SIMCONTROLLER)
    try:
        info = run_json("info", sim.port)
        assert info["firmware"] == "22.05" and info["segments"] == [[1, 4], [5, 8]]
        assert sim.wait_for_lines(1)[0].startswith("packet 1: report the firmware version")
    finally:
        assert sim.stop() == 0


def own_sim_registry(tmp_path):
    """An environment whose simulator registry is the test's own, so `ports` never probes a
    simulator another test is using."""
    return dict(os.environ, XDG_RUNTIME_DIR=str(tmp_path))


def test_ports_pipes_into_a_json_reader(tmp_path):
    pipe = subprocess.run(f"'{VIBROCTL}' ports --json --timeout 300 | python3 -m json.tool",
                          shell=True, capture_output=True, text=True, timeout=120,
                          env=own_sim_registry(tmp_path))
    assert pipe.returncode == 0, pipe.stderr
    assert isinstance(json.loads(pipe.stdout)["ports"], list)


def test_ports_lists_running_simulators_by_their_link(tmp_path):
    env = own_sim_registry(tmp_path)

    def sims():
        result = subprocess.run([VIBROCTL, "ports", "--json", "--timeout", "3000"], env=env,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        return [port for port in json.loads(result.stdout)["ports"] if port["type"] == "sim"]

    links = [str(tmp_path / "left"), str(tmp_path / "right")]
    left = Simulator("--segments", "4,8", link=links[0], env=env)
    right = Simulator(program=SIMCONTROLLER, link=links[1], env=env)
    try:
        assert sims() == [
            {"port": links[0], "type": "sim", "terminal": left.port, "answered": True,
             "firmware": "22.05", "segments": [[1, 4], [5, 8]]},
            {"port": links[1], "type": "sim", "terminal": right.port, "answered": True,
             "firmware": "22.05", "segments": [[1, 8]]},
        ]
        # Killed, a simulator leaves its announcement and link behind; neither may list it.
        left.process.kill()
        left.process.wait(timeout=10)
        assert [port["port"] for port in sims()] == [links[1]]
    finally:
        assert right.stop() == 0
    assert sims() == []


# ---- databases, play --dry-run and draw --------------------------------------------------

def test_database_round_trip(tmp_path, database):
    listed = run_json("db", "list", database)["hapsets"]
    names = sorted(h["name"] for h in listed)
    assert names == sorted(sample(f[:-5])["name"] for f in os.listdir(SAMPLES) if f.endswith(".json"))
    heartbeat = next(h for h in listed if h["name"] == "heartbeat")
    assert heartbeat["durationMs"] == 270 and heartbeat["actions"] == 3

    shown = run_json("db", "show", database, "heartbeat")
    assert shown["words"][1] == "at 0 ms: pulse tactors 1, 2 for 80 ms"
    assert shown["document"] == sample("heartbeat")

    exported = tmp_path / "heartbeat.json"
    run("db", "export", database, heartbeat["id"], "-o", str(exported), check=0)
    second = str(tmp_path / "second.db")
    run("db", "create", second, check=0)
    imported = run_json("db", "import", second, str(exported))
    assert imported["imported"][0]["id"] == heartbeat["id"] and imported["refused"] == []
    assert json.loads(run("db", "export", second, "heartbeat", check=0).stdout) == sample("heartbeat")

    deleted = run_json("db", "delete", second, heartbeat["id"])
    assert deleted["deleted"]["name"] == "heartbeat"
    assert run_json("db", "list", second)["hapsets"] == []
    assert "no Hapset named" in run("db", "show", second, "heartbeat", check=1).stderr


def test_import_names_each_refused_file(tmp_path, database):
    broken = tmp_path / "broken.json"
    broken.write_text('{"name": "x"}')
    again = os.path.join(SAMPLES, "sweep.json")
    result = run("db", "import", database, str(broken), again, "--json", check=1)
    refused = {r["file"]: r["reason"] for r in json.loads(result.stdout)["refused"]}
    assert "not a Hapset document" in refused[str(broken)]
    assert "stored already" in refused[again]
    assert result.stderr == "vibroctl: 2 of 2 files refused\n"
    assert "no database file" in run("db", "list", str(tmp_path / "none.db"), check=1).stderr


def test_files_that_are_no_hapset_database_are_named(tmp_path):
    notes = tmp_path / "notadb.db"
    notes.write_text("notes, not a database\n" * 20)
    for path in (str(notes), "/etc/passwd"):
        result = run("db", "list", path, check=1)
        assert result.stderr == (f"vibroctl: cannot read the database {path}: the file is not an "
                                 "SQLite database (HAPSET_NOT_A_DATABASE 402022)\n")
    empty = tmp_path / "empty.db"
    empty.touch()
    assert "has no Hapset table" in run("db", "list", str(empty), check=1).stderr
    assert run_json("db", "create", str(empty))["created"] is True
    assert run_json("db", "list", str(empty))["hapsets"] == []
    assert run_json("db", "create", str(empty))["created"] is False


def test_import_warns_of_what_cannot_be_played(tmp_path):
    late = sample("sweep")
    late.pop("id")
    late["name"] = "late sweep"
    late["actions"][2]["startTime"] = 300
    late["actions"][3]["tactorLocations"] = [9]
    path = tmp_path / "late.json"
    path.write_text(json.dumps(late))
    db = str(tmp_path / "late.db")
    run("db", "create", db, check=0)
    reason = ("2 actions cannot be played as written, the first: action 3 starts at 300 time "
              "units; a command waits 0 to 255")
    refused = run("db", "import", db, str(path), "--strict", "--json", check=1)
    assert json.loads(refused.stdout)["refused"] == [{"file": str(path), "reason": reason}]
    imported = run("db", "import", db, str(path), check=0)
    assert f"warning: {path}: {reason}" in imported.stderr
    assert [h["name"] for h in run_json("db", "list", db)["hapsets"]] == ["late sweep"]


@pytest.fixture
def database_with_an_unreadable_row(tmp_path, database):
    """The sample database plus one row that is not a document, about which the kit writes lines."""
    path = str(tmp_path / "unreadable.db")
    shutil.copy(database, path)
    with sqlite3.connect(path) as db:
        db.execute("INSERT INTO Hapset VALUES ('7d1e0c2b-5a49-4e38-b127-f6e5d4c3b2a1', "
                   "'unreadable', 1, 'not a document')")
    db.close()
    return path


KIT_LINE_VERBS = [
    ["db", "list", "{db}"],
    ["db", "show", "{db}", "heartbeat"],
    ["db", "import", "{db}", "{new}"],
    ["play", "--dry-run", "{db}", "heartbeat"],
    ["draw", "{db}", "heartbeat", "-o", "{svg}"],
]


@pytest.mark.parametrize("switches", [[], ["--quiet"], ["--trace"]], ids=lambda s: s[0] if s else "default")
@pytest.mark.parametrize("verb", KIT_LINE_VERBS, ids=lambda v: " ".join(v[:2]))
def test_kit_lines_never_reach_standard_output(tmp_path, database_with_an_unreadable_row,
                                               verb, switches):
    new = tmp_path / "new.json"
    document = sample("heartbeat")
    document.update(name="another", id="3c2b1a09-8f7e-4d6c-9b5a-493827160504")
    new.write_text(json.dumps(document))
    args = [a.format(db=database_with_an_unreadable_row, new=new, svg=tmp_path / "x.svg")
            for a in verb]
    result = run(*switches, *args, "--json", check=0)
    json.loads(result.stdout)
    kit_lines = [line for line in result.stderr.splitlines() if line.startswith("[")]
    if switches == ["--trace"]:
        # A play connects a device, whose lines --trace always shows (the database verbs'
        # lines depend on what the Hapset manager reports).
        assert kit_lines or verb[0] != "play", result.stderr
    else:
        assert kit_lines == [], result.stderr


def test_play_dry_run_prints_the_packets(database):
    sweep = sample("sweep")
    result = run_json("play", "--dry-run", database, "sweep", "--tactor", "3", "--time", "0.5")
    commands = [w for t in result["traffic"] for w in t["words"]]
    assert all(t["direction"] == "sent" for t in result["traffic"])
    assert len(commands) == sum(len(a["tactorLocations"]) for a in sweep["actions"])
    assert "pulse tactor 3 for 50 ms after 0 ms" in commands
    placed = run_json("play", "--dry-run", database, "heartbeat", "--segments", "4,8", "--segment", "2")
    assert "pulse tactor 5 for 80 ms after 0 ms" in [w for t in placed["traffic"] for w in t["words"]]
    assert "the Hapset's segments are 1-4, the controller's 1-2, 3-8" in run(
        "play", "--dry-run", database, "heartbeat", "--segments", "2,8", check=1).stderr
    missing = run("play", "--dry-run", database, "heartbeat", "--segments", "4,8", "--segment", "3",
                  check=1)
    assert missing.stderr.endswith("the controller has no segment 3; its 2 segments are 1-4, 5-8 "
                                   "(--segment 1 to 2)\n")
    # A one-segment Hapset on four segments: its tactor 1 lands on the tactor asked for.
    wide = run_json("play", "--dry-run", database, "sweep", "--segments", "4,8,12,16",
                    "--tactor", "6")
    assert [w.split(" for ")[0] for t in wide["traffic"] for w in t["words"]] == [
        "pulse tactor 6", "pulse tactor 7", "pulse tactor 8", "pulse tactor 5"]


@pytest.mark.parametrize("name", ["heartbeat", "sweep", "swell"])
def test_draw_makes_one_bar_per_pulse(tmp_path, database, name):
    picture = tmp_path / (name + ".svg")
    run("draw", database, name, "-o", str(picture), check=0)
    root = ElementTree.parse(picture).getroot()
    assert root.tag == SVG + "svg"
    bars = [r for r in root.iter(SVG + "rect") if r.get("class") == "pulse"]
    assert len(bars) == pulse_bars(sample(name))
    ramps = [r for r in root.iter(SVG + "rect") if r.get("class") == "ramp"]
    assert len(ramps) == sum(len(a["tactorLocations"]) for a in sample(name)["actions"]
                             if a["actionType"] == 3)
    assert all(float(b.get("width")) > 0 for b in bars)


def test_draw_places_onto_a_layout(tmp_path, database):
    picture = tmp_path / "placed.svg"
    result = run_json("draw", database, "heartbeat", "-o", str(picture), "--segments", "4,8",
                      "--tactor", "5")
    assert result["pulses"] == pulse_bars(sample("heartbeat"))
    root = ElementTree.parse(picture).getroot()
    tactors = {b.get("data-tactor") for b in root.iter(SVG + "rect") if b.get("class") == "pulse"}
    assert tactors == {"5", "6"}
    run("draw", database, "heartbeat", "-o", str(picture), "--segments", "4,8,12,16",
        "--tactor", "6", check=0)
    root = ElementTree.parse(picture).getroot()
    assert {b.get("data-tactor") for b in root.iter(SVG + "rect")
            if b.get("class") == "pulse"} == {"6", "7"}
    gains = {b.get("data-gain") for b in root.iter(SVG + "rect") if b.get("class") == "pulse"}
    assert gains == {"200.0"}
    assert run("draw", database, "heartbeat", "-o", str(picture), "--segments", "2,8", check=1).stderr
