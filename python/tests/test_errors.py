"""Every failure surfaces as a KitError with the kit's code, name and text."""

import os
import pathlib
import subprocess
import sys

import pytest

import tactorkit as tk
from conftest import received, wait_until

# (what is called, exception class, code)
REFUSED_CALLS = [
    ("pulse on tactor 65", lambda d: d.pulse(tactor=65, ms=100), tk.BadArgumentError, 203000),
    ("frequency below 300 Hz", lambda d: d.freq(tactor=1, hz=250), tk.BadArgumentError, 203000),
    ("ramp longer than 2500 ms", lambda d: d.ramp_gain(1, 10, 20, 3000), tk.BadArgumentError,
     203000),
    ("unknown tactor type", lambda d: d.set_tactor_type(1, 0x44), tk.BadArgumentError, -1),
    ("stored slot 10", lambda d: d.play_stored(slot=10), tk.BadArgumentError, -1),
    ("unloaded Hapset", lambda d: d.play("nothing"), tk.HapsetError, 402013),
]


@pytest.mark.parametrize("what,call,kind,code", REFUSED_CALLS, ids=[c[0] for c in REFUSED_CALLS])
def test_refused_commands_raise_with_the_kits_code_name_and_text(sim, kit, what, call, kind,
                                                                code):
    with kit.connect(sim.port) as dev:
        with pytest.raises(kind) as raised:
            call(dev)
        error = raised.value
        assert error.code == code
        assert error.name and error.name == kit.native.vibrolink.GetDrovoErrorName(code).decode()
        assert error.text == kit.native.vibrolink.GetDrovoErrorText(code).decode()
        # The failure was reported once, to the caller: the device goes on working.
        before = len(received(sim, 2))
        dev.pulse(tactor=1, ms=100)
        assert received(sim, before + 1)[-1] == "pulse tactor 1 for 100 ms after 0 ms"
    kit.raise_pending()


ARGUMENT_ERRORS = [
    (lambda d: d.pulse(tactor=99, ms=100), "tactor=99 (0-64)", 203000),
    (lambda d: d.pulse(tactor=1, ms=5), "ms=5 (10-2500)", 203000),
    (lambda d: d.gain(tactor=1, gain=0, delay=2), "gain=0 (1-255)", 203000),
    (lambda d: d.play_stored(slot=12), "slot=12 (0-9)", -1),
]


@pytest.mark.parametrize("call,argument,code", ARGUMENT_ERRORS, ids=[a[1] for a in ARGUMENT_ERRORS])
def test_argument_errors_name_the_argument_and_its_range(sim, kit, call, argument, code):
    with kit.connect(sim.port) as dev:
        with pytest.raises(tk.BadArgumentError) as raised:
            call(dev)
        assert raised.value.code == code and raised.value.argument == argument
        assert argument in str(raised.value)
        with pytest.raises(TypeError, match="tactor must be an int, not str"):
            dev.pulse(tactor="1", ms=100)
        with pytest.raises(TypeError, match="ms must be an int, not float"):
            dev.pulse(tactor=1, ms=100.0)


def test_bad_time_factor_is_a_bad_parameter(kit):
    with pytest.raises(tk.BadArgumentError) as raised:
        kit.set_time_factor(256)
    assert raised.value.code == 202002


@pytest.mark.parametrize("port,reason", [("/dev/ttyTACTORKIT9", "no such port"),
                                         ("/dev/null", "not a terminal"),
                                         ("/tmp", "a directory")])
def test_failed_connect_says_why(kit, port, reason):
    with pytest.raises(tk.ConnectError) as raised:
        kit.connect(port)
    assert raised.value.code == 202001
    assert reason in raised.value.reason and reason in str(raised.value)
    assert kit._callbacks == [], "a failed connect keeps no callback"


def test_busy_port_is_told_apart(sim, kit):
    with kit.connect(sim.port):
        with pytest.raises(tk.ConnectError) as raised:
            kit.connect(sim.port)
    assert "busy" in raised.value.reason


