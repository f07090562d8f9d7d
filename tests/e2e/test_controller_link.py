"""vantrad in a simulated router against the dev controller in a cloud: it connects, takes a
network by cold start, follows patches against its generation, refuses a stale one, empties the
network on destroy, sends its ready notice and comes back after the controller restarts. The
controller sends a device its current network on every connection: a daemon started again, or
reconnecting after the controller restarted, gets it back without anyone pushing."""

import base64
import copy
import datetime
import os
import re
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.daemon import Daemon, configure, rpc  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.overlay import DAEMON_ENV, wg_dump  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)

MAC = "02:52:58:35:00:01"
TENANT = "tenant-e2e"


def key(seed):
    """A made-up WireGuard key: 32 bytes in base64."""
    return base64.b64encode(bytes((seed + i) % 256 for i in range(32))).decode()


NETWORK = {
    "interfaces": {
        "wg0": {
            "if_name": "wg0",
            "source_if": "wan",
            "listen_port": 51820,
            "private_key": key(1),
            "addresses": ["10.8.0.1/24"],
            "peers": {
                "site-a": {
                    "public_key": key(100),
                    "endpoint": "192.0.2.10:51820",
                    "allowed_ips": ["10.8.0.2/32"],
                    "persistent_keepalive": 25000000000,
                    "description": "site-a",
                }
            },
        }
    }
}


def configured(device):
    """The WireGuard device once it listens on the network's port."""
    return device if device and device["listen_port"] == 51820 else None


def log_time(entry):
    return datetime.datetime.fromisoformat(entry["time"].replace("Z", "+00:00")).timestamp()


def desired(router):
    return rpc(router, "state.get")["desired"]


def newest(controller):
    """The sequence number of the controller's newest log entry."""
    return controller.log()[-1]["seq"]


def pushes_after(controller, seq):
    """The log entries of what the controller sent to the device after log entry seq."""
    return [e for e in controller.entries("push", MAC) if e["seq"] > seq]


def cold_start_after(controller, seq):
    """The one cold start the controller sent to the device after log entry seq, once the device
    acknowledged it: (message, acknowledgement)."""
    def sent():
        found = [e["args"][0] for e in pushes_after(controller, seq) if e["event"] == "network:cold-start"]
        assert len(found) <= 1, found
        return found[0] if found else None
    message = wait_for("cold start", sent, 10)
    return message, controller.answer("network:cold-start:ack", message["msg_id"])


@pytest.fixture
def lab(sim_lab, tmp_path, request):
    """A router attached to a cloud running the dev controller of the requested version."""
    router, cloud = sim_lab.router("ORSO-RX5"), sim_lab.cloud()
    sim_lab.attach(router, cloud)
    controller = DevController(cloud, request.param, tmp_path)
    try:
        yield router, controller
    finally:
        controller.close()


@pytest.mark.parametrize("lab", ["4", "3"], ids=["socket.io-4.8.4", "socket.io-3.1.2"], indirect=True)
def test_controller_link(lab, tmp_path):
    router, controller = lab
    configure(router, controller.url, MAC, TENANT)
    started = time.time()
    daemon = Daemon(router, tmp_path)
    try:
        device = wait_for("device", lambda: controller.devices(MAC), 10)
        assert device[0]["tenant_id"] == TENANT

        # Ready notice: 1.5 s after the transport started, with the identity it started from.
        notice = wait_for("vantra:test", lambda: controller.sent("vantra:test"), 5)
        assert len(notice) == 1 and notice[0][0]["mac_address"] == MAC
        assert notice[0][0]["tenant_id"] == TENANT
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z", notice[0][0]["ts"])
        entries = controller.log()
        connected = next(e for e in entries if e["kind"] == "connect")
        noticed = next(e for e in entries if e["event"] == "vantra:test")
        assert log_time(noticed) - started >= 1.5
        assert log_time(noticed) - log_time(connected) < 1.5 + 0.5

        # Nothing is sent on a connection while the controller holds no network for the device.
        assert controller.entries("push", MAC) == []
        cold_start = {"spec": "v1", "msg_id": "cs1", "config_id": "c1", "gen": 5, "desired": NETWORK}
        controller.push(MAC, "network:cold-start", cold_start)
        assert controller.answer("network:cold-start:ack", "cs1") == {"msg_id": "cs1", "success": True}
        assert controller.network(MAC) == cold_start
        state = desired(router)
        assert state["gen"] == 5
        assert state["networks"]["interfaces"]["wg0"]["listen_port"] == 51820
        assert state["networks"]["interfaces"]["wg0"]["peers"]["site-a"]["allowed_ips"] == ["10.8.0.2/32"]

        ops = [{"op": "replace", "path": "/interfaces/wg0/listen_port", "value": 51821}]
        controller.push(MAC, "network:update",
                        {"msg_id": "u1", "config_id": "c1", "from_gen": 5, "to_gen": 6, "ops": ops})
        assert controller.answer("network:updated", "u1") == {"msg_id": "u1", "success": True}
        state = desired(router)
        assert state["gen"] == 6 and state["networks"]["interfaces"]["wg0"]["listen_port"] == 51821
        patched = copy.deepcopy(NETWORK)
        patched["interfaces"]["wg0"]["listen_port"] = 51821
        held = {**cold_start, "msg_id": "u1", "gen": 6, "desired": patched}
        assert controller.network(MAC) == held

        # After a restart of the controller the daemon gets the patched network again, which it
        # already holds.
        seq = newest(controller)
        controller.ok("POST", "/restart", {"down_ms": 300})
        message, ack = cold_start_after(controller, seq)
        assert message == {**held, "msg_id": message["msg_id"]} and message["msg_id"] != "u1"
        assert ack == {"msg_id": message["msg_id"], "success": True}
        assert [desired(router)[k] for k in ("gen", "networks")] == [state["gen"], state["networks"]]
        assert controller.network(MAC) == held

        stale = [{"op": "replace", "path": "/interfaces/wg0/listen_port", "value": 51900}]
        controller.push(MAC, "network:update",
                        {"msg_id": "u2", "config_id": "c1", "from_gen": 5, "to_gen": 7, "ops": stale})
        assert controller.answer("network:updated", "u2") == {
            "msg_id": "u2", "success": False, "error": "generation mismatch: have=6 want=5"}
        assert [desired(router)[k] for k in ("gen", "networks")] == [state["gen"], state["networks"]]
        assert controller.network(MAC) == held

        controller.push(MAC, "network:destroy", {"msg_id": "d1", "config_id": "c1", "gen": 8, "desired": {}})
        assert controller.answer("network:destroyed", "d1") == {"msg_id": "d1", "success": True}
        state = desired(router)
        assert state["gen"] == 8 and state["networks"]["interfaces"] == {}
        assert controller.network(MAC) is None

        seq = newest(controller)
        status, reply = controller.call("POST", "/restart", {"down_ms": 300})
        assert status == 200 and reply["restarted"]
        restarted = time.monotonic()
        wait_for("device after the restart", lambda: controller.devices(MAC), 6)
        assert time.monotonic() - restarted <= 6
        assert len([e for e in controller.log() if e["kind"] == "connect"]) == 3
        # The destroyed network is not sent again (the cold start of a connection is pushed as it
        # is accepted, before the device shows in the list).
        assert pushes_after(controller, seq) == []
    finally:
        exit_status = daemon.stop()

    messages = daemon.messages()
    assert exit_status == 0, messages
    assert sum(m.startswith("transport up: socketio/") for m in messages) == 3, messages
    # Keys never show in the daemon's log.
    assert key(1) not in "\n".join(messages)
    assert messages[-1] == "daemon exit"


