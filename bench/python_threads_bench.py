"""Python streaming from two threads to two simulated controllers against one thread to one.

Each thread streams pulses to its own controller as fast as the kit takes them (waiting for room
before each, as a client that never loses an action does): once with a call per pulse, once in
blocks. The controllers run quiet in processes of their own, so nothing else in this process
competes with the streaming threads. Each figure is the median of several
rounds in one process; the ratio is two threads' actions per second over one thread's.
Run with the package on PYTHONPATH (scripts/bench.sh does)."""

import contextlib
import os
import statistics
import subprocess
import sys
import threading
import time

import tactorkit as tk

ACTIONS = 20000
ROUNDS = 5
BLOCK = 1000


def stream(dev, count, start):
    start.wait()
    for _ in range(count):
        dev.wait_for_capacity(1, timeout=10.0)
        dev.pulse(tactor=1, ms=10)
    dev.wait_idle(timeout=10.0)


def stream_blocks(dev, count, start):
    """The same pulses in blocks of BLOCK (Device.pulses), which wait for room inside the kit."""
    start.wait()
    tactors = [n % 8 + 1 for n in range(BLOCK)]
    for _ in range(count // BLOCK):
        dev.pulses(tactors, 10, timeout=10.0)
    dev.wait_idle(timeout=10.0)


@contextlib.contextmanager
def quiet_simulator():
    """A simulated controller of its own that prints its port and nothing more, so that no
    reader of its output competes with the streaming threads for the interpreter."""
    with subprocess.Popen([tk.Simulator().program, "--quiet"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, text=True) as process:
        try:
            process.port = process.stdout.readline().strip()
            yield process
        finally:
            process.terminate()


def cpu_seconds(simulators):
    """CPU time so far of this process (its device threads included) and of the simulators."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = sum(os.times()[:2])
    for sim in simulators:
        with open(f"/proc/{sim.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / ticks
    return total


def actions_per_second(devices, cores=None, simulators=(), how=stream, actions=ACTIONS):
    """cores: a list that receives the CPU cores the run kept busy (this process and the
    simulators)."""
    start = threading.Barrier(len(devices) + 1)
    threads = [threading.Thread(target=how, args=(dev, actions, start)) for dev in devices]
    for thread in threads:
        thread.start()
    start.wait()
    began, cpu = time.perf_counter(), cpu_seconds(simulators)
    for thread in threads:
        thread.join()
    elapsed = time.perf_counter() - began
    if cores is not None:
        cores.append((cpu_seconds(simulators) - cpu) / elapsed)
    return len(devices) * actions / elapsed


def main() -> int:
    with quiet_simulator() as sim_a, quiet_simulator() as sim_b, tk.Kit(quiet=True) as kit, \
            kit.connect(sim_a.port) as dev_a, kit.connect(sim_b.port) as dev_b:
        available = os.cpu_count() or 1
        for how, actions, label in ((stream, ACTIONS, "one call per pulse"),
                                    (stream_blocks, 10 * ACTIONS, f"blocks of {BLOCK}")):
            one, two, cores = [], [], []
            for _ in range(ROUNDS):
                one.append(actions_per_second([dev_a], cores, [sim_a], how, actions))
                two.append(actions_per_second([dev_a, dev_b], None, (), how, actions))
            one_median, two_median = statistics.median(one), statistics.median(two)
            busy = statistics.median(cores)
            print(f"python streaming, {label}:")
            print(f"  1 thread to 1 controller  : {one_median:12,.0f} actions/s")
            print(f"  2 threads to 2 controllers: {two_median:12,.0f} actions/s")
            print(f"  ratio (goal >= 1.6): {two_median / one_median:.2f}")
            # One stream keeps part of the machine busy (the thread, the device thread, the
            # simulator); two cannot go faster than the cores left allow, and a call per pulse
            # spends most of its time in the interpreter, which runs one thread at a time.
            print(f"  one stream keeps {busy:.2f} of {available} cores busy: two streams reach "
                  f"at most {min(2.0, available / busy):.2f}x here")
    return 0


if __name__ == "__main__":
    sys.exit(main())
