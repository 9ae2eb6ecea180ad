"""The kit's own Connect reaching a device of a daemon on an MQTT broker
(mqtt://USER:PASSWORD@HOST:PORT/SITE/DAEMON/NAME): the native package and vibroctl, unchanged,
against a real Mosquitto, a real daemon and a simulated controller."""
import errno
import json
import os
import re
import subprocess
import threading

import paho.mqtt.client as mqtt
import pytest

from conftest import poll, tk
from test_mqtt import SITE, MosquittoBroker, MqttDaemon, Watcher, mosquitto_broker  # noqa: F401,E501

VIBROCTL = os.environ["VIBROCTL"]


@pytest.fixture
def on_broker(mosquitto_broker, simulators):
    """Daemon "a" on the broker with one simulated controller named belt, once it is connected."""
    sim = simulators("belt", "--battery", "77")
    daemon = MqttDaemon(mosquitto_broker.url("kit", SITE), "a", f"belt={sim.link}")
    watcher = Watcher(mosquitto_broker)
    try:
        assert daemon.started(), daemon.line
        assert poll(lambda: (watcher.json(f"{SITE}/a/belt/state") or {}).get("state")
                    == "connected"), watcher.latest
        yield mosquitto_broker, sim, daemon
    finally:
        watcher.close()
        daemon.stop()


def port_of(broker, device="belt", daemon="a", user="kit", password=None):
    url = broker.url(user, SITE, password)
    return f"{url}/{daemon}/{device}"


def durations(sim, tactor):
    return sorted(int(re.search(r"for (\d+) ms", c["words"]).group(1))
                  for c in sim.commands("Pulse") if f"tactor {tactor} " in c["words"])


def test_connect_pulse_and_replies_through_the_broker(on_broker):
    broker, sim, daemon = on_broker
    replies = []
    with tk.Kit(quiet=True) as kit:
        device = kit.connect(port_of(broker), on_reply=replies.append)
        assert poll(lambda: device.firmware is not None)
        assert poll(lambda: device.segments)
        sent = [40 + 10 * n for n in range(6)]
        for duration in sent:
            device.pulse(3, duration)
        device.read_battery()
        assert poll(lambda: device.battery is not None)
        assert device.battery.level == 77
        device.wait_idle()
        # Each packet published once with its own sequence number reaches the controller once.
        assert poll(lambda: durations(sim, 3) == sent)
        stats = device.stats()
        # The kit batches the pulses into packets of its own, as on a local port.
        assert stats.commands_queued >= 3 + len(sent)
        assert stats.packets_written >= 3 and stats.acknowledgements >= 1
    assert durations(sim, 3) == sent
    kinds = {type(reply).__name__ for reply in replies}
    assert {"FirmwareVersion", "BatteryLevel", "Acknowledgement"} <= kinds, kinds


def claim_exclusively(broker, daemon, device):
    """A plain MQTT client of the daemon that holds device exclusively; returns the client."""
    answered = threading.Event()
    client = mqtt.Client(client_id="holder")
    client.username_pw_set("kit", broker.users["kit"][0])
    reply = f"{SITE}/clients/holder"
    client.on_message = lambda _c, _u, message: answered.set()
    client.connect("127.0.0.1", broker.port, keepalive=5)
    client.subscribe(reply, 1)
    client.loop_start()
    request = {"id": 1, "op": "Claim", "device": device, "mode": "exclusive", "client": "holder",
               "seq": 1, "reply": reply}
    client.publish(f"{SITE}/{daemon}/{device}/cmd", json.dumps(request), qos=1)
    assert answered.wait(10)
    return client


