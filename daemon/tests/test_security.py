"""Who may reach the daemon: browsers only from its own page or a configured origin, requests
only under its own host name, clients only with the token when there is one; and a client that
stops reading is cut off without holding up the others."""
import json
import os
import socket
import threading
import urllib.error
import urllib.request

import pytest
import websocket

from conftest import Daemon, poll, tk

SAMPLES = os.environ["HAPSET_SAMPLES"]


def upgrade(url, **kwargs):
    """The HTTP status of a WebSocket upgrade (101 when it is accepted)."""
    try:
        websocket.create_connection(url, timeout=10, **kwargs).close()
        return 101
    except websocket.WebSocketBadStatusException as error:
        return error.status_code


def test_only_the_daemons_own_page_or_a_configured_origin_opens_the_websocket(daemons):
    daemon = daemons("--origin", "http://tool.example:8000")
    port = daemon.port
    cases = [
        (None, 101),  # a program, not a browser
        (f"http://127.0.0.1:{port}", 101),
        (f"http://localhost:{port}", 101),
        ("http://tool.example:8000", 101),
        ("http://evil.example", 403),
        (f"http://127.0.0.1:{port + 1}", 403),
        ("null", 403),
    ]
    for origin, status in cases:
        kwargs = {"origin": origin} if origin else {"suppress_origin": True}
        assert upgrade(daemon.url, **kwargs) == status, origin


def test_a_request_for_another_host_name_is_refused(daemons):
    daemon = daemons()
    page = urllib.request.urlopen(daemon.http, timeout=10).read().decode()
    assert "<title>tactord</title>" in page
    rebound = urllib.request.Request(daemon.http, headers={"Host": f"evil.example:{daemon.port}"})
    with pytest.raises(urllib.error.HTTPError) as error:
        urllib.request.urlopen(rebound, timeout=10)
    assert error.value.code == 403
    assert upgrade(daemon.url, host=f"evil.example:{daemon.port}") == 403


def test_with_a_token_every_client_must_send_it(daemons, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret\n")
    daemon = daemons("--token-file", str(token))
    assert upgrade(daemon.url) == 403
    assert upgrade(daemon.url, header=["Authorization: Bearer wrong"]) == 403
    assert upgrade(daemon.url + "?token=s3cret") == 101
    with tk.DaemonClient(daemon.url, token="s3cret") as client:
        assert client.hello["protocol"] == 1
    environment = dict(os.environ, TACTORD_TOKEN="from-env")
    other = daemons(env=environment)
    assert upgrade(other.url) == 403
    assert upgrade(other.url, header=["Authorization: Bearer from-env"]) == 101


def test_listening_beyond_loopback_without_a_token_is_refused():
    import subprocess
    from conftest import TACTORD
    environment = {k: v for k, v in os.environ.items() if k != "TACTORD_TOKEN"}
    result = subprocess.run([TACTORD, "--listen", "0.0.0.0:0"], capture_output=True, text=True,
                            timeout=30, env=environment)
    assert result.returncode == 1
    assert "needs a token" in result.stderr


def test_a_client_that_stops_reading_is_disconnected_and_the_others_go_on(simulators, daemons,
                                                                          clients):
    sim = simulators("belt")
    daemon = daemons("--client-queue", "50", f"belt={sim.link}")
    helper = clients(daemon.url)
    with open(os.path.join(SAMPLES, "sweep.json")) as file:
        helper.request("ImportHapset", document=json.load(file))
    poll(lambda: helper.devices()[0]["state"] == "connected")

    # A small receive buffer, and never a read: the daemon's answers pile up for it.
    slow = websocket.create_connection(
        daemon.url, sockopt=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
    slow.send(json.dumps({"id": 0, "op": "Claim", "device": "belt"}))
    poll(lambda: helper.devices()[0]["claims"]["shared"] == 1)

    def flood():
        try:
            for n in range(5000):
                slow.send(json.dumps({"id": n + 1, "op": "DrawHapset", "name": "sweep"}))
        except (OSError, websocket.WebSocketException):
            pass  # the daemon closed it

    flooder = threading.Thread(target=flood, daemon=True)
    flooder.start()
    helper.claim("belt")
    for tactor in range(1, 9):
        helper.pulse("belt", tactor, 100)
    # Cut off: its claim is gone; the helper was answered all along.
    assert poll(lambda: helper.devices()[0]["claims"]["shared"] == 1 and
                helper.request("GetDeviceStats", device="belt")["commandsQueued"] >= 8,
                timeout=60)
    flooder.join(timeout=60)
    assert not flooder.is_alive()
    slow.close()
    assert helper.request("Hello")["protocol"] == 1
