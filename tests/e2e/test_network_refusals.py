"""vantrad in a simulated router against the dev controller: messages that can never be applied are
refused with a failure acknowledgement and leave the overlay as it was (network messages whose
argument is null, an interface name longer than Linux allows), and a network whose source interface
does not exist is retried with growing pauses, its error logged once, the interface's policy
routing left as it was until the source interface is usable."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.daemon import Daemon, configure, rpc  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.overlay import DAEMON_ENV, ip_json, key_pair  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)

MAC = "02:52:58:35:00:07"
TENANT = "tenant-e2e"
PRIVATE_KEY, _ = key_pair()
_, PEER_KEY = key_pair()
LONG_NAME = "wg-eighteen-chars0"  # Linux device names have at most 15 bytes
MISSING_SOURCE = "wan9"


def network(if_name="wg0"):
    return {"interfaces": {"wg0": {
        "if_name": if_name, "source_if": "wan", "listen_port": 51820, "private_key": PRIVATE_KEY,
        "addresses": ["10.8.0.1/24"],
        "peers": {"site-a": {"public_key": PEER_KEY, "endpoint": "192.0.2.10:51820",
                             "allowed_ips": ["10.8.0.2/32"], "persistent_keepalive": 25000000000,
                             "description": "site-a"}}}}}


@pytest.fixture
def lab(sim_lab, tmp_path):
    """A router attached to a cloud running the dev controller, its vantrad connected and holding
    wg0 from a cold start at generation 5."""
    router, cloud = sim_lab.router("ORSO-RX5"), sim_lab.cloud()
    sim_lab.attach(router, cloud)
    controller = DevController(cloud, "4", tmp_path)
    daemon = None
    try:
        configure(router, controller.url, MAC, TENANT)
        daemon = Daemon(router, str(tmp_path), env=DAEMON_ENV)
        wait_for("device", lambda: controller.devices(MAC), 10)
        controller.push(MAC, "network:cold-start",
                        {"spec": "v1", "msg_id": "cs1", "config_id": "c1", "gen": 5, "desired": network()})
        assert controller.answer("network:cold-start:ack", "cs1") == {"msg_id": "cs1", "success": True}
        wait_for("wg0 applied", lambda: rpc(router, "state.get")["running"]["gen"] == 5, 10)
        yield router, controller, daemon
    finally:
        if daemon:
            assert daemon.stop() == 0
        controller.close()


def overlay(router):
    """What the router holds of wg0: the daemon's generations and the kernel's link, fwmark rule and
    policy tables."""
    state = rpc(router, "state.get")
    links = ip_json(router, "link", "show", "dev", "wg0")
    rules = [r for r in ip_json(router, "rule", "show") if "fwmark" in r]
    tables = [r for r in ip_json(router, "route", "show", "table", "all") if r.get("table", "").isdigit()]
    return {"desired_gen": state["desired"]["gen"], "running_gen": state["running"]["gen"],
            "link": [link["ifindex"] for link in links], "rules": rules, "tables": tables}


def test_refused_messages_leave_the_overlay(lab):
    router, controller, _ = lab
    before = overlay(router)
    assert before["link"] and before["rules"] and before["tables"], before
    long_name = {"spec": "v1", "msg_id": "cs2", "config_id": "c1", "gen": 6, "desired": network(LONG_NAME)}
    cases = [
        ("network:cold-start", None, "network:cold-start:ack", "", "payload must be a JSON object, got null"),
        ("network:update", None, "network:updated", "", "payload must be a JSON object, got null"),
        ("network:destroy", None, "network:destroyed", "", "payload must be a JSON object, got null"),
        ("network:cold-start", long_name, "network:cold-start:ack", "cs2",
         'invalid if_name "%s": longer than 15 bytes' % LONG_NAME),
    ]
    for event, body, ack, msg_id, error in cases:
        controller.push(MAC, event, body)
        assert controller.answer(ack, msg_id) == {"msg_id": msg_id, "success": False, "error": error}, event
    # A pass runs 150 ms after a change of the desired state: give it time to do what it would.
    time.sleep(1)
    assert overlay(router) == before


def test_missing_source_interface_is_retried_with_back_off(lab):
    router, controller, daemon = lab
    before = overlay(router)
    ops = [{"op": "replace", "path": "/interfaces/wg0/source_if", "value": MISSING_SOURCE}]
    controller.push(MAC, "network:update", {"msg_id": "u1", "config_id": "c1", "from_gen": 5, "to_gen": 6, "ops": ops})
    pushed = time.monotonic()
    assert controller.answer("network:updated", "u1") == {"msg_id": "u1", "success": True}

    # Every attempt looks the source interface up on the bus first.
    def attempts():
        prefix = "policy routing: ubus resolve for source_if=%s " % MISSING_SOURCE
        return [m for m in daemon.messages() if m.startswith(prefix)]
    wait_for("four attempts", lambda: len(attempts()) >= 4, 15, interval=0.01)
    elapsed = time.monotonic() - pushed
    print("4 apply attempts in %.2f s" % elapsed)
    # Passes at about 0.15, 1.15, 3.15 and 7.15 s; one every 150 ms made 4 in 0.6 s.
    assert elapsed >= 1 + 2 + 4
    failures = [m for m in daemon.messages() if m.startswith("reconcile ") and "if=wg0" in m]
    assert len(failures) == 1, failures
    assert 'lookup source_if "%s"' % MISSING_SOURCE in failures[0]
    assert overlay(router) == dict(before, desired_gen=6), "the kernel keeps wg0 as it was applied"

    # A new desired state is tried at once, not 8 s later with the next retry.
    ops = [{"op": "replace", "path": "/interfaces/wg0/source_if", "value": "wan"}]
    changed = time.monotonic()
    controller.push(MAC, "network:update", {"msg_id": "u2", "config_id": "c1", "from_gen": 6, "to_gen": 7, "ops": ops})
    assert controller.answer("network:updated", "u2") == {"msg_id": "u2", "success": True}
    wait_for("wg0 applied again", lambda: overlay(router)["running_gen"] == 7, 10)
    print("applied %.2f s after the change" % (time.monotonic() - changed))
    assert time.monotonic() - changed < 4
    assert len(attempts()) == 4
    assert overlay(router) == dict(before, desired_gen=7, running_gen=7)
