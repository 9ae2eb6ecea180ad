#!/usr/bin/env python3
"""Lines stimuli up with another recording: presents pulses at irregular intervals and writes,
for each, the CLOCK_REALTIME stamp of the moment its packet went out on the wire (and of the
controller's acknowledgement) beside the marker an experiment script would have written at the
call. Another recording made on the same machine (EEG, eye tracking, motion capture) that
stamps its samples with the system clock is then aligned by the "written" column, not by the
call time, which can be early by the time a command waits in the kit's list.

    python3 timeline_markers.py [PORT] [OUTPUT.csv]

With no port it starts its own simulated controller; the table goes to standard output unless a
file is given. Run it with the package on the path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/timeline_markers.py
"""

import contextlib
import csv
import random
import sys
import time

import tactorkit as tk

STIMULI = 20


def present(dev: tk.Device) -> dict[int, dict[str, int]]:
    """Presents the stimuli; answers, per sequence number, the call's marker and the tactor."""
    stimuli: dict[int, dict[str, int]] = {}
    for trial in range(STIMULI):
        time.sleep(random.uniform(0.02, 0.06))  # the experiment's own inter-stimulus interval
        tactor = 1 + trial % 4
        marker = time.time_ns()  # what a script without the timeline would record
        dev.pulse(tactor=tactor, ms=50)
        stimuli[dev.last_sequences()[0]] = {"tactor": tactor, "marker": marker}
    dev.wait_idle(timeout=5.0)
    return stimuli


def main() -> int:
    port = sys.argv[1] if len(sys.argv) > 1 else None
    with contextlib.ExitStack() as stack:
        sim = None if port else stack.enter_context(tk.Simulator(firmware="3.0", segments=(4,)))
        kit = stack.enter_context(tk.Kit(quiet=True))
        dev = stack.enter_context(kit.connect(port or sim.port))
        dev.wait_idle(timeout=5.0)
        dev.enable_timeline()
        stimuli = present(dev)
        for event in dev.timeline(timeout=0.2):
            if event.sequence in stimuli:
                stimuli[event.sequence][event.kind] = event.realtime_ns
        out = stack.enter_context(open(sys.argv[2], "w", newline="")) if len(sys.argv) > 2 \
            else sys.stdout
        table = csv.writer(out)
        table.writerow(["sequence", "tactor", "marker_realtime_ns", "written_realtime_ns",
                        "acknowledged_realtime_ns", "marker_to_written_us"])
        missing = 0
        for sequence, stimulus in sorted(stimuli.items()):
            if "written" not in stimulus:
                missing += 1
                continue
            table.writerow([sequence, stimulus["tactor"], stimulus["marker"], stimulus["written"],
                            stimulus.get("acknowledged", ""),
                            (stimulus["written"] - stimulus["marker"]) // 1000])
        if missing:
            print(f"timeline_markers.py: {missing} stimuli never reached the wire",
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
