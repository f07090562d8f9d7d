"""The dev controller (devcontroller/controller.js) running in a cloud, reached through its
loopback control API from inside that cloud: Socket.IO always, and on demand the HTTPS API
(enrollment, agent update) and the MQTT broker with its watcher, on the cloud's shared address."""

import json
import os
import signal
import subprocess
import time

from routersim import rabbitmq
from routersim.lab import CLOUD_ADDRESS
from routersim.probes import wait_for
from routersim.state import SIM_DIR

SCRIPT = os.path.join(os.path.dirname(SIM_DIR), "devcontroller", "controller.js")

# Run inside the cloud: one HTTP request to the control API, with the body read from standard
# input when there is one (a network may be longer than one command-line argument can be);
# prints the status and the answer.
_HTTP_CLIENT = """
import sys, urllib.request, urllib.error
body = sys.stdin.buffer.read() if sys.argv[3] == "body" else None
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
# Where the HTTPS API and the broker listen on CLOUD_ADDRESS.
API_PORT = 8443
MQTT_PORT = 8883
# The body of a control request without one.
NO_BODY = object()


def topic_matches(pattern, topic):
    """Whether an MQTT topic matches a subscription pattern (with + and # wildcards)."""
    levels = topic.split("/")
    for i, part in enumerate(pattern.split("/")):
        if part == "#":
            return True
        if i >= len(levels) or part not in ("+", levels[i]):
            return False
    return len(pattern.split("/")) == len(levels)


# The brokers mqtt=True may run: the controller's own mosquitto, or a RabbitMQ cluster (see
# routersim.rabbitmq) on the same address and port, which the controller only watches.
BROKERS = ("mosquitto", "rabbitmq")


class DevController:
    """Started on the cloud's shared address with the given socket.io major version; with api
    also the HTTPS API (port API_PORT, handing out `tenant`), with mqtt also the broker (port
    MQTT_PORT, broker host CLOUD_ADDRESS), one of BROKERS. Its output goes to files in out_dir.
    url, control, api_url, mqtt_url and ca_path are those of its ready line (None for parts not
    started); rabbit is the RabbitMQ cluster when that is the broker: a fresh one, or the given
    one (on this cloud, its certificates those of state_dir, the dev CA's directory), which close()
    leaves running."""

    def __init__(self, cloud, version, out_dir, api=False, mqtt=False, tenant="tenant-dev", broker="mosquitto",
                 state_dir=None, rabbit=None):
        if broker not in BROKERS:
            raise ValueError("broker %r is not one of %s" % (broker, ", ".join(BROKERS)))
        self.cloud = cloud
        self.tenant = tenant
        self.rabbit = None
        self.own_rabbit = rabbit is None
        self.stdout = open(os.path.join(out_dir, "devcontroller-%s.out" % version), "w+")
        self.stderr = open(os.path.join(out_dir, "devcontroller-%s.err" % version), "w+")
        argv = ["node", SCRIPT, "--listen", CLOUD_ADDRESS + ":0", "--sio-version", version]
        if api:
            argv += ["--api", "%s:%d" % (CLOUD_ADDRESS, API_PORT), "--tenant", tenant]
        rabbit_broker = mqtt and broker == "rabbitmq"
        if rabbit_broker:
            # The watcher uses the last node, the devices the first: messages cross the cluster.
            state = state_dir or os.path.join(out_dir, "devcontroller-state")
            argv += ["--state-dir", state, "--broker-host", CLOUD_ADDRESS,
                     "--mqtt-external", "%s:%d" % (rabbitmq.ADDRESSES[-1], rabbitmq.MQTT_PORT)]
        elif mqtt:
            argv += ["--mqtt", "%s:%d" % (CLOUD_ADDRESS, MQTT_PORT)]
        self.proc = cloud.spawn(argv, stdout=self.stdout, stderr=self.stderr)
        try:
            line = wait_for("dev controller", self._ready_line, 15)
            parts = dict(p.split("=", 1) for p in line.split() if "=" in p)
            self.url, self.control = parts["sio"], parts["control"]
            self.api_url, self.mqtt_url, self.ca_path = parts.get("api"), parts.get("mqtt"), parts.get("ca")
            if rabbit_broker:
                self.rabbit = rabbit or rabbitmq.RabbitCluster(cloud, out_dir, self.ca_path,
                                                               os.path.join(state, "broker.crt"),
                                                               os.path.join(state, "broker.key"))
                self._watched_rabbit()
        except BaseException:
            self.close()
            raise
        # The API's stand-in for a public IP geolocation service.
        self.geolocation_url = self.api_url + "/api/geolocation" if self.api_url else None

    def _ready_line(self):
        assert self.proc.poll() is None, open(self.stderr.name).read()
        return next((l for l in open(self.stdout.name) if "listening" in l), None)

    def call(self, method, path, body=NO_BODY):
        """(status, answer) of one control request; body is sent as JSON (None as null)."""
        argv = ["python3", "-c", _HTTP_CLIENT, method, self.control + path, "none" if body is NO_BODY else "body"]
        res = self.cloud.exec(argv, input=None if body is NO_BODY else json.dumps(body), check=True)
        status, _, text = res.stdout.partition(" ")
        return int(status), json.loads(text)

    def ok(self, method, path, body=NO_BODY):
        """The answer of a control request that must succeed."""
        status, reply = self.call(method, path, body)
        assert status == 200, (method, path, status, reply)
        return reply

    def devices(self, mac):
        """The connected devices with this MAC address."""
        return [d for d in self.ok("GET", "/devices") if d["mac_address"] == mac]

    def log(self):
        return self.ok("GET", "/log")["entries"]

    def push(self, mac, event, body):
        status, reply = self.call("POST", "/devices/%s/events/%s" % (mac, event), body)
        assert (status, reply) == (200, {"delivered": 1}), (status, reply)

    def network(self, mac):
        """The device's current network as the cold start that delivers it, or None."""
        return self.ok("GET", "/devices/%s/network" % mac)

    def set_network(self, mac, cold_start):
        """Sets the device's current network without pushing it; returns it as kept."""
        return self.ok("PUT", "/devices/%s/network" % mac, cold_start)

    def clear_network(self, mac):
        """Clears the device's current network without pushing; whether it had one."""
        return self.ok("DELETE", "/devices/%s/network" % mac)["cleared"]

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

    # The HTTPS API (api=True).

    def ca_pem(self):
        """The dev CA's certificate (PEM), which the API's and the broker's certificates chain to."""
        return self.ok("GET", "/ca")["pem"]

    def set_faults(self, **faults):
        """Enrollment failure modes from now on (see --help); none clears them all."""
        return self.ok("PUT", "/api/faults", faults)["faults"]

    def set_probing_servers(self, servers):
        """The probing-server entries enrollment answers (crt/ca True: the issued certificate
        and the CA); None restores the default."""
        return self.ok("PUT", "/api/probing-servers", servers)["probing_servers"]

    def set_agent(self, version=None, bundle_path=None, signature_path=None, version_after_download=None):
        """What GET /api/version, /api/dl/agent and /api/dl/agent.sig serve (paths: files in the
        cloud); version_after_download: the version document once the bundle was downloaded."""
        return self.ok("PUT", "/api/agent", {"version": version, "bundle_path": bundle_path,
                                              "signature_path": signature_path,
                                              "version_after_download": version_after_download})

    def set_firmware(self, path, delay_ms=0):
        """Serves the file (in the cloud) at GET /api/dl/firmware/<its base name> on the HTTPS API,
        answering delay_ms later; returns the image's full URL there."""
        return self.api_url + self.ok("PUT", "/api/firmware", {"path": path, "delay_ms": delay_ms})["url_path"]

    def entries(self, kind, mac=None):
        """Log entries of a kind (enroll, agent-update, mqtt, ...), of the device with `mac` when given."""
        return [e for e in self.log() if e["kind"] == kind and mac in (None, e["mac_address"])]

    def enrollments(self, mac=None):
        return self.entries("enroll", mac)

    # The MQTT broker (mqtt=True).

    def publish(self, mac, topic, payload, raw=False):
        """Publishes to the device's topic: payload as compact JSON, or with raw a string as is."""
        return self.ok("POST", "/devices/%s/mqtt" % mac, {"topic": topic, "payload": payload, "raw": raw})

    def mqtt_messages(self, pattern="#", mac=None):
        """Logged messages ({"topic", "payload", "mac_address", ...}) whose topic matches the pattern."""
        return [e for e in self.entries("mqtt", mac) if topic_matches(pattern, e["topic"])]

    def telemetry(self, mac):
        """The device's latest telemetry: {NAME: {"topic", "time", "payload"}} per data topic."""
        return self.ok("GET", "/devices/%s/telemetry" % mac)

    def admit(self, *macs):
        """Lets the devices' certificates in: RabbitMQ takes only the identities it was told of
        (one call for many is much cheaper than one each), mosquitto any certificate of the CA."""
        if self.rabbit:
            self.rabbit.admit(macs)

    def _watched_rabbit(self):
        """Starts the RabbitMQ cluster; returns once the watcher is subscribed, so that nothing a
        device publishes afterwards escapes the log."""
        self.rabbit.start()
        wait_for("watcher subscribed", lambda: self.ok("GET", "/broker/watcher")["subscriptions"] > 0,
                 rabbitmq.CONNECT_TIMEOUT)

    # With RabbitMQ, stopping and starting the broker is that of the node devices use: the
    # watcher's node keeps the cluster (see routersim.rabbitmq.RabbitCluster.stop_node) and the
    # watcher's session.

    def restart_broker(self, down_ms=0):
        """Stops the broker and starts it again after down_ms; returns once the watcher is back."""
        if self.rabbit:
            self.rabbit.stop_node(0)
            time.sleep(down_ms / 1000)
            return self.rabbit.start()
        return self.ok("POST", "/broker/restart", {"down_ms": down_ms})

    def stop_broker(self):
        if self.rabbit:
            return self.rabbit.stop_node(0)
        return self.ok("POST", "/broker/stop")

    def start_broker(self):
        if self.rabbit:
            return self.rabbit.start()
        return self.ok("POST", "/broker/start")

    def close(self):
        if self.rabbit and self.own_rabbit:
            self.rabbit.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()
