"""Controllers that come and go: a simulator killed and started again on the same link."""

import asyncio

import tactorkit as tk
from conftest import wait_until
from tactorkit import aio


def test_on_state_follows_a_killed_controller_back_under_the_same_id(tmp_path):
    link = tmp_path / "controller"
    states, replies = [], []
    first = tk.Simulator(link=link).start()
    with tk.Kit(quiet=True) as kit:
        dev = kit.connect(link, on_reply=replies.append, on_state=states.append)
        dev.auto_reconnect()
        dev.pulses([1, 2, 3, 4] * 10, 100)
        first.kill()
        assert wait_until(lambda: tk.DeviceState("gone", 3) in states, timeout=20)
        assert dev.gone and not dev.closed
        try:
            dev.pulse(tactor=1, ms=100)
            raise AssertionError("a device waiting for its port took a command")
        except tk.DeviceClosedError as error:
            assert error.stop_reason == 3
        with tk.Simulator(link=link) as second:
            assert wait_until(lambda: tk.DeviceState("back") in states, timeout=20)
            identity = dev.id
            dev.pulse(tactor=5, ms=100)
            dev.wait_idle(10)
            assert dev.id == identity and not dev.gone
            assert wait_until(lambda: any(c.name == "Pulse" for p in second.packets
                                          for c in p.commands))
            stats = dev.stats()
            assert stats.commands_queued >= 41
        dev.close()
    assert not any(isinstance(r, tk.DeviceStopped) for r in replies), "it never stopped"
    assert states[:2] == [tk.DeviceState("gone", 3), tk.DeviceState("back")]


def test_aio_events_yield_the_state_changes(tmp_path):
    link = tmp_path / "controller"

    async def session():
        first = tk.Simulator(link=link).start()
        async with aio.Kit(quiet=True) as kit:
            dev = await kit.connect(link)
            events = dev.events()
            dev.auto_reconnect()
            first.kill()
            seen = []
            with tk.Simulator(link=link):
                async for event in events:
                    seen.append(event)
                    if event == tk.DeviceState("back"):
                        break
            await dev.close()
        return seen

    seen = asyncio.run(asyncio.wait_for(session(), 30))
    states = [e for e in seen if isinstance(e, tk.DeviceState)]
    assert states == [tk.DeviceState("gone", 3), tk.DeviceState("back")]
