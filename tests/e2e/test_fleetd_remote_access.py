"""fleetd's remote access tunnels in a simulated router: the agent's ssh logs in to a real sshd
relay in the cloud with a key the controller sends, and a client in the cloud reaches a service
inside the router through the relay's port."""

import base64
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-access"
SCALE = 20
RELAY_PORT = 22  # the default of a request without "sshport"
SERVICE_PORT = 8080
KNOWN_HOSTS = "/etc/relay_known_hosts"  # named by the agent's setting, not the default file
MARKER = "router-side service\n"

site = fleet_site_fixture(TENANT)


class Relay:
    """sshd in the cloud on its own files: host key, authorized_keys and configuration in a temp
    directory. It runs in a mount namespace of its own whose /run is a fresh tmpfs, for the
    privilege separation directory sshd insists on."""

    def __init__(self, cloud, address, tmp):
        self.address = address
        self.host_key = os.path.join(tmp, "relay_host_key")
        self.client_key = os.path.join(tmp, "client_key")
        for path in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        authorized = os.path.join(tmp, "authorized_keys")
        with open(self.client_key + ".pub") as src, open(authorized, "w") as dst:
            dst.write(src.read())
        conf = os.path.join(tmp, "sshd_config")
        with open(conf, "w") as f:
            f.write("Port %d\nListenAddress %s\nHostKey %s\nAuthorizedKeysFile %s\nPidFile none\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "UsePAM no\nStrictModes no\nAllowTcpForwarding remote\nGatewayPorts no\nLogLevel VERBOSE\n"
                    % (RELAY_PORT, address, self.host_key, authorized))
        self.log = open(os.path.join(tmp, "sshd.log"), "w+")
        self.proc = cloud.spawn(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                 "mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && "
                                 'exec /usr/sbin/sshd -D -e -f "$0"', conf], stdout=self.log, stderr=self.log)
        wait_for("sshd listening", lambda: "Server listening on %s port %d." % (address, RELAY_PORT) in self.text(), 10)

    def text(self):
        with open(self.log.name) as f:
            return f.read()

    def known_hosts_line(self):
        with open(self.host_key + ".pub") as f:
            kind, key = f.read().split()[:2]
        return "%s %s %s\n" % (self.address, kind, key)

    def client_key_base64(self):
        with open(self.client_key, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


def router_with_relay(site, tmp_path, mac, known_hosts=True):
    router = site.router("ORSO-RX5", mac)
    relay = Relay(site.cloud, site.wan[router.name][1], str(tmp_path))
    router.write_file("/etc/controller.cfg", router.read_file("/etc/controller.cfg")
                      + 'remote_access_known_hosts = "%s";\n' % KNOWN_HOSTS)
    router.write_file(KNOWN_HOSTS, relay.known_hosts_line() if known_hosts else "")
    router.write_file("/srv/www/marker", MARKER)
    service = router.spawn(["python3", "-m", "http.server", str(SERVICE_PORT), "--bind", "127.0.0.1",
                            "--directory", "/srv/www"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    agent = site.agent(router, scale=SCALE)
    wait_for("config request", lambda: site.messages("config_request", mac), 30)
    return router, relay, service, agent


def send(site, mac, payload):
    site.controller.publish(mac, site.topic("cmd", mac, "remote_access"), payload)


def tunnel(relay, request_id, remoteport, **changes):
    payload = {"action": "set", "request_id": request_id, "ipaddr": "127.0.0.1", "localport": str(SERVICE_PORT),
               "remoteport": remoteport, "remoteuser": "root", "remoteaddr": relay.address,
               "cert": relay.client_key_base64()}
    payload.update(changes)
    return payload


def fetch(cloud, port):
    """The marker through the relay's port on the cloud's loopback; None when nothing answers."""
    res = cloud.exec(["curl", "-s", "--max-time", "3", "http://127.0.0.1:%d/marker" % port])
    return res.stdout if res.returncode == 0 else None


def ssh_processes(router):
    """pid -> (state, command line) of every ssh in the router, zombies included."""
    res = router.exec(["ps", "-e", "-o", "pid=,stat=,comm=,args="])
    out = {}
    for line in res.stdout.splitlines():
        pid, state, comm, args = (line.split(None, 3) + [""])[:4]
        if comm == "ssh":
            out[int(pid)] = (state, args)
    return out


def test_tunnel_reaches_the_router_service_and_is_replaced_closed_and_ended_with_the_agent(site, tmp_path):
    mac = "02:52:58:36:0a:01"
    router, relay, service, agent = router_with_relay(site, tmp_path, mac)
    try:
        send(site, mac, tunnel(relay, "web/1", 9001))
        wait_for("tunnel on 9001", lambda: fetch(site.cloud, 9001) == MARKER, 20)
        (first,) = ssh_processes(router)
        assert "Accepted publickey for root" in relay.text()
        # The key arrives decoded, private to the agent; the id never leaves the key directory.
        assert router.exec(["cat", "/etc/mqtt/keys/web_1"]).stdout == open(relay.client_key).read()
        modes = router.exec(["stat", "-c", "%a", "/etc/mqtt/keys", "/etc/mqtt/keys/web_1"]).stdout.split()
        assert modes == ["700", "600"]
        argv_line = ("ssh -i /etc/mqtt/keys/web_1 -N -q -R 9001:127.0.0.1:8080 -p %d -o StrictHostKeyChecking=yes "
                     "-o UserKnownHostsFile=%s -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes "
                     "-o ExitOnForwardFailure=yes root@%s" % (RELAY_PORT, KNOWN_HOSTS, relay.address))
        assert ("ERROR", argv_line) in agent.log()
        assert ("ERROR", "No tunnel found with request_id: web/1") in agent.log()

        # The same id again replaces the running tunnel.
        send(site, mac, tunnel(relay, "web/1", 9002, sshport="22"))
        wait_for("tunnel on 9002", lambda: fetch(site.cloud, 9002) == MARKER, 20)
        assert fetch(site.cloud, 9001) is None
        (second,) = ssh_processes(router)
        assert second != first
        log = agent.log()
        assert ("DEBUG", "Found tunnel with request_id: web/1 at index: 0. PID: %d" % first) in log
        assert ("DEBUG", "Process with PID: %d has terminated" % first) in log

        send(site, mac, {"action": "unset", "request_id": "web/1"})
        agent.wait_message("Tunnel count now: 0", 10)
        assert fetch(site.cloud, 9002) is None
        assert ssh_processes(router) == {}
        assert ("ERROR", "Removing tunnel at index: 0") in agent.log()
        send(site, mac, {"action": "unset", "request_id": "web/1"})
        agent.wait_message("No tunnel found with request_id: web/1", 10, times=2)

        # Two tunnels: closing the first moves the second down; stopping the agent ends the rest.
        send(site, mac, tunnel(relay, "a", 9003))
        send(site, mac, tunnel(relay, "b", 9004))
        wait_for("both tunnels", lambda: fetch(site.cloud, 9003) == MARKER and fetch(site.cloud, 9004) == MARKER, 20)
        send(site, mac, {"action": "unset", "request_id": "a"})
        agent.wait_message("Shifted tunnels down from index 0", 10)
        send(site, mac, tunnel(relay, "c", 9005))
        wait_for("tunnel c", lambda: fetch(site.cloud, 9005) == MARKER, 20)
        assert len(ssh_processes(router)) == 2
        assert agent.stop() == 0
        assert ssh_processes(router) == {}
        assert fetch(site.cloud, 9004) is None and fetch(site.cloud, 9005) is None
    finally:
        service.kill()
        relay.close()


def test_refused_values_and_an_unknown_relay_start_no_tunnel(site, tmp_path):
    mac = "02:52:58:36:0a:02"
    router, relay, service, agent = router_with_relay(site, tmp_path, mac, known_hosts=False)
    try:
        refused = [("remoteuser", "-oProxyCommand=touch /tmp/pwned"), ("remoteaddr", "-oProxyCommand=touch /tmp/pwned"),
                   ("ipaddr", "-oProxyCommand=touch /tmp/pwned"), ("remoteaddr", relay.address + " -v")]
        for n, (field, value) in enumerate(refused):
            send(site, mac, tunnel(relay, "bad%d" % n, 9100 + n, **{field: value}))
        send(site, mac, tunnel(relay, "port", 9200, localport="8x"))
        send(site, mac, tunnel(relay, "port", 65536))
        agent.wait_message("Missing or invalid required fields.", 10, times=len(refused))
        agent.wait_message("Missing or invalid localport.", 10)
        agent.wait_message("Missing or invalid remoteport.", 10)
        assert not [m for m in agent.messages() if m.startswith("ssh ")]
        assert ssh_processes(router) == {}
        assert router.exec(["test", "-e", "/tmp/pwned"]).returncode == 1

        # The relay's host key is not among the known ones: ssh refuses to log in and ends.
        send(site, mac, tunnel(relay, "unknown", 9300))
        wait_for("ssh started", lambda: ssh_processes(router), 10)
        wait_for("ssh ended", lambda: [state for state, _ in ssh_processes(router).values()] == ["Z"], 15)
        assert fetch(site.cloud, 9300) is None
        assert "Accepted publickey" not in relay.text()
        # The next touch of the table reaps it; the entry stays until its id is closed.
        send(site, mac, {"action": "unset", "request_id": "other"})
        agent.wait_message("No tunnel found with request_id: other", 10)
        assert ssh_processes(router) == {}
        send(site, mac, {"action": "unset", "request_id": "unknown"})
        agent.wait_message("Tunnel count now: 0", 10)
        # Its process had ended: nothing was killed.
        assert not [m for m in agent.messages() if m.startswith("Sent SIGKILL to PID")]
    finally:
        service.kill()
        relay.close()
