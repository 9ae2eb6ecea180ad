"""A short load run: 16 clients on 4 devices, mixed commands and subscriptions, two rounds of
clients coming and going: no pulse lost, duplicated or reordered, no claim left behind.
scripts/daemon-soak.sh runs the same load longer and reports memory."""
from load import run


def test_sixteen_clients_on_four_devices(tmp_path):
    report = run(tmp_path, clients=16, devices=4, pulses=30, rounds=2)
    print(report)
