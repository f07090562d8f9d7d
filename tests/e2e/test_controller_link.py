"""vantrad in a simulated router against the dev controller in a cloud: it connects, takes a
network by cold start, follows patches against its generation, refuses a stale one, empties the
network on destroy, sends its ready notice and comes back after the controller restarts."""

import base64
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

SOURCE_DIR = os.environ["ORSO_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "sim", "router"))
from routersim.lab import CLOUD_ADDRESS  # noqa: E402
from routersim.probes import request_line, wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)

VANTRAD = os.path.join(os.environ["ORSO_BUILD_DIR"], "bin", "vantrad")
DEV_CONTROLLER = os.path.join(SOURCE_DIR, "devcontroller", "socketio-server.js")
SOCKET = "/var/run/vantra.sock"
MAC = "02:52:58:35:00:01"
TENANT = "tenant-e2e"

# Run inside a node: one HTTP request to the dev controller's control API (loopback of the
# cloud); prints the status and the JSON answer.
HTTP_CLIENT = """
import sys, urllib.request, urllib.error
body = sys.argv[3].encode() if len(sys.argv) > 3 else None
req = urllib.request.Request(sys.argv[2], data=body, method=sys.argv[1],
                             headers={"content-type": "application/json"})
try:
    with urllib.request.urlopen(req, timeout=10) as res:
        print(res.status, res.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
"""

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


class DevController:
    """The dev controller running in the cloud, reached through its control API."""

    def __init__(self, cloud, version, out_dir):
        self.cloud = cloud
        self.stdout = open(out_dir / ("devcontroller-%s.out" % version), "w+")
        self.stderr = open(out_dir / ("devcontroller-%s.err" % version), "w+")
        self.proc = cloud.spawn(
            ["node", DEV_CONTROLLER, "--listen", CLOUD_ADDRESS + ":0", "--sio-version", version],
            stdout=self.stdout, stderr=self.stderr)
        line = wait_for("dev controller", self._ready_line, 15)
        m = re.search(r"sio=(ws://\S+) control=(http://\S+)", line)
        self.url, self.control = m.group(1), m.group(2)

    def _ready_line(self):
        assert self.proc.poll() is None, open(self.stderr.name).read()
        return next((l for l in open(self.stdout.name) if "listening" in l), None)

    def call(self, method, path, body=None):
        argv = ["python3", "-c", HTTP_CLIENT, method, self.control + path]
        if body is not None:
            argv.append(json.dumps(body))
        res = self.cloud.exec(argv, check=True)
        status, _, text = res.stdout.partition(" ")
        return int(status), json.loads(text)

    def devices(self):
        status, devices = self.call("GET", "/devices")
        assert status == 200
        return [d for d in devices if d["mac_address"] == MAC]

    def log(self):
        status, log = self.call("GET", "/log")
        assert status == 200
        return log["entries"]

    def push(self, event, body):
        status, reply = self.call("POST", "/devices/%s/events/%s" % (MAC, event), body)
        assert (status, reply) == (200, {"delivered": 1})

    def sent(self, event):
        """Arguments of the events named `event` the device sent, oldest first."""
        return [e["args"] for e in self.log() if e["kind"] == "event" and e["event"] == event]

    def answer(self, event, msg_id):
        """The one acknowledgement `event` carrying msg_id, once it has arrived."""
        def found():
            acks = [a[0] for a in self.sent(event) if a and a[0].get("msg_id") == msg_id]
            assert len(acks) <= 1, acks
            return acks[0] if acks else None
        return wait_for("%s for %s" % (event, msg_id), found, 5)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()


def desired(router):
    request = {"spec": "vantra.rpc.v1", "id": 1, "method": "state.get"}
    answer = request_line(router, SOCKET, request)
    assert answer["id"] == 1, answer
    return answer["result"]["desired"]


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
    for name, value in (("sio_url", controller.url), ("mac_address", MAC), ("tenant_id", TENANT)):
        router.exec(["uci", "set", "vantrad.globals.%s=%s" % (name, value)], check=True)
    router.exec(["uci", "commit", "vantrad"], check=True)

    out, err = open(tmp_path / "vantrad.out", "w+"), open(tmp_path / "vantrad.err", "w+")
    started = time.time()
    daemon = router.spawn([VANTRAD], stdout=out, stderr=err)
    try:
        device = wait_for("device", controller.devices, 10)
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

        controller.push("network:cold-start",
                        {"spec": "v1", "msg_id": "cs1", "config_id": "c1", "gen": 5, "desired": NETWORK})
        assert controller.answer("network:cold-start:ack", "cs1") == {"msg_id": "cs1", "success": True}
        state = desired(router)
        assert state["gen"] == 5
        assert state["networks"]["interfaces"]["wg0"]["listen_port"] == 51820
        assert state["networks"]["interfaces"]["wg0"]["peers"]["site-a"]["allowed_ips"] == ["10.8.0.2/32"]

        ops = [{"op": "replace", "path": "/interfaces/wg0/listen_port", "value": 51821}]
        controller.push("network:update",
                        {"msg_id": "u1", "config_id": "c1", "from_gen": 5, "to_gen": 6, "ops": ops})
        assert controller.answer("network:updated", "u1") == {"msg_id": "u1", "success": True}
        state = desired(router)
        assert state["gen"] == 6 and state["networks"]["interfaces"]["wg0"]["listen_port"] == 51821

        stale = [{"op": "replace", "path": "/interfaces/wg0/listen_port", "value": 51900}]
        controller.push("network:update",
                        {"msg_id": "u2", "config_id": "c1", "from_gen": 5, "to_gen": 7, "ops": stale})
        assert controller.answer("network:updated", "u2") == {
            "msg_id": "u2", "success": False, "error": "generation mismatch: have=6 want=5"}
        assert desired(router) == state

        controller.push("network:destroy", {"msg_id": "d1", "config_id": "c1", "gen": 8, "desired": {}})
        assert controller.answer("network:destroyed", "d1") == {"msg_id": "d1", "success": True}
        state = desired(router)
        assert state["gen"] == 8 and state["networks"]["interfaces"] == {}

        status, reply = controller.call("POST", "/restart", {"down_ms": 300})
        assert status == 200 and reply["restarted"]
        restarted = time.monotonic()
        wait_for("device after the restart", controller.devices, 6)
        assert time.monotonic() - restarted <= 6
        assert len([e for e in controller.log() if e["kind"] == "connect"]) == 2
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=15)
        finally:
            if daemon.poll() is None:
                daemon.kill()
        out.close()
        err.close()

    assert daemon.returncode == 0, open(err.name).read()
    messages = [line.split(" ", 2)[2] for line in open(err.name).read().splitlines()]
    assert sum(m.startswith("transport up: socketio/") for m in messages) == 2, messages
    # Keys never show in the daemon's log.
    assert key(1) not in "\n".join(messages)
    assert messages[-1] == "daemon exit"
