#!/usr/bin/env python3
"""Connects to a controller (a simulated one unless a port is given), stores the sample Hapsets
in a new database, plays "heartbeat" and a short pattern of its own, and prints every reply and
what the controller received.

    python3 play_pattern.py [PORT]

Run it with the package on the path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/play_pattern.py
"""

import contextlib
import pathlib
import sys
import tempfile

import tactorkit as tk

SAMPLES = pathlib.Path(__file__).resolve().parent.parent / "tools" / "vibroctl" / "samples"


def play(kit: tk.Kit, port: str, database: pathlib.Path) -> None:
    with kit.connect(port, on_reply=lambda reply: print("reply:", reply)) as dev:
        dev.wait_idle(timeout=5.0)
        print("firmware", dev.firmware.version, "segments", dev.segments)
        for tactor in range(1, 5):
            dev.gain(tactor=tactor, gain=60 * tactor)
            dev.pulse(tactor=tactor, ms=100, delay_ms=0 if tactor == 1 else 150)
        db = kit.open_database(database, create=True)
        for sample in sorted(SAMPLES.glob("*.json")):
            db.import_json(sample)
        print("Hapsets:", ", ".join(f"{name} ({db.duration(name)} ms)" for name in db.names()))
        dev.play("heartbeat", tactor=3, gain_scale=0.5, time_scale=2.0)
        dev.wait_idle(timeout=5.0)


def main() -> int:
    port = sys.argv[1] if len(sys.argv) > 1 else None
    with contextlib.ExitStack() as stack:
        sim = None if port else stack.enter_context(tk.Simulator(firmware="3.0", segments=(4, 8)))
        kit = stack.enter_context(tk.Kit(quiet=True))
        folder = stack.enter_context(tempfile.TemporaryDirectory())
        try:
            play(kit, port or sim.port, pathlib.Path(folder) / "patterns.db")
        except tk.KitError as error:
            print(f"play_pattern.py: {error}", file=sys.stderr)
            return 1
        if sim:
            for packet in sim.packets:
                print("controller received:", packet)
    return 0


if __name__ == "__main__":
    sys.exit(main())
