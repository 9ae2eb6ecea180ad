"""Streaming 10,000-pulse blocks: Python with one call per block, Python with one call per
pulse, and the C ``stream`` example, side by side in one run.

Each streams to its own simulated controller and counts from the first pulse until the device
is idle again (the last packet answered), as the C example does. The controllers run quiet (no
line per packet), so no reader of their output competes with the streaming process. Each figure
is the median of several rounds, the three kinds taken in turn; the ratio is Python's block
rate over C's (goal: at least 0.8).
Run with the package on PYTHONPATH and the stream program as the first argument
(scripts/bench.sh does)."""

import contextlib
import os
import re
import statistics
import subprocess
import sys
import time

import tactorkit as tk

PULSES = 10000
ROUNDS = 7
TACTORS = [i % 8 + 1 for i in range(PULSES)]


def python_blocks(dev):
    began = time.perf_counter()
    dev.pulses(TACTORS, 10)
    dev.wait_idle(timeout=30.0)
    return PULSES / (time.perf_counter() - began)


def python_per_pulse(dev):
    began = time.perf_counter()
    for tactor in TACTORS:
        dev.wait_for_capacity(1, timeout=10.0)
        dev.pulse(tactor=tactor, ms=10)
    dev.wait_idle(timeout=30.0)
    return PULSES / (time.perf_counter() - began)


def c_stream(program, port):
    output = subprocess.run([program, port, str(PULSES)], check=True, timeout=120,
                            capture_output=True, text=True).stdout
    return float(re.search(r"([\d.]+) actions/s", output).group(1))


@contextlib.contextmanager
def quiet_simulator(program):
    """A simulated controller that prints its port and nothing more; answers the port."""
    with subprocess.Popen([program, "--quiet"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, text=True) as process:
        try:
            yield process.stdout.readline().strip()
        finally:
            process.terminate()


def main() -> int:
    program = sys.argv[1]
    simulator = os.path.join(os.path.dirname(program), "simcontroller")
    blocks, per_pulse, native = [], [], []
    with quiet_simulator(simulator) as port_a, quiet_simulator(simulator) as port_b, \
            quiet_simulator(simulator) as port_c, tk.Kit(quiet=True) as kit, \
            kit.connect(port_a) as dev_a, kit.connect(port_b) as dev_b:
        dev_a.wait_idle()
        dev_b.wait_idle()
        for _ in range(ROUNDS):
            blocks.append(python_blocks(dev_a))
            per_pulse.append(python_per_pulse(dev_b))
            native.append(c_stream(program, port_c))
    rows = [("python, one call per 10,000-pulse block", blocks),
            ("python, one call per pulse", per_pulse), ("C stream example", native)]
    for name, figures in rows:
        print(f"{name:42}: {statistics.median(figures):10,.0f} pulses/s")
    print(f"ratio python blocks / C (goal >= 0.8): "
          f"{statistics.median(blocks) / statistics.median(native):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
