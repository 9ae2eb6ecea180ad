"""Fixtures shared by the package's tests: a simulated controller, an open Kit and the sample
Hapsets. The tests run against the build tree's copy of the package (ctest sets PYTHONPATH)."""

import pathlib
import time

import pytest

import tactorkit as tk

SOURCE = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = SOURCE / "tools" / "vibroctl" / "samples"


def wait_until(condition, timeout=10.0):
    """Polls ``condition`` until it holds; False when it did not within ``timeout`` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def command_words(sim):
    """The plain words of every command the simulated controller received, in order."""
    return [command.words for packet in sim.packets for command in packet.commands]


def received(sim, count, timeout=10.0):
    """Waits until the controller has received ``count`` commands in all; answers their words."""
    assert wait_until(lambda: len(command_words(sim)) >= count, timeout), command_words(sim)
    return command_words(sim)


@pytest.fixture
def sim():
    with tk.Simulator(firmware="3.0", segments=(4, 8)) as simulator:
        yield simulator


@pytest.fixture
def kit():
    with tk.Kit(quiet=True) as session:
        yield session


@pytest.fixture
def samples():
    return sorted(SAMPLES.glob("*.json"))
