"""fleetd's local publish service in simulated routers: a program on the router calls "orso-agent"
"publish" on the router's bus, and the message reaches the dev controller's broker on the expanded
topic with the exact payload; bad calls are answered with their errors and publish nothing, and
calls are refused with the final topic while the agent has no session (before enrollment, or while
the broker is down)."""

import json
import os
import sys


sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-local"
CONNECTED = "Connected to broker successfully."
STARTED = "UBUS started: object=orso-agent method=publish"
# One call on the router's bus: prints {"status", "data"}.
BUSCALL = os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router", "tests", "buscall.py")


site = fleet_site_fixture(TENANT)


def publish(router, args):
    """The call's (status, reply data), made by a program inside the router."""
    res = router.exec(["/usr/bin/python3", BUSCALL, "orso-agent", "publish", json.dumps(args)], check=True)
    answer = json.loads(res.stdout)
    return answer["status"], answer["data"]


def carried(site, mac, topic):
    """Payloads the broker carried on exactly this topic, oldest first."""
    return [e["payload"] for e in site.controller.mqtt_messages(topic, mac)]


def as_logged(text):
    """The controller logs a payload as JSON when it parses, else as its text."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def published(topic, length):
    return {"status": "ok", "topic": topic, "bytes": length}


def test_topic_forms_reach_the_broker_with_the_exact_payload(site):
    mac = "02:52:58:35:0f:01"
    router = site.router("ORSO-RX5", mac)
    agent = site.agent(router)
    agent.wait_message(CONNECTED, 20)
    assert agent.count(STARTED) == 1
    device = "%s/%s" % (TENANT, mac)

    cases = [
        # (topic, message, final topic, payload text)
        ("status", {"a": 1}, "data/%s/status" % device, '{"a":1}'),
        ("//events//alarm", [1, "x", {"b": None}], "events/%s/alarm" % device, '[1,"x",{"b":null}]'),
        ("events/", "plain words", "events/%s" % device, "plain words"),
        # A string is sent as it is, even when it holds JSON with spaces; its length counts bytes.
        ("/notes", '{"b": "caf\u00e9"}', "data/%s/notes" % device, '{"b": "caf\u00e9"}'),
        ("metrics/cpu/load", 0.5, "metrics/%s/cpu/load" % device, "0.5"),
    ]
    for topic, message, final, text in cases:
        status, reply = publish(router, {"topic": topic, "message": message})
        assert status == 0, reply
        assert list(reply.items()) == list(published(final, len(text.encode())).items())
        assert wait_for("message on %s" % final, lambda: carried(site, mac, final), 10) == [as_logged(text)]
        assert "final_topic=%s" % final in agent.messages()
        assert "UBUS publish: topic=%s bytes=%d" % (final, len(text.encode())) in agent.messages()

    required = {"status": "error", "error": "invalid_argument", "detail": "topic and message are required"}
    head = "data/%s/" % device
    refusals = [
        ({"topic": "err-missing"}, 2, required),
        ({"message": {"a": 1}}, 2, required),
        ({"topic": "", "message": "x"}, 2,
         {"status": "error", "error": "invalid_argument", "detail": "topic must be non-empty"}),
        ({"topic": "err-empty", "message": ""}, 2,
         {"status": "error", "error": "invalid_argument", "detail": "message must be non-empty"}),
        ({"topic": "n" * (511 - len(head)), "message": "x"}, 9, {"status": "error", "error": "topic_too_long"}),
    ]
    for args, want_status, want_reply in refusals:
        status, reply = publish(router, args)
        assert (status, list(reply.items())) == (want_status, list(want_reply.items())), args

    # The longest topic allowed, then a marker: once the marker arrived, nothing of the refused
    # calls can still be on its way.
    longest = head + "n" * (510 - len(head))
    assert publish(router, {"topic": longest[len(head):], "message": "x"}) == (0, published(longest, 1))
    assert publish(router, {"topic": "marker", "message": "m"})[0] == 0
    wait_for("marker", lambda: carried(site, mac, head + "marker"), 10)
    topics = [e["topic"] for e in site.controller.mqtt_messages("#", mac)]
    assert [t for t in topics if t.startswith(head + "nnnn")] == [longest]
    assert not [t for t in topics if t.endswith("err-missing") or t.endswith("err-empty")]
    assert agent.stop() == 0


def test_refused_with_the_final_topic_without_a_session(site):
    mac = "02:52:58:35:0f:02"
    status_topic = "data/%s/%s/status" % (TENANT, mac)
    # Enrollment keeps failing: the service already runs, with an empty tenant id.
    site.controller.set_faults(code=4001)
    router = site.router("ORSO-RX5", mac)
    agent = site.agent(router, scale=10)  # MQTT reconnection attempts 1 s apart
    agent.wait_message("API request failed, retrying in 30 seconds...", 20)
    early = "data//%s/status" % mac
    assert publish(router, {"topic": "status", "message": {"a": 1}}) == (
        9, {"status": "error", "error": "publish_failed", "topic": early})
    assert "UBUS publish failed: topic=%s rc=4" % early in agent.messages()

    site.controller.set_faults()
    agent.wait_message(CONNECTED, 30)
    site.controller.stop_broker()
    agent.wait_message("Unexpected disconnection. Attempting to reconnect...", 15)
    assert publish(router, {"topic": "status", "message": {"a": 2}}) == (
        9, {"status": "error", "error": "publish_failed", "topic": status_topic})
    assert "UBUS publish failed: topic=%s rc=4" % status_topic in agent.messages()

    site.controller.start_broker()
    agent.wait_message(CONNECTED, 20, times=2)
    assert publish(router, {"topic": "status", "message": {"a": 3}}) == (0, published(status_topic, 7))
    # The refused messages were dropped, not kept for later.
    assert wait_for("published status", lambda: carried(site, mac, status_topic), 10) == [{"a": 3}]
    assert carried(site, mac, "data//%s/status" % mac) == []
    assert agent.stop() == 0
