"""A whole session against the simulated controller, as a user's script runs one."""

import pathlib

import tactorkit as tk
from conftest import SAMPLES, wait_until


def command_words(sim):
    return [command.words for packet in sim.packets for command in packet.commands]


def test_issue_snippet_plays_a_sample_and_the_controller_receives_it(tmp_path):
    replies = []
    with tk.Simulator(firmware="3.0", segments=(4, 8)) as sim, tk.Kit(quiet=True) as kit:
        with kit.connect(sim.port, on_reply=replies.append) as dev:
            dev.pulse(tactor=1, ms=100, delay=0)
            dev.gain(tactor=1, gain=200)
            dev.freq(tactor=1, hz=300)
            dev.ramp_gain(tactor=1, start=10, end=200, ms=1000)
            dev.wait_idle(timeout=5.0)
            assert str(dev.firmware) == "firmware version 3.00"
            assert (dev.firmware.major, dev.firmware.minor) == (3, 0)
            assert dev.segments == [(1, 4), (5, 8)]
            db = kit.open_database(tmp_path / "patterns.db", create=True)
            assert db.import_json(SAMPLES / "heartbeat.json") == "heartbeat"
            assert db.names() == ["heartbeat"]
            dev.play("heartbeat", tactor=3, gain_scale=0.5, time_scale=2.0)
            dev.wait_idle(timeout=5.0)
        words = command_words(sim)
    assert words[:2] == ["report the firmware version after 0 ms",
                         "report the segment list after 0 ms"]
    assert words[2:6] == ["pulse tactor 1 for 100 ms after 0 ms",
                          "set gain of tactor 1 to 200 after 0 ms",
                          "set frequency of tactor 1 to 300 Hz after 0 ms",
                          "ramp gain of tactor 1 from 10 to 200 over 1000 ms after 0 ms"]
    # The heartbeat's tactors 1 and 2 placed from tactor 3, its gains halved.
    assert "set gain of tactor 3 to 100 after 0 ms" in words
    assert "set gain of tactor 4 to 100 after 0 ms" in words
    assert any(isinstance(r, tk.FirmwareVersion) for r in replies)
    assert any(isinstance(r, tk.SegmentList) and r.segments == ((1, 4), (5, 8)) for r in replies)
    assert any(isinstance(r, tk.Acknowledgement) for r in replies)


def test_every_command_reaches_the_controller_in_plain_words(sim, kit):
    with kit.connect(sim.port) as dev:
        dev.wait_idle(timeout=5.0)
        before = len(command_words(sim))
        dev.pulse(tactor=2, ms=250, delay=5)
        dev.wait(ms=40)
        dev.signal_source(tactor=2, source=3)
        dev.ramp_freq(tactor=2, start=300, end=900, ms=500)
        dev.set_tactor_type(tactor=2, kind=0x21)
        dev.play_stored(slot=4)
        dev.stop()
        dev.wait_idle(timeout=5.0)
        assert command_words(sim)[before:] == [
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
        dev.wait_idle(timeout=5.0)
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
