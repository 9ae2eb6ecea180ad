"""tactord on an MQTT broker against its floors, in one run (scripts/bench.sh runs it):

1. latency: a command published on a device's command topic until the simulated controller reads
   the packet (p50), over the floor: the direct call (tactorkit, ctypes into Pulse) plus a broker
   round trip (a QoS 1 publish until the same client receives it back through the same broker).
   Goal: at most 1.3. The same for the kit's own Pulse on the daemon's device through the broker
   (the port name mqtt://.../SITE/DAEMON/NAME), timed from the call to the pty.
2. death: a daemon killed with SIGKILL, and one frozen with SIGSTOP (its connection stays open, as
   when a machine hangs), until a client sees its status turn offline (the broker's last will),
   against the keep-alive the daemon asked for plus one second. Goal: within it.

Usage: tactord_mqtt_bench.py TACTORD SIMCONTROLLER (with the package on PYTHONPATH; the broker
fixture is found beside this file)."""
import json
import os
import queue
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt

import tactorkit as tk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "broker"))
from mosquitto_broker import MosquittoBroker  # noqa: E402

TACTORD, SIMCONTROLLER = sys.argv[1:3]
SAMPLES = 300
KEEPALIVE = 5
SITE = "bench"


def simulator(*args):
    process = subprocess.Popen([SIMCONTROLLER, "--json", *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True)
    return process, process.stdout.readline().strip()


def received_ns(process):
    """The monotonic time at which the simulator read its next packet holding a pulse."""
    while True:
        packet = json.loads(process.stdout.readline())
        if any(c["name"] == "Pulse" for c in packet["commands"]):
            return packet["receivedNs"]


class Client:
    """A paho client that hands every message it receives to a queue."""

    def __init__(self, broker, topics):
        self.inbox = queue.Queue()
        self.client = mqtt.Client(client_id="bench-client")
        self.client.username_pw_set("kit", broker.users["kit"][0])
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.on_message = lambda _c, _u, m: self.inbox.put(
            (time.monotonic_ns(), m.topic, m.payload))
        self.client.connect("127.0.0.1", broker.port)
        # As the daemon does: a command must not wait behind the acknowledgement of an answer.
        self.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client.subscribe([(t, 1) for t in topics])
        self.client.loop_start()
        assert subscribed.wait(10)

    def next(self, topic, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            when, got, payload = self.inbox.get(timeout=max(0.01, deadline - time.monotonic()))
            if got == topic:
                return when, payload

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def daemon(broker, name, *devices):
    process = subprocess.Popen([TACTORD, "--mqtt", broker.url("kit", SITE), "--name", name,
                                "--mqtt-keepalive", str(KEEPALIVE), *devices],
                               stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().startswith("tactord: on mqtt://")
    return process


def latency(broker):
    process, port = simulator()
    with tk.Kit(quiet=True) as kit, kit.connect(port) as device:
        direct = []
        for n in range(SAMPLES):
            began = time.monotonic_ns()
            device.pulse(tactor=n % 8 + 1, ms=10)
            direct.append(received_ns(process) - began)
    process.terminate()

    reply = f"{SITE}/clients/bench"
    client = Client(broker, [reply, f"{SITE}/echo"])
    trips = []
    for n in range(SAMPLES):
        began = time.monotonic_ns()
        client.client.publish(f"{SITE}/echo", b"x" * 100, qos=1)
        trips.append(client.next(f"{SITE}/echo")[0] - began)

    process, port = simulator("--link", "/tmp/tactord-mqtt-bench")
    d = daemon(broker, "d", "belt=/tmp/tactord-mqtt-bench")
    seq = 0

    def command(op, **arguments):
        nonlocal seq
        seq += 1
        client.client.publish(f"{SITE}/d/belt/cmd", json.dumps(
            {"id": seq, "op": op, "client": "bench", "seq": seq, "reply": reply, **arguments}),
            qos=1)
        return seq

    deadline = time.monotonic() + 20
    while True:
        command("Claim")
        answer = json.loads(client.next(reply)[1])
        if "result" in answer:
            break
        assert time.monotonic() < deadline, answer
        time.sleep(0.1)
    # The claim can come before the daemon's handshake with the controller is done: a first,
    # untimed pulse waits for the device to take commands.
    while True:
        command("Pulse", tactor=1, durationMs=10)
        answer = json.loads(client.next(reply)[1])
        if answer.get("result") == 0:
            received_ns(process)
            break
        assert time.monotonic() < deadline, answer
        time.sleep(0.1)
    remote = []
    for n in range(SAMPLES):
        began = time.monotonic_ns()
        command("Pulse", tactor=n % 8 + 1, durationMs=10)
        # The answer first: a command refused would leave the simulator with nothing to read.
        answer = json.loads(client.next(reply)[1])
        assert answer.get("result") == 0, answer
        remote.append(received_ns(process) - began)
    # The kit's own Pulse on the daemon's device through the broker (mqtt:// port name): the
    # packet is a WriteToBoard command, timed to the pty as the others.
    kit_remote = []
    with tk.Kit(quiet=True) as kit, kit.connect(broker.url("kit", SITE) + "/d/belt") as device:
        device.wait_idle(10)
        for n in range(SAMPLES):
            began = time.monotonic_ns()
            device.pulse(tactor=n % 8 + 1, ms=10)
            kit_remote.append(received_ns(process) - began)
            # The next pulse starts from an idle device, as the direct one's did.
            device.wait_idle(10)
    d.terminate()
    d.wait()
    process.terminate()
    client.close()
    return tuple(statistics.median(x) / 1000 for x in (direct, trips, remote, kit_remote))


def death(broker, how, name):
    """Milliseconds from signalling a daemon (SIGKILL: the process dies and its connection
    closes; SIGSTOP: it freezes with its connection open, as a machine that hangs) until its
    status reads offline."""
    client = Client(broker, [f"{SITE}/{name}/status"])
    d = daemon(broker, name)
    while client.next(f"{SITE}/{name}/status")[1] != b"online":
        pass
    began = time.monotonic_ns()
    d.send_signal(how)
    while True:
        when, payload = client.next(f"{SITE}/{name}/status", timeout=KEEPALIVE * 3)
        if payload == b"offline":
            break
    d.kill()
    d.wait()
    client.close()
    return (when - began) / 1e6


def main():
    # Without TCP_NODELAY on its side the broker holds a command to the daemon back behind its
    # own acknowledgement of the daemon's last answer (Nagle's algorithm): a latency-minded site
    # sets it, and the floor is measured through the same broker.
    with MosquittoBroker(options=["set_tcp_nodelay true"]) as broker:
        direct, trip, remote, kit_remote = latency(broker)
        killed = death(broker, signal.SIGKILL, "e")
        frozen = death(broker, signal.SIGSTOP, "f")
    floor = direct + trip
    print("| figure | tactord | floor | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| command through the broker → pty p50 (µs) | {remote:.0f} | {direct:.0f} direct + "
          f"{trip:.0f} broker round trip | {remote / floor:.2f} | ≤ 1.3 |")
    print(f"| kit Pulse on mqtt://…/d/belt → pty p50 (µs) | {kit_remote:.0f} | {direct:.0f} direct"
          f" + {trip:.0f} broker round trip | {kit_remote / floor:.2f} | ≤ 1.3 |")
    bound = (KEEPALIVE + 1) * 1000
    print(f"| daemon killed (SIGKILL) → offline seen (ms) | {killed:.0f} | keep-alive {KEEPALIVE} s"
          f" + 1 s | {killed / bound:.2f} | ≤ 1 |")
    print(f"| daemon frozen (SIGSTOP) → offline seen (ms) | {frozen:.0f} | keep-alive {KEEPALIVE} s"
          f" + 1 s | {frozen / bound:.2f} | ≤ 1 |")


if __name__ == "__main__":
    main()
