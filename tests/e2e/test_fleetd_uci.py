"""fleetd's UCI commands against a simulated router's real uci service, driven through the dev
controller's broker: changes with their answers and commits ("conf_req"), configuration
snapshots on request ("conf_sync"), and IP SLA operations that touch controller-managed
sections only ("ipsla")."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-uci"
MAC = "02:52:58:35:0e:31"
# The fast clock brings the first scheduler tick, and so the command tasks, sooner.
SCALE = 20
CONNECTED = "Connected to broker successfully."

NETWORK_CONFIG = """
config interface 'lan'
\toption device 'br-lan'
\toption proto 'static'

config interface 'guest'
\toption proto 'dhcp'
"""
FIREWALL_CONFIG = """
config defaults
\toption input 'ACCEPT'
"""
IPSLAMON_CONFIG = """
config threshold_profile 'strict'
\toption latency_ms '50'
\toption controller '1'

config op 'old_op'
\toption type 'icmp'
\toption controller '1'

config op 'local_op'
\toption type 'icmp'
\toption target '192.0.2.9'

config settings 'main'
\toption controller '1'
"""


site = fleet_site_fixture(TENANT)


def with_configs(doc):
    doc["files"].update({"/etc/config/network": NETWORK_CONFIG, "/etc/config/firewall": FIREWALL_CONFIG,
                         "/etc/config/ipslamon": IPSLAMON_CONFIG})


@pytest.fixture
def rx5(site):
    """An overlay-compatible router (conf_req and conf_sync are subscribed there) with its agent
    connected."""
    router = site.router("ORSO-RX5", MAC, adjust=with_configs)
    agent = site.agent(router, scale=SCALE)
    agent.wait_message(CONNECTED, 20)
    wait_for("subscriptions", lambda: any("/conf_req" in m for m in agent.messages()
                                          if m.startswith("Subscribed to ")), 10)
    return router, agent


def show(router, config):
    """`uci show` of the router's committed and staged configuration as {key: value text}."""
    out = router.exec(["uci", "show", config], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def committed(router, config):
    return router.read_file("/etc/config/" + config)


def bus_calls(router, method):
    """The uci calls of this method the bus daemon served, oldest first."""
    text = router.read_file("/tmp/standins/ubus.log")
    calls = [json.loads(line) for line in text.splitlines() if line]
    return [c for c in calls if c["object"] == "uci" and c["method"] == method]


def command(site, name, payload):
    site.controller.publish(MAC, "cmd/%s/%s/%s" % (TENANT, MAC, name), payload)


def responses(site):
    return site.messages("conf_resp", MAC)


def next_response(site, before):
    wait_for("conf_resp", lambda: len(responses(site)) > before, 15)
    return responses(site)[before]


def test_changes_are_applied_answered_and_committed_once_per_configuration(site, rx5):
    router, agent = rx5
    commits_before = len(bus_calls(router, "commit"))
    command(site, "conf_req", {"request_id": "req-1", "changes": [
        {"action_type": "add", "config": "network", "subrequest-id": "s1",
         "values": {".type": "interface", ".name": "iot", "proto": "static", "ipaddr": "192.0.2.1"}},
        {"action_type": "set", "config": "firewall", "request_sub_id": "s2",
         "values": {".name": "@defaults[0]", "input": "DROP"}},
        {"action_type": "delete", "config": "network", "subrequest-id": "s3", "values": {"name": "guest"}},
        # Skipped: no response entry, nothing done.
        {"action_type": "set", "config": "network", "subrequest-id": "s4", "values": ["lan", "proto"]},
        "not a change",
        {"config": "network", "subrequest-id": "s5", "values": {}},
    ]})
    got = next_response(site, 0)
    # The key is always "subrequest-id", also for a change that named it "request_sub_id".
    assert got == {"request_id": "req-1", "changes": [
        {"subrequest-id": "s1", "status": "success"},
        {"subrequest-id": "s2", "status": "success"},
        {"subrequest-id": "s3", "status": "success"}]}

    network = show(router, "network")
    assert network["network.iot"] == "interface"
    assert network["network.iot.ipaddr"] == "'192.0.2.1'"
    assert "network.guest" not in network
    assert network["network.lan.proto"] == "'static'"
    assert "config interface 'iot'" in committed(router, "network")
    assert "option input 'DROP'" in committed(router, "firewall")

    # Three changes, two configurations: two commits, network first.
    commits = bus_calls(router, "commit")[commits_before:]
    assert [c["args"] for c in commits] == [{"config": "network"}, {"config": "firewall"}]
    messages = agent.messages()
    assert "process_uci_actions: 'values' is missing or not an object in action 'set'" in messages
    assert "process_uci_actions: change entry is not an object" in messages
    assert "process_uci_actions: ubus_uci_add succeeded for config 'network'" in messages
    assert "process_uci_actions: ubus_uci_commit succeeded for config 'firewall'" in messages
    assert "process_uci_actions: 'action_type' is missing or not a string" in messages


def test_failed_and_unknown_changes_are_answered_failed_and_still_committed(site, rx5):
    router, agent = rx5
    commits_before = len(bus_calls(router, "commit"))
    command(site, "conf_req", {"changes": [
        {"action_type": "set", "config": "network", "subrequest-id": "a",
         "values": {".name": "lan", "proto": "dhcp"}},
        # The only change of firewall: its configuration is committed all the same.
        {"action_type": "rename", "config": "firewall", "subrequest-id": "b", "values": {".name": "x"}},
        {"action_type": "delete", "config": "network", "subrequest-id": "c", "values": {"name": "nosuch"}},
    ]})
    # Without a request id the answer still comes, without that key.
    got = next_response(site, 0)
    assert got == {"changes": [{"subrequest-id": "a", "status": "success"},
                               {"subrequest-id": "b", "status": "failed"},
                               {"subrequest-id": "c", "status": "failed"}]}
    messages = agent.messages()
    assert "process_uci_actions: 'request_id' is missing or not a string" in messages
    assert "process_uci_actions: Unknown 'action_type' 'rename'" in messages
    assert "process_uci_actions: ubus_uci_delete failed: Not found" in messages
    # The configuration of the failed change is committed, so the earlier success takes effect.
    assert "option proto 'dhcp'" in committed(router, "network")
    commits = bus_calls(router, "commit")[commits_before:]
    assert [c["args"] for c in commits] == [{"config": "network"}, {"config": "firewall"}]

    # An empty list is answered too, and commits nothing.
    command(site, "conf_req", {"request_id": "empty", "changes": []})
    assert next_response(site, 1) == {"request_id": "empty", "changes": []}
    assert len(bus_calls(router, "commit")) == commits_before + 2


def test_sync_publishes_the_named_configurations_or_nothing(site, rx5):
    router, agent = rx5
    before = len(site.messages("conf", MAC))
    # Taken as a whole: one bad name publishes nothing.
    command(site, "conf_sync", {"configs": ["network", 5]})
    agent.wait_message("Invalid item in 'configs' array", 15)
    command(site, "conf_sync", {"configs": ["ipslamon", "firewall"]})
    wait_for("conf snapshot", lambda: any(set(m) == {"ipslamon", "firewall"}
                                          for m in site.messages("conf", MAC)[before:]), 15)
    snapshots = [m for m in site.messages("conf", MAC)[before:] if set(m) != {"network", "firewall"}]
    assert len(snapshots) == 1  # the periodic snapshot holds network and firewall; the bad request none
    snapshot = snapshots[0]
    assert list(snapshot) == ["ipslamon", "firewall"]
    assert snapshot["ipslamon"]["local_op"] == {".anonymous": False, ".type": "op", ".name": "local_op",
                                                ".index": 2, "type": "icmp", "target": "192.0.2.9"}
    assert [section[".type"] for section in snapshot["firewall"].values()] == ["defaults"]


def ipslamon(router):
    """The committed sections of ipslamon as {name: {option: value}} with their type under ".type"."""
    sections = {}
    for key, value in show(router, "ipslamon").items():
        parts = key.split(".")
        if len(parts) == 2:
            sections.setdefault(parts[1], {})[".type"] = value
        else:
            sections[parts[1]][parts[2]] = value.strip("'")
    return sections


def test_ipsla_makes_controller_managed_sections_match_the_payload(site, rx5):
    router, agent = rx5
    payload = {
        "threshold_profiles": [
            {"name": "strict", "latency_ms": 2.5, "jitter_ms": 10, "loss_pct": True},
            {"name": "relaxed", "latency_ms": 200, "fail_consecutive": 3},
            {"latency_ms": 1},
            {"name": "", "latency_ms": 1},
        ],
        "ops": [
            {"name": "wan_ping", "type": "icmp", "target": "198.51.100.1", "interval_ms": 1000,
             "threshold_profile": "strict", "bind_if": "wan", "unknown": "x"},
            {"name": "wan_ping", "type": "udp"},
            # Exists without "controller": skipped, and not deleted as stale either.
            {"name": "local_op", "type": "udp", "target": "203.0.113.5"},
        ],
    }
    command(site, "ipsla", payload)
    agent.wait_message("process_ipsla_ops: Synchronized config 'ipslamon' with controller payload.", 15)
    assert ipslamon(router) == {
        "strict": {".type": "threshold_profile", "latency_ms": "2.5", "jitter_ms": "10", "loss_pct": "1",
                   "controller": "1"},
        "local_op": {".type": "op", "type": "icmp", "target": "192.0.2.9"},
        "main": {".type": "settings", "controller": "1"},
        "relaxed": {".type": "threshold_profile", "latency_ms": "200", "fail_consecutive": "3",
                    "controller": "1"},
        "wan_ping": {".type": "op", "type": "icmp", "target": "198.51.100.1", "interval_ms": "1000",
                     "bind_if": "wan", "threshold_profile": "strict", "controller": "1"},
    }
    messages = agent.messages()
    assert "process_ipsla_ops: threshold profile missing 'name'." in messages
    assert "process_ipsla_ops: threshold profile has invalid name." in messages
    assert "process_ipsla_ops: duplicate op name 'wan_ping'." in messages
    assert ("Skipping section 'local_op' (sanitized 'local_op') with type 'op' because it is not "
            "controller-managed.") in messages
    assert ("WARN", "Skipping section 'local_op' (sanitized 'local_op') with type 'op' because it is not "
            "controller-managed.") in agent.log()

    # The same payload again updates every section again: still a change.
    command(site, "ipsla", payload)
    agent.wait_message("process_ipsla_ops: Synchronized config 'ipslamon' with controller payload.", 15, times=2)
    assert "process_ipsla_ops: No changes detected for config 'ipslamon'." not in agent.messages()

    # Empty lists delete every controller-managed profile and operation, and nothing else.
    command(site, "ipsla", {"threshold_profiles": [], "ops": []})
    agent.wait_message("process_ipsla_ops: Synchronized config 'ipslamon' with controller payload.", 15, times=3)
    assert ipslamon(router) == {"local_op": {".type": "op", "type": "icmp", "target": "192.0.2.9"},
                                "main": {".type": "settings", "controller": "1"}}

    # Nothing left to delete and nothing to write: no commit.
    commits_before = len(bus_calls(router, "commit"))
    command(site, "ipsla", {"threshold_profiles": [], "ops": []})
    agent.wait_message("process_ipsla_ops: No changes detected for config 'ipslamon'.", 15)
    assert len(bus_calls(router, "commit")) == commits_before


def test_ipsla_refuses_a_payload_without_both_lists(site, rx5):
    router, agent = rx5
    before = committed(router, "ipslamon")
    command(site, "ipsla", {"threshold_profiles": []})
    agent.wait_message("process_ipsla_ops: 'threshold_profiles' or 'ops' missing or not arrays.", 15)
    assert committed(router, "ipslamon") == before
    assert not [c for c in bus_calls(router, "get") if c["args"].get("config") == "ipslamon"]
