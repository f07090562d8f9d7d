"""The dev controller (devcontroller/controller.js) running in a cloud, reached through its
loopback control API from inside that cloud."""

import json
import os
import re
import signal
import subprocess

from routersim.lab import CLOUD_ADDRESS
from routersim.probes import wait_for
from routersim.state import SIM_DIR

SCRIPT = os.path.join(os.path.dirname(SIM_DIR), "devcontroller", "controller.js")

# Run inside the cloud: one HTTP request to the control API; prints the status and the answer.
_HTTP_CLIENT = """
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

# Events a device sends to acknowledge a network message.
ACK_EVENTS = ("network:cold-start:ack", "network:updated", "network:destroyed")


class DevController:
    """Started on the cloud's shared address with the given socket.io major version; its
    output goes to files in out_dir."""

    def __init__(self, cloud, version, out_dir):
        self.cloud = cloud
        self.stdout = open(os.path.join(out_dir, "devcontroller-%s.out" % version), "w+")
        self.stderr = open(os.path.join(out_dir, "devcontroller-%s.err" % version), "w+")
        self.proc = cloud.spawn(
            ["node", SCRIPT, "--listen", CLOUD_ADDRESS + ":0", "--sio-version", version],
            stdout=self.stdout, stderr=self.stderr)
        try:
            line = wait_for("dev controller", self._ready_line, 15)
        except BaseException:
            self.close()
            raise
        m = re.search(r"sio=(ws://\S+) control=(http://\S+)", line)
        self.url, self.control = m.group(1), m.group(2)

    def _ready_line(self):
        assert self.proc.poll() is None, open(self.stderr.name).read()
        return next((l for l in open(self.stdout.name) if "listening" in l), None)

    def call(self, method, path, body=None):
        argv = ["python3", "-c", _HTTP_CLIENT, method, self.control + path]
        if body is not None:
            argv.append(json.dumps(body))
        res = self.cloud.exec(argv, check=True)
        status, _, text = res.stdout.partition(" ")
        return int(status), json.loads(text)

    def devices(self, mac):
        """The connected devices with this MAC address."""
        status, devices = self.call("GET", "/devices")
        assert status == 200
        return [d for d in devices if d["mac_address"] == mac]

    def log(self):
        status, log = self.call("GET", "/log")
        assert status == 200
        return log["entries"]

    def push(self, mac, event, body):
        status, reply = self.call("POST", "/devices/%s/events/%s" % (mac, event), body)
        assert (status, reply) == (200, {"delivered": 1}), (status, reply)

    def sent(self, event, mac=None):
        """Arguments of the events named `event` that devices (or the one with `mac`) sent, oldest first."""
        return [e["args"] for e in self.log()
                if e["kind"] == "event" and e["event"] == event and mac in (None, e["mac_address"])]

    def answer(self, event, msg_id, timeout=5):
        """The one acknowledgement `event` carrying msg_id, once it has arrived."""
        def found():
            acks = [a[0] for a in self.sent(event) if a and a[0].get("msg_id") == msg_id]
            assert len(acks) <= 1, acks
            return acks[0] if acks else None
        return wait_for("%s for %s" % (event, msg_id), found, timeout)

    def last_ack(self, mac):
        """The newest acknowledgement of a network message from the device: (log entry, ack) or None."""
        acks = [e for e in self.log()
                if e["kind"] == "event" and e["event"] in ACK_EVENTS and e["mac_address"] == mac and e["args"]]
        return (acks[-1], acks[-1]["args"][0]) if acks else None

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()
