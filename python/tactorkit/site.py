"""A client of the tactord daemons of one site on an MQTT broker, in plain Python.

It needs neither the kit's C libraries nor a controller on this machine: only the broker and the
``paho.mqtt`` module (Debian's python3-paho-mqtt)::

    import tactorkit as tk
    with tk.Site("mqtt://kit:secret@127.0.0.1:1883/lab") as site:
        print(site.daemons())              # {"a": "online", "b": "offline"}
        print(site.devices())              # the devices' retained states
        site.claim("a", "belt")
        site.request("a", "Pulse", device="belt", tactor=1, durationMs=100)
        site.subscribe("a", "reply")
        print(site.next_event("reply", timeout=2))

Requests are the protocol's (docs/protocol.md, "On an MQTT broker"); each carries this client's
name and a sequence number, so a command the broker delivers twice acts once. The client's session
outlives a lost connection: it reconnects by itself, and commands sent meanwhile go out then.
"""

from __future__ import annotations

import collections
import itertools
import json
import socket
import ssl
import threading
import time
import urllib.parse
import uuid
from typing import Any

from .daemon import DaemonError


def _parse(url: str) -> dict:
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("mqtt", "mqtts") or not parts.hostname or not parts.path.strip("/"):
        raise DaemonError(0, f"not a broker address: {url} "
                             "(mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT]/SITE)", call="connect")
    return {
        "tls": parts.scheme == "mqtts",
        "host": parts.hostname,
        "port": parts.port or (8883 if parts.scheme == "mqtts" else 1883),
        "user": urllib.parse.unquote(parts.username) if parts.username else None,
        "password": urllib.parse.unquote(parts.password) if parts.password else None,
        "site": parts.path.strip("/"),
    }


