"""vantrad in a simulated router against the dev controller in a cloud: it connects, takes a
network by cold start, follows patches against its generation, refuses a stale one, empties the
network on destroy, sends its ready notice and comes back after the controller restarts."""

import base64
import datetime
import os
import re
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.daemon import Daemon, configure, rpc  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)

VANTRAD = os.path.join(os.environ["ORSO_BUILD_DIR"], "bin", "vantrad")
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


def log_time(entry):
    return datetime.datetime.fromisoformat(entry["time"].replace("Z", "+00:00")).timestamp()


def desired(router):
    return rpc(router, "state.get")["desired"]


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
    daemon = Daemon(router, VANTRAD, tmp_path)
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

        controller.push(MAC, "network:cold-start",
                        {"spec": "v1", "msg_id": "cs1", "config_id": "c1", "gen": 5, "desired": NETWORK})
        assert controller.answer("network:cold-start:ack", "cs1") == {"msg_id": "cs1", "success": True}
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

        stale = [{"op": "replace", "path": "/interfaces/wg0/listen_port", "value": 51900}]
        controller.push(MAC, "network:update",
                        {"msg_id": "u2", "config_id": "c1", "from_gen": 5, "to_gen": 7, "ops": stale})
        assert controller.answer("network:updated", "u2") == {
            "msg_id": "u2", "success": False, "error": "generation mismatch: have=6 want=5"}
        assert desired(router) == state

        controller.push(MAC, "network:destroy", {"msg_id": "d1", "config_id": "c1", "gen": 8, "desired": {}})
        assert controller.answer("network:destroyed", "d1") == {"msg_id": "d1", "success": True}
        state = desired(router)
        assert state["gen"] == 8 and state["networks"]["interfaces"] == {}

        status, reply = controller.call("POST", "/restart", {"down_ms": 300})
        assert status == 200 and reply["restarted"]
        restarted = time.monotonic()
        wait_for("device after the restart", lambda: controller.devices(MAC), 6)
        assert time.monotonic() - restarted <= 6
        assert len([e for e in controller.log() if e["kind"] == "connect"]) == 2
    finally:
        exit_status = daemon.stop()

    messages = daemon.messages()
    assert exit_status == 0, messages
    assert sum(m.startswith("transport up: socketio/") for m in messages) == 2, messages
    # Keys never show in the daemon's log.
    assert key(1) not in "\n".join(messages)
    assert messages[-1] == "daemon exit"
