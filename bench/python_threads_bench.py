"""Python streaming from two threads to two simulated controllers against one thread to one.

Each thread streams pulses to its own controller as fast as the kit takes them (waiting for room
before each, as a client that never loses an action does). Each figure is the median of several
rounds in one process; the ratio is two threads' actions per second over one thread's.
Run with the package on PYTHONPATH (scripts/bench.sh does)."""

import statistics
import sys
import threading
import time

import tactorkit as tk

ACTIONS = 20000
ROUNDS = 5


def stream(dev, count, start):
    start.wait()
    for _ in range(count):
        dev.wait_for_capacity(1, timeout=10.0)
        dev.pulse(tactor=1, ms=10)
    dev.wait_idle(timeout=10.0)


def actions_per_second(devices):
    start = threading.Barrier(len(devices) + 1)
    threads = [threading.Thread(target=stream, args=(dev, ACTIONS, start)) for dev in devices]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    return len(devices) * ACTIONS / (time.perf_counter() - began)


def main() -> int:
    with tk.Simulator() as sim_a, tk.Simulator() as sim_b, tk.Kit(quiet=True) as kit, \
            kit.connect(sim_a.port) as dev_a, kit.connect(sim_b.port) as dev_b:
        one, two = [], []
        for _ in range(ROUNDS):
            one.append(actions_per_second([dev_a]))
            two.append(actions_per_second([dev_a, dev_b]))
    one_median, two_median = statistics.median(one), statistics.median(two)
    print(f"python streaming, 1 thread to 1 controller : {one_median:10,.0f} actions/s")
    print(f"python streaming, 2 threads to 2 controllers: {two_median:10,.0f} actions/s")
    print(f"ratio (goal >= 1.6): {two_median / one_median:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
