"""The package for asyncio programs. A session::

    import asyncio
    from tactorkit import aio

    async def main(port):
        async with aio.Kit(quiet=True) as kit:
            async with await kit.connect(port) as dev:
                events = dev.events()
                dev.pulse(tactor=1, ms=100)               # queues at once, as in tactorkit
                await dev.pulses([1, 2, 3, 4] * 500, 50)  # waits for room without blocking
                await dev.wait_idle()
                async for event in events:                # replies and state changes
                    ...

Commands that only queue (``pulse``, ``gain``, ``send`` of a few commands, ...) and the reported
state (``firmware``, ``segments``, ``stats()``) are the synchronous Device's own and return at
once. What waits (connecting, ``wait_idle``, ``wait_for_capacity``, streaming with ``pulses`` and
``send``, ``play``, closing) runs on one helper thread per device (and one for the Kit), never on
the event loop and never on a new thread per call; the waits release the interpreter while they
block in the kit. A cancelled wait returns the event loop at once; its helper thread finishes
the wait in the kit (at most its ``timeout``) before it takes the device's next wait.
"""

from __future__ import annotations

import asyncio
import collections
import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Iterable

from . import kit as _kit
from .commands import DeviceCommand
from .device import Device as _Device
from .device import TimelineEvent
from .replies import DeviceState, DeviceStopped, Reply


class _Helper:
    """One thread that runs the blocking calls of one object, in the order they were made."""

    def __init__(self, name: str) -> None:
        self._executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix=name)

    async def run(self, function: Callable, *arguments: Any) -> Any:
        return await asyncio.get_running_loop().run_in_executor(self._executor, function,
                                                                 *arguments)

    def stop(self) -> None:
        self._executor.shutdown(wait=True)


class Kit:
    """``tactorkit.Kit`` for asyncio: ``async with aio.Kit(...) as kit``, with the same
    arguments. Every attribute not defined here is the synchronous Kit's (``version``,
    ``open_database``, ``set_time_factor``, ``take_errors``, ...)."""

    def __init__(self, **options: Any) -> None:
        self.sync = _kit.Kit(**options)
        self._helper = _Helper("tactorkit-aio-kit")

    def __getattr__(self, name: str) -> Any:
        if name == "sync":  # not set yet: no attribute to forward to
            raise AttributeError(name)
        return getattr(self.sync, name)

    async def __aenter__(self) -> Kit:
        await self._helper.run(self.sync.open)
        return self

    async def __aexit__(self, kind, value, traceback) -> None:
        try:
            await self._helper.run(self.sync.__exit__, kind, value, traceback)
        finally:
            self._helper.stop()

    async def connect(self, port: str | os.PathLike) -> Device:
        """Connects the controller on ``port`` (as ``tactorkit.Kit.connect``) and answers its
        asyncio Device; every reply reaches that device's ``events()``."""
        device = Device(asyncio.get_running_loop())
        device.sync = await self._helper.run(self.sync.connect, port, device._deliver)
        return device


class Events:
    """The replies of one device from the moment ``Device.events()`` was called, for
    ``async for``: tactorkit reply objects; once ``auto_reconnect`` is on, DeviceState
    changes ("gone" and "back" as its port goes away and returns); once ``enable_timeline``
    is on, a TimelineEvent for every step of every command (queued, written, acknowledged, ...),
    in order; the last a DeviceStopped when the device stopped on its own. Iteration ends after
    that, or once the device is closed."""

    def __init__(self, device: Device) -> None:
        self._device = device
        self._items: collections.deque = collections.deque()
        self._arrived = asyncio.Event()
        self._ended = False

    def __aiter__(self) -> Events:
        return self

    async def __anext__(self) -> Reply | DeviceState | TimelineEvent:
        while not self._items:
            if self._ended:
                raise StopAsyncIteration
            self._arrived.clear()
            await self._arrived.wait()
        return self._items.popleft()

    def _put(self, reply: Reply | DeviceState | TimelineEvent) -> None:
        if self._ended:  # the state change that follows a DeviceStopped adds nothing
            return
        self._items.append(reply)
        if isinstance(reply, DeviceStopped):
            self._ended = True
        self._arrived.set()

    def _end(self) -> None:
        self._ended = True
        self._arrived.set()

    def close(self) -> None:
        """Stops receiving; the iteration ends after what has arrived."""
        self._device._listeners.discard(self)
        self._end()


