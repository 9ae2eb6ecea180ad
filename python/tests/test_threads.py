"""Several threads driving several controllers at once: each thread's failures are its own."""

import threading

import pytest

import tactorkit as tk
from tactorkit import _native

# Failures crowd the stream so that the two threads' failures often meet.
FAILURES_PER_PULSE = 5


def _drive(dev, fail, rounds, start, outcomes):
    """Streams pulses to ``dev`` and makes one call fail after each; records what each raised."""
    seen = []
    start.wait()
    try:
        for _ in range(rounds):
            dev.wait_for_capacity(1, timeout=10.0)
            dev.pulse(tactor=1, ms=10)
            for _ in range(FAILURES_PER_PULSE):
                try:
                    fail(dev)
                except tk.KitError as error:
                    seen.append((type(error), error.code, error.call))
                else:
                    seen.append("no error")
    except BaseException as error:  # noqa: BLE001 - the test thread reports it
        seen.append(error)
    outcomes[dev.id] = seen


@pytest.mark.parametrize("older_kit", [False, True], ids=["own-errors", "older-kit"])
def test_two_threads_on_two_controllers_raise_their_own_errors(older_kit, monkeypatch):
    if older_kit:
        # A kit that keeps one last error for the process: the package serialises its calls.
        native = _native.load()
        monkeypatch.setattr(native, "missing", native.missing + ["GetThreadLastDrovoError"])
    rounds = 300
    reported = []
    # Out of range for the encoder (203000) on one device, no bytes to write (202002) on the
    # other: a failure read from the wrong thread shows as the other thread's code or call.
    cases = [(lambda dev: dev.pulse(tactor=1, ms=5), (tk.BadArgumentError, 203000, "Pulse")),
             (lambda dev: dev.write_raw(b""), (tk.BadArgumentError, 202002, "WriteToBoard"))]
    with tk.Simulator() as sim_a, tk.Simulator() as sim_b, \
            tk.Kit(quiet=True, on_error=reported.append) as kit, \
            kit.connect(sim_a.port) as dev_a, kit.connect(sim_b.port) as dev_b:
        assert (kit._serial is not None) == older_kit
        start = threading.Barrier(2)
        outcomes = {}
        threads = [threading.Thread(target=_drive, args=(dev, fail, rounds, start, outcomes))
                   for dev, (fail, _) in zip((dev_a, dev_b), cases)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for dev, (_, expected) in zip((dev_a, dev_b), cases):
            assert outcomes[dev.id] == [expected] * rounds * FAILURES_PER_PULSE, \
                [outcome for outcome in outcomes[dev.id] if outcome != expected][:5]
            dev.wait_idle(timeout=10.0)
            assert dev.stats().commands_queued >= rounds
    # A failure raised to its caller is never reported again by UpdateTI.
    assert reported == []
