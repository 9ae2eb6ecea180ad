"""The kit's own Connect reaching a device that tactord owns (tactord://HOST:PORT/NAME): the
native package and vibroctl, unchanged, against a real daemon and a simulated controller."""
import ctypes
import errno
import os
import subprocess

import pytest

from conftest import poll, tk

VIBROCTL = os.environ["VIBROCTL"]


@pytest.fixture
def shared(simulators, daemons):
    """A daemon owning one simulated controller named belt, once it is connected."""
    sim = simulators("belt", "--battery", "77")
    daemon = daemons(f"belt={sim.link}")
    with tk.DaemonClient(daemon.url) as watcher:
        assert poll(lambda: watcher.request("ListDevices")[0]["state"] == "connected")
    return sim, daemon


def test_connect_pulse_and_replies_through_the_daemon(shared):
    sim, daemon = shared
    replies = []
    with tk.Kit(quiet=True) as kit:
        device = kit.connect(f"tactord://127.0.0.1:{daemon.port}/belt", on_reply=replies.append)
        # The opening exchange is the kit's own, answered through the daemon.
        assert poll(lambda: device.firmware is not None)
        assert poll(lambda: device.segments)
        device.pulse(3, 100)
        assert poll(lambda: [c for c in sim.commands("Pulse") if "tactor 3 " in c["words"]])
        device.read_battery()
        assert poll(lambda: device.battery is not None)
        assert device.battery.level == 77
        device.wait_idle()
        # The kit's own counters: the firmware and segment requests, the pulse, the battery.
        stats = device.stats()
        assert stats.packets_written >= 4 and stats.acknowledgements >= 1
    kinds = {type(reply).__name__ for reply in replies}
    assert {"FirmwareVersion", "BatteryLevel", "Acknowledgement"} <= kinds, kinds


def test_discover_lists_the_daemons_devices(shared, monkeypatch):
    sim, daemon = shared
    monkeypatch.setenv("TACTORD_ADDRESS", f"127.0.0.1:{daemon.port}")
    with tk.Kit(quiet=True) as kit:
        native = kit.native.vibrolink
        native.GetDiscoveredDeviceName.restype = ctypes.c_char_p
        count = native.Discover(3)
        found = [(native.GetDiscoveredDeviceName(i).decode(), native.GetDiscoveredDeviceType(i))
                 for i in range(count)]
    assert (f"tactord://127.0.0.1:{daemon.port}/belt", 3) in found


@pytest.mark.parametrize("case,reason_start,code", [
    ("unknown name", "tactord at", errno.ENODEV),
    ("daemon down", "no tactord listens", errno.ECONNREFUSED),
    ("claimed exclusively", "device \"belt\"", errno.EBUSY),
])
def test_connect_failures_name_their_reason(shared, case, reason_start, code):
    sim, daemon = shared
    port = f"tactord://127.0.0.1:{daemon.port}/belt"
    holder = None
    if case == "unknown name":
        port = f"tactord://127.0.0.1:{daemon.port}/nothing"
    elif case == "daemon down":
        port = "tactord://127.0.0.1:1/belt"
    else:
        holder = tk.DaemonClient(daemon.url)
        holder.request("Claim", device="belt", mode="exclusive")
    try:
        with tk.Kit(quiet=True) as kit:
            with pytest.raises(tk.ConnectError) as failure:
                kit.connect(port)
        assert failure.value.code == 202001
        assert failure.value.errno == code
        assert failure.value.reason.startswith(reason_start), failure.value.reason
    finally:
        if holder:
            holder.close()


def test_the_token_comes_from_the_environment(simulators, daemons, monkeypatch):
    sim = simulators("belt")
    daemon = daemons(f"belt={sim.link}", env={**os.environ, "TACTORD_TOKEN": "s3cret"})
    port = f"tactord://127.0.0.1:{daemon.port}/belt"
    with tk.Kit(quiet=True) as kit:
        monkeypatch.delenv("TACTORD_TOKEN", raising=False)
        with pytest.raises(tk.ConnectError) as failure:
            kit.connect(port)
        assert failure.value.errno == errno.EACCES
        monkeypatch.setenv("TACTORD_TOKEN", "s3cret")
        device = poll(lambda: _connected(kit, port))
        # The firmware answer reaches the package on the kit's reader a moment after Connect.
        assert device and poll(lambda: device.firmware is not None)


def _connected(kit, port):
    try:
        return kit.connect(port)
    except tk.ConnectError:
        return None


def test_vibroctl_drives_a_daemons_device(shared):
    sim, daemon = shared
    result = subprocess.run([VIBROCTL, "pulse", f"tactord://127.0.0.1:{daemon.port}/belt", "2",
                             "100"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, (result.stdout, result.stderr)
    assert any(line.startswith("<- acknowledged") for line in result.stdout.splitlines())
    assert poll(lambda: [c for c in sim.commands("Pulse") if "tactor 2 " in c["words"]])


def test_auto_reconnect_follows_the_daemons_controller_away_and_back(shared):
    """A kit's device on a daemon's controller goes and comes back with it, under its ID, as a
    device on a local port does; without auto reconnect it stops for good, port gone."""
    sim, daemon = shared
    url = f"tactord://127.0.0.1:{daemon.port}/belt"
    states, others = [], []
    with tk.Kit(quiet=True) as kit:
        device = kit.connect(url, on_state=states.append)
        other = kit.connect(url, on_state=others.append)
        assert poll(lambda: device.firmware is not None and other.firmware is not None)
        device.auto_reconnect()
        identity = device.id
        sim.stop()
        assert poll(lambda: tk.DeviceState("gone", 3) in states), states
        assert poll(lambda: tk.DeviceState("stopped", 3) in others), others
        # The kit tells the stop of the other at the next call, as for any device that stopped.
        with pytest.raises(tk.DeviceClosedError) as stopped:
            kit.raise_pending()
        assert stopped.value.stop_reason == 3
        sim.start()
        assert poll(lambda: tk.DeviceState("back") in states, timeout=30), states
        assert device.id == identity and not device.gone
        device.pulse(6, 100)
        device.wait_idle(10)
        assert poll(lambda: [c for c in sim.commands("Pulse") if "tactor 6 " in c["words"]])
        assert states[:2] == [tk.DeviceState("gone", 3), tk.DeviceState("back")]
        assert tk.DeviceState("back") not in others
