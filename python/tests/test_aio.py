"""The asyncio face: a session against the simulated controller, its events, and waits that
take no thread per call."""

import asyncio
import threading

import tactorkit as tk
from tactorkit import aio


def test_an_asyncio_session_streams_waits_and_hears_the_replies(sim):
    async def session():
        async with aio.Kit(quiet=True) as kit:
            async with await kit.connect(sim.port) as dev:
                events = dev.events()
                assert dev.firmware.version == "3.00"
                dev.pulse(tactor=1, ms=100, delay_ms=10)
                await dev.pulses([1, 2, 3, 4] * 150, 10)  # more than the list holds
                await dev.send([tk.DeviceCommand.gain(2, 100), tk.DeviceCommand.wait(30)])
                threads = threading.active_count()
                for _ in range(50):
                    await dev.wait_for_capacity(5)
                    await dev.wait_idle()
                assert threading.active_count() == threads
                # A wait does not hold the loop up: other tasks run meanwhile.
                ticks = 0

                async def tick():
                    nonlocal ticks
                    while True:
                        ticks += 1
                        await asyncio.sleep(0)

                ticker = asyncio.create_task(tick())
                await dev.wait_idle()
                ticker.cancel()
                assert ticks > 0
                first = await asyncio.wait_for(events.__anext__(), 10)
                return dev.stats(), first, events

    stats, first, events = asyncio.run(session())
    assert stats.commands_queued >= 1 + 600 + 2
    assert stats.actions_dropped_list_full == 0

    async def rest():
        return [event async for event in events]  # closing the device ended it

    seen = [first, *asyncio.run(rest())]
    # The answer to the connect's segment request may come before or after events() began;
    # everything queued after it is heard.
    acknowledged = [e.command for e in seen if isinstance(e, tk.Acknowledgement)]
    assert acknowledged[0] == 0x11 and len(acknowledged) >= 4


def test_a_device_that_stops_ends_its_events_with_the_stop():
    async def session(port):
        async with aio.Kit(quiet=True, on_error=lambda error: None) as kit:
            dev = await kit.connect(port)
            events = dev.events()
            dev.pulse(tactor=1, ms=100)
            seen = [event async for event in events]
            await dev.close()
            return seen

    with tk.Simulator(hangup_after=2) as sim:
        seen = asyncio.run(asyncio.wait_for(session(sim.port), 30))
    assert isinstance(seen[-1], tk.DeviceStopped)
