"""Waiting for the device (idle, room in its list) and its counters: the calls a script uses to
pace itself and to stream at full speed without losing a command."""

import gc
import threading
import weakref

import pytest

import tactorkit as tk
from conftest import SAMPLES, command_words, wait_until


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
        # The simulator's own reader hands over what it received a moment after the device
        # saw it acknowledged.
        wait_until(lambda: "set gain of tactor 4 to 100 after 0 ms" in command_words(sim))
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


def test_thousands_of_replies_arrive_decoded_and_leave_nothing_behind(sim, kit):
    acknowledged = []
    dev = kit.connect(sim.port, on_reply=lambda r: acknowledged.append(r)
                      if isinstance(r, tk.Acknowledgement) else None)
    dev.wait_idle(timeout=5.0)
    for i in range(5000):
        dev.wait_for_capacity(1, timeout=5.0)
        dev.pulse(tactor=i % 8 + 1, ms=10)
    dev.wait_idle(timeout=10.0)
    stats = dev.stats()
    assert stats.commands_queued >= 5000
    assert len(acknowledged) == stats.acknowledgements > 0
    # Nothing lost: every pulse reached the controller. A packet the kit had to send again
    # (a reply slower than the silence threshold on a loaded machine) arrives twice.
    pulses = lambda: sum(c.name == "Pulse" for p in sim.packets for c in p.commands)
    if stats.resends == 0:
        assert wait_until(lambda: pulses() == 5000)
    else:
        assert wait_until(lambda: pulses() >= 5000)

    callback = weakref.ref(dev._callback)
    dev.close()
    del dev
    gc.collect()
    assert callback() is None, "the closed device's ctypes callback was freed"
    assert kit._callbacks == []


def test_closing_while_replies_arrive(sim, kit):
    replies = []
    dev = kit.connect(sim.port, on_reply=replies.append)
    stopped = threading.Event()
    failures = []

    def stream():
        try:
            while True:
                dev.wait_for_capacity(1, timeout=5.0)
                dev.pulse(tactor=1, ms=10)
        except tk.DeviceClosedError:
            stopped.set()
        except tk.KitError as error:
            failures.append(error)
            stopped.set()

    streamer = threading.Thread(target=stream)
    streamer.start()
    assert wait_until(lambda: len(replies) > 20)
    dev.close()
    streamer.join()
    assert stopped.is_set() and not failures
    count = len(replies)
    with pytest.raises(tk.DeviceClosedError):
        dev.wait_idle()
    assert len(replies) == count, "no reply is delivered after close returned"


def test_waiting_on_a_silent_controller_times_out(kit):
    # The controller answers the connect's two packets, then nothing more; the wait ends well
    # before the device's own silence handling would step in.
    with tk.Simulator(silent_after=2) as sim, kit.connect(sim.port) as dev:
        assert wait_until(lambda: dev.segments)
        dev.pulse(tactor=1, ms=100)
        with pytest.raises(tk.KitTimeoutError) as raised:
            dev.wait_idle(timeout=0.05)
        assert raised.value.code == 204012
        assert isinstance(raised.value, TimeoutError)




def test_a_play_right_after_connect_waits_for_the_segment_list(sim, kit, tmp_path):
    db = kit.open_database(tmp_path / "patterns.db", create=True)
    db.import_json(SAMPLES / "heartbeat.json")
    for run in range(20):
        # The sample's one segment (tactors 1-4) placed on the controller's second (5-8): known
        # only from the segment list, which arrives after connect has returned.
        before = len(command_words(sim))
        with kit.connect(sim.port) as dev:
            dev.play("heartbeat", tactor=5)
            dev.wait_idle(timeout=5.0)
        # The simulator's log is read by a thread of its own and may trail the acknowledgement;
        # on a busy machine a probe after a late answer may follow the play.
        assert wait_until(
            lambda: "set gain of tactor 5 to 200 after 0 ms" in command_words(sim)[before:]), run


def test_a_controller_that_reports_no_segments_is_told_apart(kit, tmp_path):
    db = kit.open_database(tmp_path / "patterns.db", create=True)
    db.import_json(SAMPLES / "heartbeat.json")
    with tk.Simulator(silent_after=1) as sim, kit.connect(sim.port) as dev:
        with pytest.raises(tk.KitError) as raised:
            dev.play("heartbeat")
        assert raised.value.code == 204013 and raised.value.name == "DROVO_NO_SEGMENT_LIST"