class Site:
    """The daemons of one site. Requests may be made from several threads; the client library's
    own thread takes the messages in, so answers and events are never held up by the caller.

    Args:
        url: ``mqtt[s]://[USER[:PASSWORD]@]HOST[:PORT]/SITE``.
        client_id: this client's name on the site (its claims belong to it); default a fresh one.
        password: the password or token when the URL gives none.
        ca_file: the certificate authority an ``mqtts://`` broker is checked against.
        timeout: seconds a request waits for its answer, and the connection for the broker.
        keep_events: the most events kept unread; older ones are dropped (and counted).
    """

    def __init__(self, url: str, client_id: str | None = None, password: str | None = None,
                 ca_file: str | None = None, timeout: float = 10.0,
                 keep_events: int = 10000) -> None:
        import paho.mqtt.client as mqtt  # deferred: only this class needs it

        where = _parse(url)
        self.site = where["site"]
        self.client_id = client_id or "tk-" + uuid.uuid4().hex[:16]
        self.reply_topic = f"{self.site}/clients/{self.client_id}"
        self.timeout = timeout
        self._seq = itertools.count(int(time.time() * 1000))
        self._lock = threading.Condition()
        self._status: dict[str, str] = {}
        self._states: dict[tuple[str, str], dict] = {}
        self._answers: dict[Any, dict] = {}
        self._events: collections.deque = collections.deque(maxlen=keep_events)
        self.events_dropped = 0
        self._refused: int | None = None
        self._connected = False

        # paho-mqtt 2 asks which callback signatures the program uses; these are 1.x's.
        version = {}
        if hasattr(mqtt, "CallbackAPIVersion"):
            version["callback_api_version"] = mqtt.CallbackAPIVersion.VERSION1
        self._client = mqtt.Client(client_id=self.client_id, clean_session=False, **version)
        if where["user"] is not None:
            self._client.username_pw_set(where["user"], where["password"] or password)
        if where["tls"]:
            self._client.tls_set(ca_certs=ca_file, cert_reqs=ssl.CERT_REQUIRED)
        self._client.reconnect_delay_set(1, 4)
        self._client.on_connect = self._on_connect
        self._client.on_disconnect = self._on_disconnect
        self._client.on_message = self._on_message
        try:
            self._client.connect(where["host"], where["port"], keepalive=10)
        except (OSError, ValueError) as error:
            raise DaemonError(0, f"cannot reach the broker at {where['host']}:{where['port']}: "
                                 f"{error}", call="connect") from error
        self._client.loop_start()
        with self._lock:
            self._lock.wait_for(lambda: self._connected or self._refused is not None, timeout)
            refused, connected = self._refused, self._connected
        if not connected:
            self.close()
            why = mqtt.connack_string(refused) if refused is not None else "no answer"
            raise DaemonError(0, f"the broker did not take the client: {why}", call="connect")

    # -- connection -------------------------------------------------------------------------

    def _on_connect(self, client, _userdata, _flags, rc) -> None:
        if rc != 0:
            with self._lock:
                self._refused = rc
                self._lock.notify_all()
            return
        # A command must not wait behind the acknowledgement of an answer (Nagle's algorithm).
        client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.subscribe([(f"{self.site}/+/status", 1), (f"{self.site}/+/+/state", 1),
                          (self.reply_topic, 1)])
        with self._lock:
            self._connected = True
            self._lock.notify_all()

    def _on_disconnect(self, _client, _userdata, _rc) -> None:
        with self._lock:
            self._connected = False

    def _on_message(self, _client, _userdata, message) -> None:
        levels = message.topic[len(self.site) + 1:].split("/")
        with self._lock:
            if message.topic == self.reply_topic:
                try:
                    payload = json.loads(message.payload)
                except ValueError:
                    return
                if "event" in payload:
                    if len(self._events) == self._events.maxlen:
                        self.events_dropped += 1
                    self._events.append(payload)
                else:
                    self._answers.setdefault(payload.get("id"), payload)
            elif len(levels) == 2 and levels[1] == "status":
                self._status[levels[0]] = message.payload.decode("utf-8", "replace")
            elif len(levels) == 3 and levels[2] == "state":
                try:
                    self._states[(levels[0], levels[1])] = json.loads(message.payload)
                except ValueError:
                    return
            self._lock.notify_all()

    def close(self) -> None:
        """Disconnects; the broker forgets this client's session."""
        self._client.disconnect()
        self._client.loop_stop()

    def __enter__(self) -> "Site":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- presence ---------------------------------------------------------------------------

    def daemons(self) -> dict[str, str]:
        """Every daemon the site has announced, with its status ("online" or "offline")."""
        with self._lock:
            return dict(self._status)

    def devices(self, daemon: str | None = None) -> list[dict]:
        """Every device's latest state (of one daemon, when named), each with "daemon" and
        "name"; a device whose daemon is offline reads "offline", whatever it said last."""
        with self._lock:
            found = []
            for (owner, name), state in sorted(self._states.items()):
                if daemon is not None and owner != daemon:
                    continue
                state = dict(state, daemon=owner, name=name)
                if self._status.get(owner) != "online":
                    state["state"] = "offline"
                found.append(state)
            return found

    def wait_for(self, check, timeout: float | None = None) -> bool:
        """Waits until check(site) is true, as presence messages come in; answers whether it
        became true within timeout seconds."""
        with self._lock:
            return self._lock.wait_for(lambda: self._check(check), timeout or self.timeout)

    def _check(self, check) -> bool:
        self._lock.release()
        try:
            return bool(check(self))
        finally:
            self._lock.acquire()

    # -- requests ---------------------------------------------------------------------------

    def send(self, daemon: str, op: str, device: str | None = None, **arguments: Any) -> int:
        """Sends a request without waiting; answers its id (also its sequence number)."""
        seq = next(self._seq)
        topic = f"{self.site}/{daemon}/{device}/cmd" if device else f"{self.site}/{daemon}/cmd"
        message = {"id": seq, "op": op, "client": self.client_id, "seq": seq,
                   "reply": self.reply_topic, **arguments}
        self._client.publish(topic, json.dumps(message), qos=1)
        return seq

    def answer(self, request_id: int, timeout: float | None = None) -> Any:
        """The result of a request sent, or DaemonError (its error, or none in time)."""
        with self._lock:
            if not self._lock.wait_for(lambda: request_id in self._answers,
                                       timeout or self.timeout):
                raise DaemonError(0, f"no answer to request {request_id} in time",
                                  call="answer")
            message = self._answers.pop(request_id)
        if "error" in message:
            error = message["error"]
            raise DaemonError(error["code"], error["text"], name=error["name"],
                              call=str(request_id))
        return message.get("result")

    def request(self, daemon: str, op: str, device: str | None = None,
                timeout: float | None = None, **arguments: Any) -> Any:
        """Sends a request and waits for its result."""
        return self.answer(self.send(daemon, op, device, **arguments), timeout)

    def claim(self, daemon: str, device: str, exclusive: bool = False) -> str:
        """Claims device of daemon for this client, shared or exclusive; answers the mode."""
        return self.request(daemon, "Claim", device,
                            mode="exclusive" if exclusive else "shared")

    def release(self, daemon: str, device: str) -> Any:
        """Gives up this client's claim on device of daemon."""
        return self.request(daemon, "Release", device)

    def pulse(self, daemon: str, device: str, tactor: int, ms: int, delay: int = 0) -> int:
        """Pulses tactor for ms milliseconds after delay milliseconds (the kit's Pulse)."""
        return self.request(daemon, "Pulse", device, tactor=tactor, durationMs=ms, delay=delay)

    # -- events -----------------------------------------------------------------------------

    def subscribe(self, daemon: str, *kinds: str, devices: list[str] | None = None) -> list:
        """Asks daemon for events of these kinds (all when none is named), about these devices
        (all when none); they come to this client."""
        arguments: dict[str, Any] = {}
        if kinds:
            arguments["events"] = list(kinds)
        if devices is not None:
            arguments["devices"] = list(devices)
        return self.request(daemon, "Subscribe", **arguments)

    def next_event(self, kind: str | None = None, timeout: float | None = None,
                   where=None) -> dict:
        """The oldest unread event (of kind, for which where(event) holds), or DaemonError when
        none comes in time. Events passed over stay unread."""
        def find():
            for event in self._events:
                if (kind is None or event["event"] == kind) and (where is None or where(event)):
                    return event
            return None

        with self._lock:
            if not self._lock.wait_for(lambda: find() is not None, timeout or self.timeout):
                raise DaemonError(0, f"no {kind or 'event'} in time", call="next_event")
            event = find()
            self._events.remove(event)
            return event
