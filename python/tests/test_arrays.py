"""Many commands in one call: pulses from sequences and NumPy arrays, mixed lists, and what is
refused, against the simulated controller."""

import warnings

import numpy
import pytest

import tactorkit as tk
from conftest import received

C = tk.DeviceCommand


@pytest.mark.parametrize("make", [list, tuple, numpy.array,
                                  lambda values: numpy.array(values, dtype=numpy.uint8)],
                         ids=["list", "tuple", "numpy int64", "numpy uint8"])
def test_a_block_of_pulses_reaches_the_wire_in_order(sim, kit, make):
    # More pulses than the list holds, so the block goes in several calls with waits between.
    count = 700
    tactors = [i % 8 + 1 for i in range(count)]
    lengths = [10 * (i % 7 + 1) for i in range(count)]
    with kit.connect(sim.port) as dev:
        before = len(received(sim, 2))
        dev.pulses(make(tactors), make(lengths), delays_ms=20)
        dev.wait_idle(timeout=20)
        words = received(sim, before + count)[before:]
        assert len(words) == count
        assert words == [f"pulse tactor {t} for {ms} ms after 20 ms"
                         for t, ms in zip(tactors, lengths)]
        assert dev.stats().actions_dropped_list_full == 0


def test_a_mixed_list_sends_each_command_as_its_own_method_does(sim, kit):
    with kit.connect(sim.port) as dev:
        before = len(received(sim, 2))
        dev.send([C.pulse(2, ms=250, delay_ms=50), C.wait(40), C.signal_source(2, 3),
                  C.ramp_freq(2, 300, 900, ms=500), C.gain(1, 200, delay_ms=10),
                  C.freq(1, 300), C.ramp_gain(1, 10, 200, ms=1000), C.pulse(0, ms=45)])
        assert received(sim, before + 8)[before:] == [
            "pulse tactor 2 for 250 ms after 50 ms",
            "wait 40 ms after 0 ms",
            "set signal source of tactor 2 to 3 after 0 ms",
            "ramp frequency of tactor 2 from 300 Hz to 900 Hz over 500 ms after 0 ms",
            "set gain of tactor 1 to 200 after 10 ms",
            "set frequency of tactor 1 to 300 Hz after 0 ms",
            "ramp gain of tactor 1 from 10 to 200 over 1000 ms after 0 ms",
            "wait 45 ms after 0 ms",
        ]


def test_refusals_name_the_command_and_what_went_before_is_queued(sim, kit):
    with kit.connect(sim.port) as dev:
        before = len(received(sim, 2))
        with pytest.raises(tk.BadArgumentError) as refused:
            dev.pulses([1, 2, 99, 3], 100)
        assert refused.value.code == 203000
        assert "command 2 (PULSE: tactor=99, value=100)" in str(refused.value)
        assert received(sim, before + 2)[before:] == ["pulse tactor 1 for 100 ms after 0 ms",
                                                      "pulse tactor 2 for 100 ms after 0 ms"]
        cases = [
            (lambda: dev.pulses([1, 2], [100, 105]), tk.BadArgumentError, "ms=105 (10 ms steps)"),
            (lambda: dev.pulses([1, 2], 100, delays_ms=[0, 15]), tk.BadArgumentError,
             "delay_ms=15 (10 ms steps)"),
            (lambda: dev.pulses([1, 2], [100]), ValueError, "ms has 1 values"),
            (lambda: dev.pulses([1.5], 100), TypeError, "whole numbers"),
            (lambda: dev.pulses(numpy.array([1.0]), 100), TypeError, "whole numbers"),
            (lambda: dev.pulses(numpy.array([2**40]), 100), OverflowError, "32 bits"),
            (lambda: dev.send([C.ramp_gain(1, 10, 200, ms=150)]), tk.BadArgumentError,
             "ms=150 (100 ms steps)"),
        ]
        for call, kind, text in cases:
            with pytest.raises(kind, match=text.replace("(", r"\(").replace(")", r"\)")):
                call()
        dev.wait_idle()
        assert len(received(sim, before + 2)) == before + 2


def test_milliseconds_everywhere_and_the_old_delay_units_still_mean_what_they_did(sim, kit):
    with kit.connect(sim.port) as dev:
        before = len(received(sim, 2))
        dev.pulse(tactor=1, ms=100, delay_ms=150)
        with pytest.warns(DeprecationWarning, match="delay_ms"):
            dev.pulse(tactor=1, ms=100, delay=15)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            dev.pulse(tactor=1, ms=100, delay=0)
        kit.set_time_factor(20)
        try:
            dev.gain(tactor=1, gain=9, delay_ms=40)
            with pytest.raises(tk.BadArgumentError, match=r"delay_ms=30 \(20 ms steps\)"):
                dev.wait(ms=40, delay_ms=30)
        finally:
            kit.set_time_factor(10)
        errors = [
            (lambda: dev.pulse(tactor=1, ms=105), "ms=105 (10 ms steps)"),
            (lambda: dev.ramp_gain(tactor=1, start=1, end=9, ms=250), "ms=250 (100 ms steps)"),
            (lambda: dev.pulse(tactor=1, ms=5), "ms=5 (10-2500)"),
        ]
        for call, text in errors:
            with pytest.raises(tk.BadArgumentError) as refused:
                call()
            assert refused.value.argument == text
        with pytest.raises(TypeError, match="not both"):
            dev.pulse(tactor=1, ms=100, delay=1, delay_ms=10)
        assert received(sim, before + 4)[before:] == [
            "pulse tactor 1 for 100 ms after 150 ms",
            "pulse tactor 1 for 100 ms after 150 ms",
            "pulse tactor 1 for 100 ms after 0 ms",
            "set gain of tactor 1 to 9 after 40 ms",
        ]