@pytest.mark.parametrize("case,reason_part,code", [
    ("wrong password", "refused the user name or password", errno.EACCES),
    ("unknown device", "has no device \"nothing\"", errno.ENODEV),
    ("unknown daemon", "has never been on the broker", errno.ENODEV),
    ("no broker", "no MQTT broker listens", errno.ECONNREFUSED),
    ("claimed exclusively", "claimed exclusively", errno.EBUSY),
    ("no daemon level", "SITE/DAEMON/NAME", errno.EINVAL),
])
def test_connect_failures_name_their_reason(on_broker, case, reason_part, code):
    broker, sim, daemon = on_broker
    holder = None
    port = {
        "wrong password": port_of(broker, password="wrong"),
        "unknown device": port_of(broker, device="nothing"),
        "unknown daemon": port_of(broker, daemon="nobody"),
        "no broker": "mqtt://kit:kit-secret@127.0.0.1:1/lab/a/belt",
        "claimed exclusively": port_of(broker),
        "no daemon level": f"mqtt://kit:kit-secret@127.0.0.1:{broker.port}/{SITE}/belt",
    }[case]
    if case == "claimed exclusively":
        holder = claim_exclusively(broker, "a", "belt")
    try:
        with tk.Kit(quiet=True) as kit:
            with pytest.raises(tk.ConnectError) as failure:
                kit.connect(port)
        assert failure.value.code == 202001
        assert failure.value.errno == code, failure.value.reason
        assert reason_part in failure.value.reason, failure.value.reason
    finally:
        if holder:
            holder.disconnect()
            holder.loop_stop()


def test_the_password_comes_from_the_environment_and_a_stopped_daemon_ends_the_device(
        on_broker, monkeypatch):
    broker, sim, daemon = on_broker
    port = f"mqtt://kit@127.0.0.1:{broker.port}/{SITE}/a/belt"
    with tk.Kit(quiet=True) as kit:
        monkeypatch.delenv("TACTORD_MQTT_PASSWORD", raising=False)
        monkeypatch.delenv("TACTORD_MQTT_PASSWORD_FILE", raising=False)
        with pytest.raises(tk.ConnectError) as failure:
            kit.connect(port)
        assert failure.value.errno == errno.EACCES
        monkeypatch.setenv("TACTORD_MQTT_PASSWORD", broker.users["kit"][0])
        device = kit.connect(port)
        assert poll(lambda: device.firmware is not None)
        # The daemon's clean stop marks it offline: the device here stops as one whose port
        # failed, and a new connect is told the daemon is offline.
        daemon.stop()
        assert poll(lambda: device.closed)
        assert [e.code for e in kit.take_errors()] == [202011]
        with pytest.raises(tk.ConnectError) as failure:
            kit.connect(port)
        assert failure.value.errno == errno.ENODEV
        assert "is offline" in failure.value.reason, failure.value.reason


def test_vibroctl_drives_a_device_through_the_broker(on_broker):
    broker, sim, daemon = on_broker
    result = subprocess.run([VIBROCTL, "pulse", port_of(broker), "2", "100"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert any(line.startswith("<- acknowledged") for line in result.stdout.splitlines())
    assert poll(lambda: durations(sim, 2) == [100])


def test_mqtts_checks_the_broker_against_the_given_authority(simulators, monkeypatch):
    sim = simulators("belt")
    with MosquittoBroker(tls=True) as broker:
        daemon = MqttDaemon(broker.url("kit", SITE), "a", f"belt={sim.link}")
        try:
            assert daemon.started(), daemon.line
            port = broker.tls_url("kit", SITE) + "/a/belt"
            with tk.Kit(quiet=True) as kit:
                # The system's authorities do not know the test's own.
                monkeypatch.delenv("TACTORD_MQTT_CA_FILE", raising=False)
                with pytest.raises(tk.ConnectError) as failure:
                    kit.connect(port)
                assert failure.value.errno == errno.ECONNABORTED, failure.value.reason
                monkeypatch.setenv("TACTORD_MQTT_CA_FILE", broker.ca_file)
                device = poll(lambda: _connected(kit, port))
                assert device and poll(lambda: device.firmware is not None)
                device.pulse(5, 120)
                assert poll(lambda: durations(sim, 5) == [120])
        finally:
            daemon.stop()


def _connected(kit, port):
    try:
        return kit.connect(port)
    except tk.ConnectError:
        return None
