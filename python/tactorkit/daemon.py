"""A client of tactord, the daemon that shares controllers among programs, in plain Python.

It needs neither the kit's C libraries nor a controller on this machine: only the daemon's
WebSocket and the ``websocket`` module (Debian's python3-websocket)::

    import tactorkit as tk
    with tk.DaemonClient("ws://127.0.0.1:7470/ws") as daemon:
        daemon.claim("belt")
        daemon.request("Pulse", device="belt", tactor=1, durationMs=100)
        daemon.subscribe("reply")
        print(daemon.next_event("reply", timeout=2))

Every operation of the protocol (docs/protocol.md) is ``request(op, **arguments)``; it answers
the result, or raises DaemonError with the code, name and text of the kit or the daemon.
"""

from __future__ import annotations

import collections
import itertools
import json
import threading
import time
from typing import Any

from .errors import KitError


class DaemonError(KitError):
    """A request the daemon answered with an error (code, name and text as the kit gives them),
    or a connection to the daemon that failed or ended (code 0)."""


class DaemonClient:
    """One connection to tactord. Requests may be made from several threads; a thread of the
    client's own reads the connection, so answers and events are never held up by the caller.

    Args:
        url: ``ws://HOST:PORT/ws``.
        token: the daemon's token, when it was started with one.
        timeout: seconds a request waits for its answer.
        keep_events: the most events kept unread; older ones are dropped (and counted).
    """

    def __init__(self, url: str, token: str | None = None, timeout: float = 10.0,
                 keep_events: int = 10000) -> None:
        import websocket  # deferred: only this class needs it

        headers = [f"Authorization: Bearer {token}"] if token else []
        try:
            self._ws = websocket.create_connection(url, timeout=timeout, header=headers)
        except (OSError, websocket.WebSocketException) as error:
            raise DaemonError(0, f"cannot reach the daemon at {url}: {error}",
                              call="connect") from error
        self._ws.settimeout(None)
        self.timeout = timeout
        self._ids = itertools.count(1)
        self._lock = threading.Condition()
        self._answers: dict[Any, dict] = {}
        self._events: collections.deque = collections.deque(maxlen=keep_events)
        self.events_dropped = 0
        self._closed: str | None = None
        self.hello = json.loads(self._ws.recv())
        self._reader = threading.Thread(target=self._read, name="tactord-client", daemon=True)
        self._reader.start()

    # -- connection -------------------------------------------------------------------------

    def _read(self) -> None:
        try:
            while True:
                message = json.loads(self._ws.recv())
                self._received(message)
                with self._lock:
                    if "event" in message:
                        if len(self._events) == self._events.maxlen:
                            self.events_dropped += 1
                        self._events.append(message)
                    else:
                        self._answers[message.get("id")] = message
                    self._lock.notify_all()
        except Exception as error:  # the connection ended: every waiter learns why
            with self._lock:
                self._closed = str(error) or type(error).__name__
                self._lock.notify_all()

    def _received(self, message: dict) -> None:
        """Sees every message as it arrives, on the reading thread; for subclasses."""

    def close(self) -> None:
        """Closes the connection; the daemon releases every claim it held."""
        try:
            self._ws.close()
        finally:
            self._reader.join(timeout=5)

    def __enter__(self) -> "DaemonClient":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- requests ---------------------------------------------------------------------------

    def send(self, op: str, **arguments: Any) -> int:
        """Sends a request without waiting; answer(id) collects its answer."""
        request_id = next(self._ids)
        self._ws.send(json.dumps({"id": request_id, "op": op, **arguments}))
        return request_id

    def answer(self, request_id: Any, timeout: float | None = None) -> Any:
        """The result of a request sent with send; raises DaemonError for an error answer."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._lock:
            while request_id not in self._answers:
                if self._closed is not None:
                    raise DaemonError(0, f"the connection ended: {self._closed}", call="answer")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise DaemonError(0, f"no answer to request {request_id} in time",
                                      call="answer")
                self._lock.wait(left)
            message = self._answers.pop(request_id)
        if "error" in message:
            error = message["error"]
            raise DaemonError(error["code"], error["text"], name=error["name"],
                              call=str(request_id))
        return message.get("result")

    def request(self, op: str, **arguments: Any) -> Any:
        """Sends one request and answers its result (raises DaemonError)."""
        return self.answer(self.send(op, **arguments))

    # -- the usual requests -----------------------------------------------------------------

    def devices(self) -> list[dict]:
        """The daemon's devices, each a dict with its name, port, state and claims."""
        return self.request("ListDevices")

    def claim(self, device: str, exclusive: bool = False) -> None:
        """Claims device, shared (commands interleave with other clients') or exclusive (others
        are refused until release or this client goes); raises DaemonError when refused."""
        self.request("Claim", device=device, mode="exclusive" if exclusive else "shared")

    def release(self, device: str) -> None:
        """Gives up this client's claim on device."""
        self.request("Release", device=device)

    def subscribe(self, *kinds: str, devices: list[str] | None = None) -> list[str]:
        """Subscribes to events of the given kinds (every kind when none is given), of the named
        devices or of all; answers the kinds subscribed. Read them with next_event."""
        arguments: dict[str, Any] = {"events": list(kinds)} if kinds else {}
        if devices is not None:
            arguments["devices"] = devices
        return self.request("Subscribe", **arguments)

    def pulse(self, device: str, tactor: int, ms: int, delay: int = 0) -> None:
        """Pulses tactor on a claimed device for ms milliseconds, after delay (in units of the
        time factor, as the C call takes it)."""
        self.request("Pulse", device=device, tactor=tactor, durationMs=ms, delay=delay)

    # -- events -----------------------------------------------------------------------------

    def next_event(self, kind: str | None = None, timeout: float = 5.0,
                   where=lambda event: True) -> dict:
        """Takes the oldest unread event of kind (any kind: None) that where() accepts, waiting
        up to timeout seconds; earlier events of other kinds stay unread. Raises DaemonError
        when none comes."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                for event in self._events:
                    if (kind is None or event["event"] == kind) and where(event):
                        self._events.remove(event)
                        return event
                left = deadline - time.monotonic()
                if self._closed is not None or left <= 0:
                    raise DaemonError(0, f"no {kind or 'event'} came in {timeout} s",
                                      call="next_event")
                self._lock.wait(left)

    def take_events(self) -> list[dict]:
        """Every unread event, oldest first."""
        with self._lock:
            events = list(self._events)
            self._events.clear()
            return events
