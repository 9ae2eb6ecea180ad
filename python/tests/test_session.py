"""A whole session against the simulated controller, as a user's script runs one."""

import pathlib

import tactorkit as tk
from conftest import received, wait_until


def test_every_command_reaches_the_controller_in_plain_words(sim, kit):
    with kit.connect(sim.port) as dev:
        before = len(received(sim, 2))
        dev.pulse(tactor=2, ms=250, delay=5)
        dev.wait(ms=40)
        dev.signal_source(tactor=2, source=3)
        dev.ramp_freq(tactor=2, start=300, end=900, ms=500)
        dev.set_tactor_type(tactor=2, kind=0x21)
        dev.play_stored(slot=4)
        dev.stop()
        assert received(sim, before + 7)[before:] == [
            "pulse tactor 2 for 250 ms after 50 ms",
            "wait 40 ms after 0 ms",
            "set signal source of tactor 2 to 3 after 0 ms",
            "ramp frequency of tactor 2 from 300 Hz to 900 Hz over 500 ms after 0 ms",
            "set type of tactor 2 to 0x21 after 0 ms",
            "play the recording in slot 4 after 0 ms",
            "stop everything after 0 ms",
        ]


def test_reports_are_decoded_and_kept_on_the_device():
    replies = []
    with tk.Simulator(segments=(4, 8), battery=77, self_test=0x05) as sim, \
            tk.Kit(quiet=True) as kit, kit.connect(sim.port, on_reply=replies.append) as dev:
        dev.read_battery()
        dev.self_test()
        assert wait_until(lambda: dev.battery and any(isinstance(r, tk.Refusal) for r in replies))
        assert dev.segments == [(1, 4), (5, 8)]
        assert dev.battery.level == 77
        refusal = next(r for r in replies if isinstance(r, tk.Refusal))
        assert (refusal.command, refusal.reason) == (0x30, 10)
        assert [(f.location, f.code) for f in refusal.faults] == [(1, 0x05)]
        assert len(refusal.faults[0].problems) == 2


def test_packages_libraries_come_from_the_build_tree_beside_it():
    build = pathlib.Path(tk.__file__).resolve().parents[2]
    for name, path in tk.library_paths().items():
        assert pathlib.Path(path).resolve().is_relative_to(build), (name, path)
