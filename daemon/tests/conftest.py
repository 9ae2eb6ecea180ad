"""Fixtures for tactord's tests: simulated controller programs, the daemon itself started on a
free loopback port, and clients whose every message is checked against the protocol's schemas."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import jsonschema
import pytest

TACTORD = os.environ["TACTORD"]
SIMCONTROLLER = os.environ["SIMCONTROLLER"]
SCHEMAS = os.environ["TACTORD_SCHEMAS"]
sys.path.insert(0, os.environ["TACTORKIT_SOURCE"])

import tactorkit as tk  # noqa: E402


def poll(check, timeout=15.0, step=0.02):
    """Polls check() until it answers something true; generous, as the tests run under load."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Simulator:
    """A simulated controller program behind a symbolic link, as a stable port name is."""

    def __init__(self, link, *args):
        self.link = link
        self.args = args
        self.packets = []
        self.start()

    def start(self):
        self.process = subprocess.Popen([SIMCONTROLLER, "--json", "--link", self.link,
                                         *self.args], stdout=subprocess.PIPE, text=True)
        self.port = self.process.stdout.readline().strip()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.packets.append(json.loads(line))

    def commands(self, name=None):
        return [c for p in list(self.packets) for c in p["commands"]
                if name is None or c["name"] == name]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.reader.join(timeout=10)


class Daemon:
    """tactord on 127.0.0.1 with a free port; its first line names the port."""

    def __init__(self, *args, env=None):
        self.process = subprocess.Popen([TACTORD, "--listen", "127.0.0.1:0", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        line = self.process.stdout.readline()
        match = re.match(r"tactord: listening on http://127\.0\.0\.1:(\d+)/", line)
        assert match, (line, self.process.stderr.read() if self.process.poll() is not None else "")
        self.port = int(match.group(1))
        self.http = f"http://127.0.0.1:{self.port}/"
        self.url = f"ws://127.0.0.1:{self.port}/ws"

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=20)
        return status


class Schemas:
    def __init__(self):
        self.store = {}
        for folder, _, files in os.walk(SCHEMAS):
            for name in files:
                if name.endswith(".json"):
                    with open(os.path.join(folder, name)) as file:
                        schema = json.load(file)
                    self.store[schema["$id"]] = schema
        self.resolver = jsonschema.RefResolver("", {}, store=self.store)

    def check(self, schema_id, message):
        jsonschema.validate(message, self.store[schema_id], resolver=self.resolver)

    def check_result(self, op, result):
        jsonschema.validate(result, self.store[f"tactord:request/{op}"]["x-result"],
                            resolver=self.resolver)

    def check_incoming(self, message):
        if "event" in message:
            self.check(f"tactord:event/{message['event']}", message)
        else:
            self.check("tactord:answer", message)


SCHEMA_SET = Schemas()
OPS_WITH_SCHEMA = {key.split("/", 1)[1] for key in SCHEMA_SET.store if key.startswith("tactord:request/")}


class CheckedClient(tk.DaemonClient):
    """A DaemonClient whose requests, answers and events are held to the schemas."""

    def __init__(self, *args, **kwargs):
        self.schema_failures = []
        self.ops = {}
        self.whole_answers = {}  # id: the answer message as it came, with its additive fields
        super().__init__(*args, **kwargs)

    def send(self, op, **arguments):
        request = {"id": 0, "op": op, **arguments}
        if f"tactord:request/{op}" in SCHEMA_SET.store:
            SCHEMA_SET.check(f"tactord:request/{op}", request)
        request_id = super().send(op, **arguments)
        self.ops[request_id] = op
        return request_id

    def _received(self, message):
        try:
            if "event" not in message:
                self.whole_answers[message.get("id")] = message
            SCHEMA_SET.check_incoming(message)
            op = self.ops.get(message.get("id"))
            if "result" in message and op in OPS_WITH_SCHEMA:
                SCHEMA_SET.check_result(op, message["result"])
        except jsonschema.ValidationError as error:
            self.schema_failures.append((message, error.message))


@pytest.fixture
def schemas():
    return SCHEMA_SET


@pytest.fixture
def tmp_link(tmp_path):
    return lambda name="sim": str(tmp_path / name)


@pytest.fixture
def simulators(tmp_path):
    made = []

    def make(name="sim", *args):
        sim = Simulator(str(tmp_path / name), *args)
        made.append(sim)
        return sim

    yield make
    for sim in made:
        sim.stop()


@pytest.fixture
def daemons():
    made = []

    def make(*args, env=None):
        daemon = Daemon(*args, env=env)
        made.append(daemon)
        return daemon

    yield make
    for daemon in made:
        if daemon.process.poll() is None:
            assert daemon.stop() == 0


@pytest.fixture
def clients():
    made = []

    def make(url, **kwargs):
        client = CheckedClient(url, **kwargs)
        SCHEMA_SET.check("tactord:event/hello", client.hello)
        made.append(client)
        return client

    yield make
    for client in made:
        client.close()
    for client in made:
        assert not client.schema_failures, client.schema_failures[:3]
