"""Callbacks under load, logging, and closing while replies arrive."""

import threading

import tactorkit as tk
from conftest import wait_until


def test_log_lines_reach_the_handler_with_their_device():
    lines = []
    with tk.Simulator() as sim, tk.Kit(on_log=lines.append) as kit:
        with kit.connect(sim.port) as dev:
            assert wait_until(lambda: any(l.device == dev.id for l in lines))
    firmware = [l for l in lines if "firmware" in l.text]
    assert firmware and firmware[0].library == "Vibrolink"
    assert not firmware[0].text.endswith("\n")


def test_a_callback_may_close_its_own_device(sim, kit):
    closed = threading.Event()

    def on_reply(reply):
        if isinstance(reply, tk.Acknowledgement):
            dev.close()
            closed.set()

    dev = kit.connect(sim.port, on_reply=on_reply)
    assert wait_until(lambda: dev.segments)  # the connect's own packet is answered
    dev.pulse(tactor=1, ms=100)
    assert closed.wait(10)
    assert dev.closed
    kit.raise_pending()
