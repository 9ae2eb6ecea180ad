"""tactord against the kit used directly, in one run, as ratios to floors measured by this same
program (scripts/bench.sh runs it):

1. latency: a WebSocket client's Pulse until the simulated controller reads the packet (p50),
   over the direct call's (tactorkit, ctypes into Pulse) plus a loopback WebSocket one-way trip
   (half the round trip of the daemon's cheapest request). Goal: at most 1.5.
2. sharing: 8 clients streaming to one device through the daemon at full rate (blocks of
   QueueCommandColumns, waiting for capacity), aggregate actions/s, over the C `stream` example
   driving a device alone. Goal: at least 0.8. Both send SHARED_PULSES: the simulated
   controller takes up to a million and more actions a second, so a run of fewer would last
   tens of milliseconds and measure its own start rather than streaming.
3. idle: the daemon's CPU with 4 connected devices and 4 idle clients over 10 s, also once the
   clients subscribed to the timeline and unsubscribed again. Goal: about 0 %.

Usage: tactord_bench.py TACTORD SIMCONTROLLER STREAM (with the package on PYTHONPATH)."""
import contextlib
import json
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import threading
import time

import tactorkit as tk

TACTORD, SIMCONTROLLER, STREAM = sys.argv[1:4]
SAMPLES = 300
SHARED_PULSES = 400000
CLIENTS = 8
BLOCK = 1000


@contextlib.contextmanager
def simulator(*args, link=None):
    command = [SIMCONTROLLER, *args] + (["--link", link] if link else [])
    with subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          text=True) as process:
        try:
            yield process, process.stdout.readline().strip()
        finally:
            process.terminate()


@contextlib.contextmanager
def daemon(*devices):
    with subprocess.Popen([TACTORD, "--listen", "127.0.0.1:0", *devices],
                          stdout=subprocess.PIPE, text=True) as process:
        try:
            port = re.search(r":(\d+)/", process.stdout.readline()).group(1)
            url = f"ws://127.0.0.1:{port}/ws"
            with tk.DaemonClient(url) as probe:
                deadline = time.monotonic() + 20
                while any(d["state"] != "connected" for d in probe.devices()):
                    assert time.monotonic() < deadline, "the devices did not connect"
                    time.sleep(0.05)
            yield process, url
        finally:
            process.terminate()


def received_ns(process):
    """The monotonic time at which the simulator read its next packet holding a pulse."""
    while True:
        packet = json.loads(process.stdout.readline())
        if any(c["name"] == "Pulse" for c in packet["commands"]):
            return packet["receivedNs"]


def latency():
    with simulator("--json") as (process, port), tk.Kit(quiet=True) as kit:
        with kit.connect(port) as device:
            direct = []
            for n in range(SAMPLES):
                began = time.monotonic_ns()
                device.pulse(tactor=n % 8 + 1, ms=10)
                direct.append(received_ns(process) - began)
    with simulator("--json", link="/tmp/tactord-bench-latency") as (process, port):
        with daemon("belt=/tmp/tactord-bench-latency") as (_, url), tk.DaemonClient(url) as c:
            c.claim("belt")
            remote, trips = [], []
            for n in range(SAMPLES):
                began = time.monotonic_ns()
                c.pulse("belt", n % 8 + 1, 10)
                remote.append(received_ns(process) - began)
                began = time.monotonic_ns()
                c.request("Unsubscribe", events=[])
                trips.append(time.monotonic_ns() - began)
    d, r, w = (statistics.median(x) / 1000 for x in (direct, remote, trips))
    return d, w / 2, r