@pytest.mark.parametrize("lab", ["4", "3"], ids=["socket.io-4.8.4", "socket.io-3.1.2"], indirect=True)
def test_network_sent_on_every_connection(lab, tmp_path):
    router, controller = lab
    prepared = {"spec": "v1", "msg_id": "prepared", "config_id": "c1", "gen": 3, "desired": NETWORK}
    assert controller.set_network(MAC, prepared) == prepared
    assert controller.network(MAC) == prepared
    configure(router, controller.url, MAC, TENANT)
    msg_ids = []

    def connection_gets_the_network(seq):
        """The cold start sent after log entry seq is the prepared network under a fresh msg_id,
        and the daemon took it: acknowledged, its generation held, its WireGuard link up."""
        message, ack = cold_start_after(controller, seq)
        assert message == {**prepared, "msg_id": message["msg_id"]}
        assert message["msg_id"] not in msg_ids + ["prepared"]
        msg_ids.append(message["msg_id"])
        assert ack == {"msg_id": message["msg_id"], "success": True}
        assert desired(router)["gen"] == 3
        # wireguard-go answers before the daemon has configured it (on a port of its own choosing).
        device = wait_for("wg0 configured", lambda: configured(wg_dump(router)), 5)
        assert [p["public_key"] for p in device["peers"]] == [key(100)]

    daemon = Daemon(router, tmp_path, "vantrad-first", DAEMON_ENV)
    try:
        connection_gets_the_network(0)
    finally:
        first_exit = daemon.stop()
    assert first_exit == 0
    assert wg_dump(router) is None  # the daemon removed its link when it stopped

    # Started again, the daemon holds nothing until the controller sends the network on connecting.
    seq = newest(controller)
    daemon = Daemon(router, tmp_path, "vantrad-again", DAEMON_ENV)
    try:
        connection_gets_the_network(seq)

        # The controller restarts: the daemon reconnects and acknowledges the network it holds.
        seq = newest(controller)
        controller.ok("POST", "/restart", {"down_ms": 300})
        connection_gets_the_network(seq)
        assert controller.network(MAC) == prepared

        # Cleared without a push: the daemon keeps its network, and its next connection gets none.
        assert controller.clear_network(MAC) is True
        assert controller.network(MAC) is None and controller.clear_network(MAC) is False
        seq = newest(controller)
        controller.ok("POST", "/restart", {"down_ms": 300})
        wait_for("device after the restart", lambda: controller.devices(MAC), 6)
        assert pushes_after(controller, seq) == []
        assert desired(router)["gen"] == 3 and wg_dump(router)["listen_port"] == 51820
    finally:
        second_exit = daemon.stop()
    assert second_exit == 0

    # Nothing but those three cold starts was ever sent.
    assert [e["args"][0]["msg_id"] for e in controller.entries("push")] == msg_ids
