"""Callbacks under load, logging, and closing while replies arrive."""

import gc
import threading
import weakref

import pytest

import tactorkit as tk
from conftest import wait_until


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
    assert sum(c.name == "Pulse" for p in sim.packets for c in p.commands) == 5000

    callback = weakref.ref(dev._callback)
    dev.close()
    del dev
    gc.collect()
    assert callback() is None, "the closed device's ctypes callback was freed"
    assert kit._callbacks == []


def test_log_lines_reach_the_handler_with_their_device():
    lines = []
    with tk.Simulator() as sim, tk.Kit(on_log=lines.append) as kit:
        with kit.connect(sim.port) as dev:
            dev.wait_idle(timeout=5.0)
            assert wait_until(lambda: any(l.device == dev.id for l in lines))
    firmware = [l for l in lines if "firmware" in l.text]
    assert firmware and firmware[0].library == "Vibrolink"
    assert not firmware[0].text.endswith("\n")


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


def test_a_callback_may_close_its_own_device(sim, kit):
    closed = threading.Event()

    def on_reply(reply):
        if isinstance(reply, tk.Acknowledgement):
            dev.close()
            closed.set()

    dev = kit.connect(sim.port, on_reply=on_reply)
    dev.wait_idle(timeout=5.0)
    dev.pulse(tactor=1, ms=100)
    assert closed.wait(10)
    assert dev.closed
    kit.raise_pending()