def test_a_controller_that_hangs_up_stops_its_device_and_says_so():
    errors, replies = [], []
    with tk.Simulator(hangup_after=2) as sim, \
            tk.Kit(quiet=True, on_error=errors.append) as kit:
        dev = kit.connect(sim.port, on_reply=replies.append)
        dev.pulse(tactor=1, ms=100)
        assert wait_until(lambda: errors and dev.closed)
        assert any(isinstance(r, tk.DeviceStopped) for r in replies)
        assert isinstance(errors[0], tk.DeviceClosedError) and errors[0].code == 202011
        with pytest.raises(tk.DeviceClosedError):
            dev.pulse(tactor=1, ms=100)
        dev.close()


def test_actions_dropped_by_a_silent_controller_are_raised_with_their_count():
    # In the default testing mode the device clears its list at each step of its silence
    # handling and goes on; the stream itself never fails. One packet at most is in flight, so
    # a stream longer than two lists cannot all reach the wire.
    errors = []
    with tk.Simulator(silent_after=2) as sim, \
            tk.Kit(quiet=True, on_error=errors.append) as kit, kit.connect(sim.port) as dev:
        for _ in range(1000):
            dev.wait_for_capacity(1, timeout=10.0)
            dev.pulse(tactor=1, ms=100)
        dropped = lambda: [e for e in errors if isinstance(e, tk.ActionsDroppedError)]
        assert wait_until(lambda: sum(e.count for e in dropped()) ==
                          dev.stats().actions_dropped_unsent > 0)
        assert all(e.code == 204014 and e.device == dev.id for e in dropped())
        assert "never reached the wire" in str(dropped()[0])


def test_a_device_whose_controller_is_killed_mid_stream_raises_device_closed():
    for run in range(10):
        with tk.Simulator() as sim, tk.Kit(quiet=True, on_error=lambda error: None) as kit:
            dev = kit.connect(sim.port)
            with pytest.raises(tk.DeviceClosedError) as raised:
                for i in range(100000):
                    dev.wait_for_capacity(1, timeout=5.0)
                    dev.pulse(tactor=1, ms=10)
                    if i == 50:
                        sim._process.kill()
            assert raised.value.reason == "its port hung up or went away", (run, raised.value)
            dev.close()


def test_updateti_errors_are_raised_by_the_next_call(sim, kit):
    # Sent faster than the controller answers and without waiting for room, some pulses find
    # the list full; the kit reports that through UpdateTI only.
    with kit.connect(sim.port) as dev:
        with pytest.raises(tk.ListFullError) as raised:
            for _ in range(5000):
                dev.pulse(tactor=1, ms=10)
            wait_until(lambda: kit.set_time_factor(10))
        assert raised.value.call == "UpdateTI" and raised.value.code == 204010
        assert all(error.code == 204010 for error in kit.take_errors())


def test_exception_in_a_callback_is_raised_later_not_lost(sim):
    calls = []

    def broken(reply):
        calls.append(reply)
        raise RuntimeError("client bug")

    with pytest.raises(tk.CallbackError) as raised:
        with tk.Kit(quiet=True) as kit, kit.connect(sim.port, on_reply=broken):
            assert wait_until(lambda: calls)
    assert isinstance(raised.value.__cause__, RuntimeError)


def test_one_kit_at_a_time(kit):
    with pytest.raises(tk.KitError, match="another Kit"):
        tk.Kit().open()


def test_simulator_that_cannot_start_says_why():
    with pytest.raises(tk.SimulatorError, match="firmware"):
        tk.Simulator(firmware="nonsense").start()
    with pytest.raises(tk.SimulatorError, match="cannot run"):
        tk.Simulator(program="/nonexistent/simcontroller").start()


def test_package_without_libraries_lists_what_it_tried(tmp_path):
    # The source tree's package has no recorded library folder; with nothing on the loader's
    # path it must fail on use with every attempt listed, yet import fine.
    source = pathlib.Path(__file__).resolve().parents[1]
    script = ("import tactorkit as tk\n"
              "try:\n    tk.library_paths()\n"
              "except tk.LibraryNotFoundError as e:\n    print(e.code, len(e.attempts), e)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={"PYTHONPATH": str(source), "PYTHONDONTWRITEBYTECODE": "1",
                              "PATH": os.environ.get("PATH", "")},
                         cwd=tmp_path, check=True)
    assert run.stdout.startswith("0 ")
    assert "tried libVibrolink.so" in run.stdout
