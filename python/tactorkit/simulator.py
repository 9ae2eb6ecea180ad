"""The kit's simulated controller program, run in the background for tests and experiments."""

from __future__ import annotations

import json
import os
import queue
import subprocess
import threading
import time
import weakref
from dataclasses import dataclass
from typing import Sequence

from . import _native
from .errors import SimulatorError


@dataclass(frozen=True)
class Command:
    """One command inside a received packet."""

    name: str  # the command's name, such as "Pulse"
    code: int  # its command code, such as 0x11
    delay: int  # in units of the packet's time factor
    data: bytes  # its payload bytes, without command code and delay
    words: str  # what it does in plain words, such as "pulse tactor 3 for 100 ms after 50 ms"


@dataclass(frozen=True)
class Packet:
    """One packet the simulated controller received: its bytes, what it says in plain words
    (one clause per command, joined by "; ") and its decoded commands (none for a packet the
    controller cannot read)."""

    raw: bytes
    words: str
    checksum_ok: bool
    time_factor: int
    commands: tuple[Command, ...]

    def __str__(self) -> str:
        return self.words

    def __repr__(self) -> str:
        return f"Packet({self.words!r})"


def _program() -> str:
    folder = _native.recorded_dir("PROGRAM_DIR")
    if folder and os.path.exists(os.path.join(folder, "simcontroller")):
        return os.path.join(folder, "simcontroller")
    return "simcontroller"


def _firmware(version: str | tuple[int, int]) -> str:
    if isinstance(version, tuple):
        return f"{version[0]:X}.{version[1]:X}"
    return version


class Simulator:
    """Runs the simulated controller (the kit's ``simcontroller`` program) on a pseudo-terminal.

    Connect to ``port`` as to a real controller; ``packets`` lists what the controller received,
    decoded. Use it as a context manager, or call ``start`` and ``close``.

    Args:
        firmware: the version the controller reports, "MAJOR.MINOR" in hexadecimal digits
            (or a (major, minor) pair); None keeps the program's default.
        segments: the last tactor of each segment, such as (4, 8) for 1-4 and 5-8.
        refuse: refuse the first N command packets (those after the connect's requests).
        refuse_reason: the reason code of those refusals (the program's default: 14, action
            list full).
        silent_after: answer only the first N packets, then stay silent.
        junk: send junk bytes before every reply.
        hangup_after: hang up once N packets have been received.
        error_ee: answer the first command packet with the controller's error report (0xEE).
        battery: answer battery requests with this level (default: acknowledge only).
        self_test: answer self tests: 0 passed, otherwise a fault list with this fault code.
        link: also make this path a symbolic link to the port.
        program: the simulator program to run (default: the kit's own, found next to the
            libraries' build or installation, else by the system's search).
        start_timeout: seconds to wait for the program to print its port.
    """

    def __init__(self, firmware: str | tuple[int, int] | None = None,
                 segments: Sequence[int] | None = None, refuse: int | None = None,
                 refuse_reason: int | None = None, silent_after: int | None = None,
                 junk: bool = False, hangup_after: int | None = None, error_ee: bool = False,
                 battery: int | None = None, self_test: int | None = None,
                 link: str | os.PathLike | None = None, program: str | None = None,
                 start_timeout: float = 10.0) -> None:
        self.program = program or _program()
        self.arguments = ["--json"]
        if firmware is not None:
            self.arguments += ["--firmware", _firmware(firmware)]
        if segments is not None:
            self.arguments += ["--segments", ",".join(str(int(s)) for s in segments)]
        for option, value in (("--refuse", refuse), ("--refuse-reason", refuse_reason),
                              ("--silent-after", silent_after), ("--hangup-after", hangup_after),
                              ("--battery", battery), ("--self-test", self_test)):
            if value is not None:
                self.arguments += [option, str(int(value))]
        if junk:
            self.arguments.append("--junk")
        if error_ee:
            self.arguments.append("--error-ee")
        if link is not None:
            self.arguments += ["--link", os.fspath(link)]
        self.start_timeout = start_timeout
        self.port = ""
        self._process: subprocess.Popen | None = None
        self._packets: list[Packet] = []
        self._changed = threading.Condition()
        self._reader: threading.Thread | None = None
        self._stderr = ""

    def start(self) -> Simulator:
        """Starts the program and waits for its port; raises SimulatorError when it fails."""
        try:
            self._process = subprocess.Popen(
                [self.program, *self.arguments], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        except OSError as error:
            raise SimulatorError(0, f"cannot run {self.program}: {error}",
                                 call="Simulator") from error
        first: queue.SimpleQueue = queue.SimpleQueue()
        self._reader = threading.Thread(target=self._read, args=(first,), daemon=True,
                                        name="tactorkit-simulator")
        self._reader.start()
        _running.add(self)
        try:
            self.port = first.get(timeout=self.start_timeout)
        except queue.Empty:
            self.port = ""
        if not self.port:
            self.close()
            raise SimulatorError(0, f"{self.program} {' '.join(self.arguments)} printed no "
                                    f"port: {self._stderr.strip() or 'no message'}",
                                 call="Simulator")
        return self

    def __enter__(self) -> Simulator:
        return self.start()

    def __exit__(self, kind, value, traceback) -> None:
        self.close()

    def close(self) -> None:
        """Stops the program (the port goes away) and keeps the packets received."""
        process = self._process
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self._reader is not None:
            self._reader.join()
        self._stderr += process.stderr.read()
        process.stdout.close()
        process.stderr.close()
        self._process = None
        _running.discard(self)

    def kill(self) -> None:
        """Ends the program at once with SIGKILL, as a controller that loses power: it cleans
        nothing up, so a ``link`` stays behind, pointing nowhere. The packets received are
        kept; a new Simulator on the same link takes its place."""
        if self._process is not None and self._process.poll() is None:
            self._process.kill()
        self.close()

    @property
    def running(self) -> bool:
        """True while the program runs."""
        return self._process is not None and self._process.poll() is None

    @property
    def packets(self) -> list[Packet]:
        """Every packet received so far, in order."""
        with self._changed:
            return list(self._packets)

    def wait_for_packets(self, count: int, timeout: float = 5.0) -> list[Packet]:
        """Waits until at least ``count`` packets were received; raises SimulatorError after
        ``timeout`` seconds. Answers the packets."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self._packets) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SimulatorError(0, f"{len(self._packets)} of {count} packets "
                                            f"arrived in {timeout} s", call="wait_for_packets")
                self._changed.wait(left)
            return list(self._packets)

    def _read(self, first: queue.SimpleQueue) -> None:
        stream = self._process.stdout
        first.put(stream.readline().strip())
        for line in stream:
            packet = _parse(line)
            if packet is not None:
                with self._changed:
                    self._packets.append(packet)
                    self._changed.notify_all()


_running: weakref.WeakSet = weakref.WeakSet()


def stop_running() -> None:
    """Closes every Simulator still running."""
    for simulator in list(_running):
        simulator.close()


def _parse(line: str) -> Packet | None:
    try:
        record = json.loads(line)
        commands = tuple(Command(c["name"], c["code"], c["delay"], bytes.fromhex(c["data"]),
                                 c["words"]) for c in record["commands"])
        return Packet(bytes.fromhex(record["bytes"]), record["words"], record["checksumOk"],
                      record["timeFactor"], commands)
    except (ValueError, KeyError, TypeError):
        return None
