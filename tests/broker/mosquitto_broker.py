"""A real MQTT broker for the Python tests: Debian's mosquitto on 127.0.0.1 on a free port.

The same fixture as MosquittoBroker.h: a configuration generated into a fresh temporary folder
(anonymous clients refused, a password file made with mosquitto_passwd, an ACL file, persistence
in the folder so a restart keeps sessions), torn down on stop.

    from mosquitto_broker import MosquittoBroker
    with MosquittoBroker() as broker:          # the default users below
        url = broker.url("kit", "lab")         # mqtt://kit:kit-secret@127.0.0.1:PORT/lab
        broker.restart()                       # the same port, sessions kept

pytest: add this folder to sys.path and use the ``mosquitto_broker`` fixture below (import it
into a conftest.py), which yields a started broker and stops it after the test.

TLS: MosquittoBroker(tls=True) adds a second listener on 127.0.0.1 with a server certificate for
IP 127.0.0.1 signed by a fresh test CA (made with openssl); ``tls_port``, ``tls_url(user, site)``
and ``ca_file`` (the CA certificate a client must trust) name it.

Further configuration lines (global options such as ``set_tcp_nodelay true``) may be given as
``MosquittoBroker(options=[...])``.

Users map a name to (password, [readwrite topic patterns]); a user without patterns may connect
but reaches no topic. Default: "kit" (password "kit-secret", every topic) and "stranger"
(password "stranger-secret", no topic).
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DEFAULT_USERS = {
    "kit": ("kit-secret", ["#"]),
    "stranger": ("stranger-secret", []),
}

MOSQUITTO = "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd"


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class MosquittoBroker:
    def __init__(self, users=None, tls=False, options=()):
        self.users = dict(DEFAULT_USERS if users is None else users)
        self.options = list(options)
        self.folder = tempfile.mkdtemp(prefix="drovo-broker-")
        self.port = 0
        self.tls = tls
        self.tls_port = 0
        self.ca_file = os.path.join(self.folder, "ca.crt")
        self._process = None
        self._started_once = False
        acl = []
        passwd = os.path.join(self.folder, "passwd")
        open(passwd, "a").close()
        os.chmod(passwd, 0o600)
        for name, (password, topics) in self.users.items():
            subprocess.run([MOSQUITTO_PASSWD, "-b", passwd, name, password], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            acl.append("user %s" % name)
            acl.extend("topic readwrite %s" % topic for topic in topics)
        with open(os.path.join(self.folder, "acl"), "w") as f:
            f.write("\n".join(acl) + "\n")
        if tls:
            self._make_certificates()

    def _make_certificates(self):
        with open(os.path.join(self.folder, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        for command in (
                "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=drovo-test-ca "
                "-keyout ca.key -out ca.crt",
                "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
                "-out server.csr",
                "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                "-days 2 -extfile server.ext -out server.crt"):
            subprocess.run(command.split(), cwd=self.folder, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _write_config(self):
        lines = [
            "listener %d 127.0.0.1" % self.port,
            "allow_anonymous false",
            "password_file %s/passwd" % self.folder,
            "acl_file %s/acl" % self.folder,
            "persistence true",
            "persistence_location %s/" % self.folder,
            "max_queued_messages 100000",
            "max_inflight_messages 0",
            "log_dest file %s/mosquitto.log" % self.folder,
            "log_type error", "log_type warning", "log_type notice",
        ]
        # Started as root, the broker would switch to its own system user, which may not read
        # the folder.
        if self.tls:
            lines += ["listener %d 127.0.0.1" % self.tls_port,
                      "cafile %s/ca.crt" % self.folder,
                      "certfile %s/server.crt" % self.folder,
                      "keyfile %s/server.key" % self.folder]
        if os.geteuid() == 0:
            lines.append("user root")
        lines += self.options
        with open(os.path.join(self.folder, "mosquitto.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def _launch(self):
        self._process = subprocess.Popen(
            [MOSQUITTO, "-c", os.path.join(self.folder, "mosquitto.conf")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until = time.monotonic() + 10
        while time.monotonic() < until:
            if self._process.poll() is not None:
                self._process = None
                return False
            if _accepts(self.port) and (not self.tls or _accepts(self.tls_port)):
                self._started_once = True
                return True
            time.sleep(0.02)
        self.kill()
        return False

    def start(self):
        """Starts the broker and waits until it accepts connections; raises when it does not."""
        if self._process is not None:
            return self
        for attempt in range(5):
            if self.port == 0 or attempt > 0:
                if self._started_once:
                    break  # a restart keeps its port, so clients find the broker again
                self.port = _free_port()
                self.tls_port = _free_port() if self.tls else 0
                self._write_config()
            if self._launch():
                return self
        raise RuntimeError("mosquitto did not start:\n" + self.log())

    def _end(self, sig):
        if self._process is None:
            return
        self._process.send_signal(sig)
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            # A broker that does not stop is killed: a test must never wait on it for good.
            self._process.kill()
            self._process.wait()
        self._process = None

    def stop(self):
        """SIGTERM (the broker saves its sessions), then waits for it."""
        self._end(signal.SIGTERM)

    def kill(self):
        """SIGKILL, as a crash would."""
        self._end(signal.SIGKILL)

    def restart(self):
        self.stop()
        return self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def url(self, user, site, password=None):
        """mqtt://USER:PASSWORD@127.0.0.1:PORT/SITE (an unknown user gets the password "wrong")."""
        if password is None:
            password = self.users.get(user, ("wrong", []))[0]
        return "mqtt://%s:%s@127.0.0.1:%d/%s" % (user, password, self.port, site)

    def tls_url(self, user, site, password=None):
        """mqtts://USER:PASSWORD@127.0.0.1:TLS_PORT/SITE, as url() gives the plain one."""
        plain = self.url(user, site, password)
        return "mqtts" + plain[4:].replace(":%d/" % self.port, ":%d/" % self.tls_port, 1)

    def log(self):
        try:
            with open(os.path.join(self.folder, "mosquitto.log")) as f:
                return f.read()
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


try:
    import pytest

    @pytest.fixture
    def mosquitto_broker():
        with MosquittoBroker() as broker:
            yield broker
except ImportError:  # usable without pytest, from a plain script
    pass