class Device:
    """A connected controller for asyncio (made by ``aio.Kit.connect``); ``async with`` closes
    it. Attributes not defined here are the synchronous Device's (see the module's notes)."""

    sync: _Device

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._listeners: set[Events] = set()
        self._helper = _Helper("tactorkit-aio-device")

    def __getattr__(self, name: str) -> Any:
        if name == "sync":  # not set yet: no attribute to forward to
            raise AttributeError(name)
        return getattr(self.sync, name)

    def __repr__(self) -> str:
        return f"<tactorkit.aio.Device {self.sync!r}>"

    async def __aenter__(self) -> Device:
        return self

    async def __aexit__(self, kind, value, traceback) -> None:
        await self.close()

    def _deliver(self, reply: Reply) -> None:
        # Runs on the package's callback thread: hand the reply to the event loop.
        try:
            self._loop.call_soon_threadsafe(self._publish, reply)
        except RuntimeError:  # the loop has closed; nobody is listening any more
            pass

    def _publish(self, reply: Reply) -> None:
        for listener in list(self._listeners):
            listener._put(reply)

    def auto_reconnect(self, enable: bool = True) -> None:
        """As ``tactorkit.Device.auto_reconnect``; the state changes ("gone", "back") then reach
        ``events()`` too."""
        self.sync.on_state = self._deliver if enable else None
        self.sync.auto_reconnect(enable)

    def enable_timeline(self, capacity: int = 65536) -> None:
        """As ``tactorkit.Device.enable_timeline``; the events then reach ``events()`` as
        ``tactorkit.TimelineEvent`` objects, among the replies, in order."""
        self.sync.enable_timeline(capacity)
        self.sync.on_event(self._deliver)

    def disable_timeline(self) -> None:
        """Stops the timeline and its events in ``events()``."""
        self.sync.on_event(None)
        self.sync.disable_timeline()

    def events(self) -> Events:
        """The device's replies from now on, for ``async for`` (see Events)."""
        events = Events(self)
        if self.sync.closed:
            events._end()
        else:
            self._listeners.add(events)
        return events

    async def close(self) -> None:
        """Closes the device (as the synchronous ``close``) and ends its event iterators."""
        try:
            await self._helper.run(self.sync.close)
        finally:
            self._helper.stop()
            for listener in list(self._listeners):
                listener.close()

    async def wait_idle(self, timeout: float | None = 2.0) -> None:
        """Waits until the device's list is empty and its last packet was answered."""
        await self._helper.run(self.sync.wait_idle, timeout)

    async def wait_for_capacity(self, actions: int = 1, timeout: float | None = 2.0) -> None:
        """Waits until the device's list takes ``actions`` more actions."""
        await self._helper.run(self.sync.wait_for_capacity, actions, timeout)

    async def pulses(self, tactors: Any, ms: Any, delays_ms: Any = 0,
                     timeout: float | None = 2.0) -> None:
        """Streams pulses as ``tactorkit.Device.pulses`` does, waiting for room off the loop."""
        await self._helper.run(self.sync.pulses, tactors, ms, delays_ms, timeout)

    async def send(self, items: Iterable[DeviceCommand], timeout: float | None = 2.0) -> None:
        """Streams a mixed list of commands as ``tactorkit.Device.send`` does."""
        await self._helper.run(self.sync.send, list(items), timeout)

    async def play(self, name: str, *arguments: Any, **options: Any) -> None:
        """Plays a loaded Hapset as ``tactorkit.Device.play`` does (which, right after connect,
        waits for the controller's segment list)."""
        await self._helper.run(lambda: self.sync.play(name, *arguments, **options))


__all__ = ["Device", "Events", "Kit"]
