"""The timeline of every command from Python: sequence numbers, the iterator, on_event and the
asyncio events, against the simulated controller."""

import asyncio
import threading
import time

import tactorkit as tk
from tactorkit import aio

from conftest import wait_until


def _steps(events, sequence):
    return [event.kind for event in events if event.sequence == sequence]


def test_each_command_is_queued_written_and_acknowledged_with_both_clocks(sim, kit):
    with kit.connect(sim.port) as dev:
        dev.wait_idle()
        dev.enable_timeline()
        dev.pulse(3, 100)
        pulse = dev.last_sequences()
        dev.send([tk.DeviceCommand.gain(2, 100), tk.DeviceCommand.wait(30)])
        block = dev.last_sequences()
        assert len(pulse) == 1 and len(block) == 2 and block[0] > pulse[0]
        dev.wait_idle()
        events = list(dev.timeline(timeout=0.2))
        for sequence in [*pulse, *block]:
            assert _steps(events, sequence) == ["queued", "written", "acknowledged"]
        first = next(event for event in events if event.sequence == pulse[0])
        assert (first.command, first.tactor, first.device_id) == (0x11, 3, dev.id)
        # Both clocks are the ones Python reads as time.monotonic_ns() and time.time_ns().
        assert abs((first.realtime_ns - first.monotonic_ns)
                   - (time.time_ns() - time.monotonic_ns())) < 1_000_000_000
        assert dev.timeline_lost() == 0


def test_on_event_delivers_in_order_until_stopped(sim, kit):
    with kit.connect(sim.port) as dev:
        dev.wait_idle()
        dev.enable_timeline(capacity=64)
        seen = []
        lock = threading.Lock()

        def note(event):
            with lock:
                seen.append(event)

        dev.on_event(note)
        for tactor in (1, 2, 3):
            dev.pulse(tactor, 50)
        dev.wait_idle()
        assert wait_until(lambda: len(seen) == 9)
        dev.on_event(None)
        with lock:
            queued = [event.sequence for event in seen if event.kind == "queued"]
        assert queued == sorted(queued) and len(queued) == 3


def test_the_asyncio_events_carry_the_timeline(sim):
    async def session():
        async with aio.Kit(quiet=True) as kit:
            async with await kit.connect(sim.port) as dev:
                await dev.wait_idle()
                events = dev.events()
                dev.enable_timeline()
                dev.pulse(tactor=1, ms=100)
                sequence = dev.last_sequences()[0]
                kinds = []
                while len(kinds) < 3:
                    item = await asyncio.wait_for(events.__anext__(), 10)
                    if isinstance(item, tk.TimelineEvent) and item.sequence == sequence:
                        kinds.append(item.kind)
                return kinds

    assert asyncio.run(session()) == ["queued", "written", "acknowledged"]


def test_a_list_or_a_play_given_a_start_time_goes_no_earlier(sim, kit, samples, tmp_path):
    database = kit.open_database(tmp_path / "patterns.db", create=True)
    for sample in samples:
        database.import_json(sample)
    with kit.connect(sim.port) as dev:
        dev.wait_idle()
        dev.enable_timeline()
        starts = {
            "send": lambda start: dev.send([tk.DeviceCommand.pulse(1, 50),
                                            tk.DeviceCommand.pulse(2, 50)], start_ns=start),
            "play": lambda start: dev.play("heartbeat", tactor=1, start_ns=start),
        }
        for name, queue in starts.items():
            start = time.monotonic_ns() + 100_000_000
            queue(start)
            held = dev.last_sequences()
            dev.wait_idle()
            written = [event for event in dev.timeline(timeout=0.2)
                       if event.kind == "written" and event.sequence in held]
            assert len(written) == len(held) > 0, name
            assert all(event.monotonic_ns >= start for event in written), name
