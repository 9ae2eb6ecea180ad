"""Runs one example program against a fresh simulated controller and checks what the controller
received. Used by ctest, so the examples never rot.

    run_example.py [--expect NAME=COUNT ...] -- PROGRAM ARGUMENT...

Every ARGUMENT "{port}" becomes the simulator's port. The run passes when the program exits 0
and, for each --expect, the controller received exactly COUNT commands called NAME (such as
Pulse).
"""

import argparse
import collections
import subprocess
import sys

import tactorkit as tk


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", action="append", default=[], metavar="NAME=COUNT")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    with tk.Simulator(firmware="3.0", segments=(4, 8)) as sim:
        run = subprocess.run([argument.replace("{port}", sim.port) for argument in command],
                             timeout=600, check=False)
    # Counted once the simulator has stopped: its report of the last packets may trail the
    # answers the program waited for.
    received = collections.Counter(c.name for p in sim.packets for c in p.commands)
    if run.returncode != 0:
        print(f"run_example: {command[0]} exited with {run.returncode}", file=sys.stderr)
        return 1
    for expectation in options.expect:
        name, count = expectation.split("=")
        if received[name] != int(count):
            print(f"run_example: the controller received {received[name]} {name} commands, "
                  f"expected {count}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