def stream(url, client, count, ready, done):
    """One client streaming count pulses in blocks that the daemon queues whole, waiting for
    room itself; tells done when every block was answered."""
    with tk.DaemonClient(url, timeout=60) as c:
        c.claim("belt")
        tactors = [(client + n) % 8 + 1 for n in range(count)]
        ready.wait()
        # Blocks are sent ahead of their answers (the daemon keeps their order), so the device's
        # list never runs dry while the next block is on its way. The blocks go by columns, the
        # form meant for streaming.
        sent = [(c.send("QueueCommandColumns", device="belt", waitMs=10000,
                        columns={"kind": 1, "tactor": tactors[start:start + BLOCK], "value": 10}),
                 len(tactors[start:start + BLOCK]))
                for start in range(0, count, BLOCK)]
        for request_id, size in sent:
            assert c.answer(request_id, timeout=60) == size, "the device stopped taking commands"
        done.put(client)


def sharing():
    with simulator("--quiet") as (_, port):
        output = subprocess.run([STREAM, port, str(SHARED_PULSES)], check=True, timeout=120,
                                capture_output=True, text=True).stdout
        alone = float(re.search(r"([\d.]+) actions/s", output).group(1))
    with simulator("--quiet", link="/tmp/tactord-bench-share"):
        with daemon("belt=/tmp/tactord-bench-share") as (_, url), \
                tk.DaemonClient(url, timeout=60) as watcher:
            # Each client is a process of its own, as programs sharing a device are; threads of
            # one interpreter would measure the interpreter's lock instead of the daemon.
            context = multiprocessing.get_context("fork")
            ready, done = context.Barrier(CLIENTS + 1), context.Queue()
            count = SHARED_PULSES // CLIENTS
            workers = [context.Process(target=stream, args=(url, i, count, ready, done))
                       for i in range(CLIENTS)]
            for worker in workers:
                worker.start()
            ready.wait()
            began = time.perf_counter()
            # The run ends when the last pulse was answered, as the direct client's does: the
            # clients' own exits are not part of it.
            for _ in workers:
                done.get(timeout=120)
            watcher.request("WaitDeviceIdle", device="belt", timeoutMs=30000)
            shared = count * CLIENTS / (time.perf_counter() - began)
            for worker in workers:
                worker.join()
                assert worker.exitcode == 0, "a client failed"
    return alone, shared


def idle(watched_timeline=False):
    """watched_timeline: each client subscribed to the timeline, and unsubscribed again, before
    the daemon is left idle."""
    links = [f"/tmp/tactord-bench-idle{i}" for i in range(4)]
    with contextlib.ExitStack() as stack:
        for link in links:
            stack.enter_context(simulator("--quiet", link=link))
        process, url = stack.enter_context(daemon(*[f"d{i}={l}" for i, l in enumerate(links)]))
        clients = [stack.enter_context(tk.DaemonClient(url)) for _ in range(4)]
        for c in clients:
            c.subscribe("state", "timeline") if watched_timeline else c.subscribe("state")
        if watched_timeline:
            for c in clients:
                c.request("Unsubscribe", events=["timeline"])
        time.sleep(1)

        def ticks():
            with open(f"/proc/{process.pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])

        before, began = ticks(), time.monotonic()
        time.sleep(10)
        used = (ticks() - before) / os.sysconf("SC_CLK_TCK")
        return 100 * used / (time.monotonic() - began)


def main():
    direct, one_way, remote = latency()
    alone, shared = sharing()
    cpu, cpu_after_timeline = idle(), idle(watched_timeline=True)
    print("| figure | tactord | floor | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| command → pty p50 (µs) | {remote:.0f} | {direct:.0f} direct + {one_way:.0f} "
          f"WebSocket one-way | {remote / (direct + one_way):.2f} | ≤ 1.5 |")
    print(f"| 8 clients sharing one device (actions/s) | {shared:.0f} | {alone:.0f} one direct "
          f"C client | {shared / alone:.2f} | ≥ 0.8 |")
    print(f"| idle CPU, 4 devices and 4 clients (%) | {cpu:.2f} | 0 | — | ≈ 0 |")
    print(f"| idle CPU, the same after the clients watched the timeline (%) | "
          f"{cpu_after_timeline:.2f} | 0 | — | ≈ 0 |")


if __name__ == "__main__":
    main()
