"""A load on tactord: clients x devices, each client streaming pulses to every device through
QueueCommands (waiting for capacity, never dropping), asking for stats and capacity between
blocks, some subscribed to every event, and every client leaving and coming back each round.
Each pulse carries its client and number (tactor, delay and duration), so the simulators'
records show whether any was lost, duplicated or reordered within its client.

Used by test_load.py (a short run) and scripts/daemon-soak.sh (long), which prints the report."""
import os
import threading
import time

from conftest import Simulator, Daemon, poll, tk

BLOCK = 10


def pulses_of(client, count):
    tactor, delay = 1 + client % 8, client // 8
    return [{"kind": "pulse", "tactor": tactor, "value": 10 * (n + 1), "delay": delay}
            for n in range(count)]


def signature(command_words):
    # "pulse tactor 3 for 120 ms after 10 ms"
    words = command_words.split()
    return int(words[2]), int(words[4]), int(words[7])


def stream(url, client, devices, count, subscribe, errors):
    try:
        with tk.DaemonClient(url, timeout=60) as daemon:
            if subscribe:
                daemon.subscribe()
            for device in devices:
                daemon.claim(device)
            commands = pulses_of(client, count)
            for start in range(0, count, BLOCK):
                for device in devices:
                    rest = commands[start:start + BLOCK]
                    while rest:
                        taken = daemon.request("QueueCommands", device=device, commands=rest)
                        rest = rest[taken:]
                        if rest:
                            daemon.request("WaitForActionCapacity", device=device,
                                           actions=len(rest), timeoutMs=30000)
                    if start % (4 * BLOCK) == 0:
                        daemon.request("GetDeviceStats", device=device)
                        daemon.request("GetActionCapacity", device=device)
            for device in devices:
                daemon.request("WaitDeviceIdle", device=device, timeoutMs=30000)
            daemon.take_events()
    except Exception as error:  # reported by the caller
        errors.append(f"client {client}: {error!r}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run(tmp_path, clients=16, devices=4, pulses=40, rounds=2):
    """Returns a report; raises AssertionError on a lost, duplicated or reordered pulse, a
    client error, or a claim left behind."""
    sims = [Simulator(str(tmp_path / f"dev{d}"), "--json") for d in range(devices)]
    names = [f"dev{d}" for d in range(devices)]
    daemon = Daemon(*[f"{n}={s.link}" for n, s in zip(names, sims)])
    report = {"clients": clients, "devices": devices, "pulses per client and device": pulses,
              "rounds": rounds, "rss KiB after round": []}
    try:
        with tk.DaemonClient(daemon.url) as watcher:
            assert poll(lambda: all(d["state"] == "connected" for d in watcher.devices()))
        started = time.monotonic()
        for round_number in range(rounds):
            for sim in sims:
                sim.packets.clear()
            errors = []
            threads = [threading.Thread(target=stream,
                                        args=(daemon.url, c, names, pulses, c % 2 == 0, errors))
                       for c in range(clients)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=300)
            assert not errors, errors[:3]
            for name, sim in zip(names, sims):
                expected = clients * pulses
                got = poll(lambda: len(sim.commands("Pulse")) >= expected and sim.commands("Pulse"),
                           timeout=30) or sim.commands("Pulse")
                seen = [signature(c["words"]) for c in got]
                assert len(seen) == expected, f"{name}: {len(seen)} pulses of {expected}"
                assert len(set(seen)) == expected, f"{name}: a pulse arrived twice"
                for client in range(clients):
                    tactor, delay = 1 + client % 8, (client // 8) * 10
                    mine = [ms for t, ms, d in seen if (t, d) == (tactor, delay)]
                    assert mine == [10 * (n + 1) for n in range(pulses)], f"{name}: client {client}"
            with tk.DaemonClient(daemon.url) as watcher:
                left = poll(lambda: all(d["claims"] == {"shared": 0, "exclusive": False}
                                        for d in watcher.devices()))
                assert left, "a claim outlived its client"
            report["rss KiB after round"].append(rss_kib(daemon.process.pid))
        elapsed = time.monotonic() - started
        report["pulses"] = clients * devices * pulses * rounds
        report["seconds"] = round(elapsed, 2)
        report["pulses/s"] = round(report["pulses"] / elapsed)
    finally:
        assert daemon.stop() == 0
        for sim in sims:
            sim.stop()
    return report
