"""The broker fixture itself: authentication and ACLs hold, and a restart keeps the port."""

import os
import ssl
import sys
import threading

import paho.mqtt.client as mqtt
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from mosquitto_broker import MosquittoBroker, mosquitto_broker  # noqa: E402,F401  (the fixture)


def connect(broker, user, password, ca_file=None):
    """The CONNACK code the broker answers for these credentials (through TLS with ca_file)."""
    answered = threading.Event()
    result = {}
    client = mqtt.Client()
    client.username_pw_set(user, password)
    port = broker.port
    if ca_file is not None:
        client.tls_set(ca_certs=ca_file, cert_reqs=ssl.CERT_REQUIRED,
                       tls_version=ssl.PROTOCOL_TLS_CLIENT)
        port = broker.tls_port

    def on_connect(_client, _userdata, _flags, rc):
        result["rc"] = rc
        answered.set()

    client.on_connect = on_connect
    client.connect("127.0.0.1", port)
    client.loop_start()
    try:
        assert answered.wait(10)
    finally:
        client.disconnect()
        client.loop_stop()
    return result["rc"]


def published(client, payload):
    """Publishes payload on lab/x at QoS 1 and waits, bounded, for the broker's acknowledgement."""
    message = client.publish("lab/x", payload, qos=1)
    message.wait_for_publish(10)
    assert message.is_published(), payload


@pytest.mark.parametrize("user,password,accepted", [
    ("kit", "kit-secret", True),
    ("kit", "not-the-password", False),
    ("nobody", "kit-secret", False),
    (None, None, False),  # anonymous
])
def test_only_configured_users_connect(mosquitto_broker, user, password, accepted):
    rc = connect(mosquitto_broker, user, password)
    assert (rc == 0) == accepted, rc


def test_acl_keeps_a_user_without_topics_out_and_restart_keeps_the_port(mosquitto_broker):
    received = []
    got = threading.Event()

    def subscriber(user):
        client = mqtt.Client()
        client.username_pw_set(user, mosquitto_broker.users[user][0])
        subscribed = threading.Event()

        client.on_subscribe = lambda *args: subscribed.set()
        client.on_message = lambda _c, _u, message: (received.append((user, message.payload)),
                                                     got.set())
        client.connect("127.0.0.1", mosquitto_broker.port)
        client.subscribe("lab/#", qos=1)
        client.loop_start()
        assert subscribed.wait(10)
        return client

    port = mosquitto_broker.port
    mosquitto_broker.restart()
    assert mosquitto_broker.port == port
    clients = [subscriber("kit"), subscriber("stranger")]
    publisher = mqtt.Client()
    publisher.username_pw_set("kit", "kit-secret")
    publisher.connect("127.0.0.1", port)
    publisher.loop_start()
    published(publisher, b"hello")
    assert got.wait(10)
    # The broker grants the subscription and drops what the ACL denies; a second message that
    # reached the allowed user leaves time for the first to have reached the other.
    got.clear()
    published(publisher, b"again")
    assert got.wait(10)
    for client in clients + [publisher]:
        client.disconnect()
        client.loop_stop()
    assert received == [("kit", b"hello"), ("kit", b"again")]


def test_tls_listener_serves_clients_that_trust_the_test_ca():
    with MosquittoBroker(tls=True) as broker:
        assert connect(broker, "kit", "kit-secret", ca_file=broker.ca_file) == 0
        assert broker.tls_url("kit", "lab") == \
            "mqtts://kit:kit-secret@127.0.0.1:%d/lab" % broker.tls_port
        with pytest.raises(ssl.SSLError):
            connect(broker, "kit", "kit-secret", ca_file="/etc/ssl/certs/ca-certificates.crt")
