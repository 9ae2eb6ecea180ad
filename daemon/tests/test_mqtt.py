"""tactord on a real broker (Mosquitto on loopback, anonymous clients refused): two daemons with
simulated controllers, commanded by MQTT clients in this process. Every command acts once even
when delivered twice or across a broker restart; presence is retained and the last will marks a
killed daemon offline; bad credentials and a user without the site's topics are refused; bad
payloads are answered and change nothing."""
import json
import os
import re
import signal
import subprocess
import sys
import threading

import paho.mqtt.client as mqtt
import pytest

from conftest import TACTORD, poll, tk

sys.path.insert(0, os.environ["BROKER_FIXTURE"])
from mosquitto_broker import MosquittoBroker, mosquitto_broker  # noqa: E402,F401  (the fixture)

SITE = "lab"


class MqttDaemon:
    """tactord with --mqtt and no WebSocket; its first line says where it is."""

    def __init__(self, url, name, *args):
        self.name = name
        self.process = subprocess.Popen([TACTORD, "--mqtt", url, "--name", name, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.line = self.process.stdout.readline()

    def started(self):
        return re.match(r"tactord: on mqtt://127\.0\.0\.1:\d+/%s as %s" % (SITE, self.name),
                        self.line)

    def refusal(self):
        """The daemon's exit status and complaint when it did not start."""
        status = self.process.wait(timeout=30)
        return status, self.process.stderr.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            assert self.process.wait(timeout=20) == 0


class Watcher:
    """An MQTT client that keeps the latest message of every topic under the site, and every
    message of the topics asked for."""

    def __init__(self, broker, user="kit", client_id=None, clean=True):
        self.latest = {}
        self.kept = {}
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.subscribed = threading.Event()
        self.granted = None
        self.client = mqtt.Client(client_id=client_id or "", clean_session=clean)
        self.client.username_pw_set(user, broker.users[user][0])
        self.client.reconnect_delay_set(1, 2)
        self.client.on_connect = self._connected
        self.client.on_subscribe = self._subscribed
        self.client.on_message = self._message
        self.client.connect("127.0.0.1", broker.port, keepalive=5)
        self.client.loop_start()
        assert self.connected.wait(10)

    def topics(self):
        return [f"{SITE}/#"]

    def _connected(self, client, _userdata, _flags, rc):
        if rc == 0:
            client.subscribe([(topic, 1) for topic in self.topics()])
            self.connected.set()

    def _subscribed(self, _client, _userdata, _mid, granted):
        self.granted = granted
        self.subscribed.set()

    def _message(self, _client, _userdata, message):
        with self.lock:
            self.latest[message.topic] = message.payload
            self.kept.setdefault(message.topic, []).append(message.payload)

    def get(self, topic):
        with self.lock:
            return self.latest.get(topic)

    def all(self, topic):
        with self.lock:
            return list(self.kept.get(topic, []))

    def json(self, topic):
        payload = self.get(topic)
        return json.loads(payload) if payload is not None else None

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class Commander(Watcher):
    """A client of the daemons: commands with its id and a sequence number, answers and events on
    its reply topic. Its session outlives a lost connection, so a broker restart loses nothing."""

    def __init__(self, broker, client_id, user="kit"):
        self.id = client_id
        self.reply = f"{SITE}/clients/{client_id}"
        self.seq = 0
        super().__init__(broker, user, client_id=client_id, clean=False)
        assert self.subscribed.wait(10)

    def topics(self):
        return [self.reply, f"{SITE}/+/errors"]

    def command(self, daemon, device, op, **arguments):
        self.seq += 1
        message = {"id": self.seq, "op": op, "client": self.id, "seq": self.seq,
                   "reply": self.reply, **arguments}
        self.publish(daemon, device, json.dumps(message))
        return self.seq

    def publish(self, daemon, device, payload):
        topic = f"{SITE}/{daemon}/{device}/cmd" if device else f"{SITE}/{daemon}/cmd"
        self.client.publish(topic, payload, qos=1)
        return topic

    def messages(self):
        return [json.loads(m) for m in self.all(self.reply)]

    def answers(self, request_id):
        return [m for m in self.messages() if "event" not in m and m.get("id") == request_id]

    def answer(self, request_id, timeout=15):
        found = poll(lambda: self.answers(request_id), timeout)
        assert found, f"no answer to {request_id}"
        return found[0]

    def request(self, daemon, device, op, **arguments):
        answer = self.answer(self.command(daemon, device, op, **arguments))
        assert "result" in answer, answer
        return answer["result"]

    def events(self, kind):
        return [m for m in self.messages() if m.get("event") == kind]


@pytest.fixture
def site(mosquitto_broker, simulators):
    """A broker, the watcher and two daemons: "a" with two controllers, "b" with one."""
    made = []

    def daemon(name, *devices, user="kit", password=None, extra=()):
        d = MqttDaemon(mosquitto_broker.url(user, SITE, password), name, *extra, *devices)
        made.append(d)
        return d

    sims = {"belt": simulators("belt", "--segments", "4,8", "--battery", "87"),
            "vest": simulators("vest", "--segments", "16"),
            "band": simulators("band")}
    watcher = Watcher(mosquitto_broker)
    assert watcher.subscribed.wait(10)
    yield mosquitto_broker, sims, daemon, watcher
    watcher.close()
    for d in made:
        d.stop()


def start_two(site):
    broker, sims, daemon, watcher = site
    a = daemon("a", f"belt={sims['belt'].link}", f"vest={sims['vest'].link}",
               extra=("--mqtt-keepalive", "5"))
    b = daemon("b", f"band={sims['band'].link}")
    assert a.started() and b.started(), (a.line, b.line)
    for name, device in (("a", "belt"), ("a", "vest"), ("b", "band")):
        assert poll(lambda: (watcher.json(f"{SITE}/{name}/{device}/state") or {})
                    .get("state") == "connected"), watcher.latest
    return a, b


def test_two_daemons_presence_commands_once_answers_and_events(site):
    broker, sims, daemon, watcher = site
    a, b = start_two(site)
    assert watcher.get(f"{SITE}/a/status") == b"online" == watcher.get(f"{SITE}/b/status")
    assert poll(lambda: watcher.json(f"{SITE}/a/belt/state").get("segments") == [4, 8]
                and "firmware" in watcher.json(f"{SITE}/a/belt/state"))
    belt = watcher.json(f"{SITE}/a/belt/state")
    assert (belt["daemon"], belt["firmware"]) == ("a", "22.05")

    client = Commander(broker, "c1")
    for name, device in (("a", "belt"), ("b", "band")):
        client.request(name, device, "Claim")
    client.request("a", "", "Subscribe", events=["reply"])
    sent = []
    for n in range(10):
        for name, device in (("a", "belt"), ("b", "band")):
            sent.append(client.command(name, device, "Pulse", tactor=1, durationMs=10 * (n + 1)))
    # A command the broker hands over again (same client, same sequence number) acts once:
    # a copy that comes while it runs is passed over, one that comes later gets the same answer.
    repeated = json.dumps({"id": "again", "op": "Pulse", "tactor": 2, "durationMs": 250,
                           "client": "c1", "seq": 1000, "reply": client.reply})
    for _ in range(2):
        client.publish("a", "belt", repeated)
    first = client.answer("again")
    assert (first["client"], first["seq"], first["result"]) == ("c1", 1000, 0)
    client.publish("a", "belt", repeated)
    assert poll(lambda: len(client.answers("again")) >= 2)
    assert all(answer == first for answer in client.answers("again"))
    assert all(client.answer(i)["result"] == 0 for i in sent)
    for sim in (sims["belt"], sims["band"]):
        pulses = poll(lambda: len(sim.commands("Pulse")) >= 10 and sim.commands("Pulse"))
        durations = [int(re.search(r"for (\d+) ms", c["words"]).group(1)) for c in pulses]
        expected = [10 * (n + 1) for n in range(10)] + ([250] if sim is sims["belt"] else [])
        assert sorted(durations) == sorted(expected)
    assert client.request("a", "belt", "WaitDeviceIdle", timeoutMs=10000) == 0

    # Events the client asked for come to its reply topic; telemetry has a topic of its own.
    client.request("a", "belt", "ReadBatteryLevel")
    battery = poll(lambda: [e for e in client.events("reply")
                            if (e.get("decoded") or {}).get("kind") == "battery"])
    assert battery[0]["device"] == "belt" and battery[0]["decoded"]["value"] == 87
    sample = poll(lambda: watcher.json(f"{SITE}/a/belt/telemetry"), 5)
    assert sample["event"] == "telemetry" and sample["capacity"] > 0
    listed = client.request("b", "", "ListDevices")
    assert [d["name"] for d in listed] == ["band"]

    # A device that goes and a daemon that stops cleanly say so.
    sims["vest"].stop()
    assert poll(lambda: watcher.json(f"{SITE}/a/vest/state")["state"] == "gone")
    sims["vest"].start()
    assert poll(lambda: watcher.json(f"{SITE}/a/vest/state")["state"] == "back")
    b.stop()
    assert poll(lambda: watcher.get(f"{SITE}/b/status") == b"offline")
    band = watcher.json(f"{SITE}/b/band/state")
    assert (band["state"], band["reason"]) == ("stopped", "the daemon stopped")
    client.close()


def test_a_killed_daemon_is_offline_by_its_last_will(site):
    broker, sims, daemon, watcher = site
    a, b = start_two(site)
    a.process.send_signal(signal.SIGKILL)
    a.process.wait(timeout=10)
    # The broker must give up on the daemon within its keep-alive (5 s) and one second.
    assert poll(lambda: watcher.get(f"{SITE}/a/status") == b"offline", timeout=5 + 1)
    assert watcher.get(f"{SITE}/b/status") == b"online"


def test_broker_restart_mid_stream_every_command_acts_once(site):
    broker, sims, daemon, watcher = site
    a, b = start_two(site)
    client = Commander(broker, "c2")
    client.request("a", "belt", "Claim")
    sent = []
    for n in range(60):
        sent.append(client.command("a", "belt", "Pulse", tactor=3, durationMs=10 * (n + 1)))
        if n == 20:
            broker.restart()  # commands 21.. are sent while the broker is down or back
    answers = [client.answer(i, timeout=30) for i in sent]
    # Each command either acted (answer 0) or failed with a clear error; none acted twice.
    failed = [a for a in answers if "error" in a]
    assert all(set(a["error"]) >= {"code", "name", "text"} for a in failed)
    pulses = poll(lambda: len(sims["belt"].commands("Pulse")) >= len(sent) - len(failed) and
                  sims["belt"].commands("Pulse"))
    durations = [int(re.search(r"for (\d+) ms", c["words"]).group(1)) for c in pulses]
    assert len(durations) == len(set(durations)) == len(sent) - len(failed)
    # The daemons came back by themselves, announced again and take new commands.
    assert poll(lambda: watcher.get(f"{SITE}/a/status") == b"online" and
                watcher.get(f"{SITE}/b/status") == b"online")
    assert client.request("b", "band", "Claim") == "shared"
    client.close()


@pytest.mark.parametrize("user, password, complaint", [
    ("kit", "not-the-password", "wrong user name or password"),
    ("nobody", None, "wrong user name or password"),
    ("stranger", None, "refused the command topics"),
])
def test_refused_credentials_and_topics(site, user, password, complaint):
    broker, sims, daemon, watcher = site
    refused = daemon("x", f"band={sims['band'].link}", user=user, password=password)
    status, stderr = refused.refusal()
    assert status == 1 and complaint in stderr, stderr
    assert watcher.get(f"{SITE}/x/status") is None


def test_a_user_without_the_sites_topics_commands_nothing(site):
    broker, sims, daemon, watcher = site
    a, b = start_two(site)
    stranger = Watcher(broker, "stranger")
    assert stranger.subscribed.wait(10)
    stranger.client.publish(f"{SITE}/b/band/cmd", json.dumps(
        {"id": 1, "op": "Claim", "client": "s", "seq": 1,
         "reply": f"{SITE}/clients/s"}), qos=1).wait_for_publish(10)
    # A legitimate client's command, sent after, is answered after anything of the stranger's
    # would have been: the device still has no claim.
    client = Commander(broker, "c3")
    band = client.request("b", "", "ListDevices")[0]
    assert band["claims"] == {"shared": 0, "exclusive": False}
    stranger.close()
    client.close()


def test_tls_with_the_password_from_a_file(simulators, tmp_path):
    sim = simulators("belt")
    secret = tmp_path / "secret"
    secret.write_text("kit-secret\n")
    with MosquittoBroker(tls=True) as broker:
        d = MqttDaemon(f"mqtts://kit@127.0.0.1:{broker.tls_port}/{SITE}", "t",
                       "--mqtt-ca-file", broker.ca_file, "--mqtt-password-file", str(secret),
                       f"belt={sim.link}")
        try:
            assert re.match(r"tactord: on mqtts://127\.0\.0\.1:%d/%s as t" %
                            (broker.tls_port, SITE), d.line), (d.line, d.process.poll())
        finally:
            d.stop()


BAD = [
    # payload, where the answer goes (the reply topic or the daemon's errors topic), error name
    (b"not json", "errors", "TACTORD_MALFORMED_REQUEST"),
    (b"[1, 2]", "errors", "TACTORD_MALFORMED_REQUEST"),
    (b"x" * 70000, "errors", "TACTORD_MESSAGE_TOO_LARGE"),
    ({"op": "Claim", "client": "c4", "seq": 1}, "errors", "TACTORD_BAD_ARGUMENT"),
    ({"op": "Claim", "client": "c4", "seq": 1, "reply": "elsewhere/c4"}, "errors",
     "TACTORD_BAD_ARGUMENT"),
    ({"op": "Claim", "seq": 1}, "reply", "TACTORD_BAD_ARGUMENT"),
    ({"op": "Claim", "client": "c/4", "seq": 1}, "reply", "TACTORD_BAD_ARGUMENT"),
    ({"op": "Claim", "client": "c4", "seq": -1}, "reply", "TACTORD_BAD_ARGUMENT"),
    ({"op": "Claim", "client": "c4", "seq": "1"}, "reply", "TACTORD_BAD_ARGUMENT"),
    ({"op": "Claim", "client": "c4", "seq": 2, "device": "vest"}, "reply",
     "TACTORD_BAD_ARGUMENT"),
    ({"op": "Fly", "client": "c4", "seq": 3}, "reply", "TACTORD_UNKNOWN_OPERATION"),
    ({"op": "Pulse", "client": "c4", "seq": 4, "tactor": "one", "durationMs": 10}, "reply",
     "TACTORD_BAD_ARGUMENT"),
    ({"op": "Pulse", "client": "c4", "seq": 5, "tactor": 1, "durationMs": 10}, "reply",
     "TACTORD_NOT_CLAIMED"),
]


def test_malformed_payloads_are_answered_and_change_nothing(site):
    broker, sims, daemon, watcher = site
    a, b = start_two(site)
    client = Commander(broker, "c4")
    before = client.request("a", "", "ListDevices")
    for n, (payload, where, name) in enumerate(BAD):
        if isinstance(payload, dict):
            payload = dict(payload, id=f"bad-{n}")
            if where == "reply":
                payload.setdefault("reply", client.reply)
            payload = json.dumps(payload)
        topic = client.publish("a", "belt", payload)
        if where == "errors":
            found = poll(lambda: len(client.all(f"{SITE}/a/errors")) > len(
                [p for p, w, _ in BAD[:n] if w == "errors"]))
            assert found, payload[:80]
            report = json.loads(client.all(f"{SITE}/a/errors")[-1])
            assert (report["topic"], report["error"]["name"]) == (topic, name)
        else:
            assert client.answer(f"bad-{n}")["error"]["name"] == name, payload[:80]
    # A sequence number far below the client's highest may belong to a command that acted
    # already: it is refused, not acted on.
    other = {"client": "c5", "reply": client.reply}
    client.publish("a", "belt", json.dumps({"id": "high", "op": "Hello", "seq": 5000, **other}))
    assert "result" in client.answer("high")
    client.publish("a", "belt", json.dumps({"id": "low", "op": "Pulse", "tactor": 1,
                                            "durationMs": 10, "seq": 3000, **other}))
    assert client.answer("low")["error"]["name"] == "TACTORD_STALE_SEQUENCE"
    after = client.request("a", "", "ListDevices")
    assert after == before
    assert not sims["belt"].commands("Pulse") and not sims["belt"].commands("Stop")
    client.close()


def test_site_client_lists_presence_requests_and_receives_events(site):
    broker, sims, daemon, watcher = site
    a, b = start_two(site)
    with tk.Site(broker.url("kit", SITE)) as lab:
        assert lab.wait_for(lambda s: s.daemons() == {"a": "online", "b": "online"} and
                            len(s.devices()) == 3)
        assert [(d["daemon"], d["name"], d["state"]) for d in lab.devices()] == [
            ("a", "belt", "connected"), ("a", "vest", "connected"), ("b", "band", "connected")]
        assert lab.claim("a", "belt") == "shared"
        lab.subscribe("a", "reply", devices=["belt"])
        assert lab.request("a", "ReadBatteryLevel", device="belt") == 0
        battery = lab.next_event("reply", where=lambda e: e["decoded"]["kind"] == "battery")
        assert battery["decoded"]["value"] == 87
        with pytest.raises(tk.DaemonError) as error:
            lab.pulse("b", "band", 1, 100)
        assert error.value.name == "TACTORD_NOT_CLAIMED"
        b.stop()
        assert lab.wait_for(lambda s: s.daemons()["b"] == "offline")
        assert lab.devices("b")[0]["state"] == "offline"
    with pytest.raises(tk.DaemonError, match="did not take"):
        tk.Site(broker.url("kit", SITE, password="wrong"), timeout=5)
