"""Two simulated routers joined by the overlay: a cloud running the dev controller, a spoke "r1"
and a "hub", both attached to the cloud through their uplink "wan", each running vantrad with
userspace WireGuard. Used by the end-to-end tests and by scripts/demo.

    lab = routersim.lab.Lab()
    overlay = OverlayLab(lab, out_dir)
    try:
        overlay.start()            # nodes, dev controller, both daemons connected
        overlay.cold_start()       # each router's network pushed and acknowledged
        ...
    finally:
        overlay.stop()             # daemons stopped by their init scripts, dev controller ended
        lab.close()                # nodes destroyed
"""

import json
import subprocess

from routersim.daemon import Daemon, configure, rpc
from routersim.devcontroller import DevController
from routersim.probes import wait_for
from routersim.state import SimError

IFNAME = "wg0"
LISTEN_PORT = 51820
METRIC = 20
KEEPALIVE_NS = 25 * 10**9
TENANT = "tenant-overlay"
# The flags of a healthy observed record ("health.get").
HEALTH_FLAGS = ("link_up", "wg_healthy", "rule_ok", "default_route_ok", "peer_routes_ok", "firewall_ok")
# vantrad starts wireguard-go for its links: this machine's kernel has no WireGuard.
DAEMON_ENV = {"VANTRA_WG_USERSPACE": "wireguard-go"}


def key_pair():
    """A fresh WireGuard key pair (private, public) from wg genkey / wg pubkey."""
    private = subprocess.run(["wg", "genkey"], check=True, capture_output=True, text=True).stdout
    public = subprocess.run(["wg", "pubkey"], input=private, check=True, capture_output=True,
                            text=True).stdout
    return private.strip(), public.strip()


class Site:
    """One router of the overlay: its role name, identity, overlay address and LAN network."""

    def __init__(self, name, mac, overlay_ip, lan):
        self.name, self.mac, self.overlay_ip, self.lan = name, mac, overlay_ip, lan
        self.private_key, self.public_key = key_pair()
        self.router = None
        self.underlay_ip = None
        self.gateway = None
        self.daemon = None
        self.agent = None  # the management agent, where one runs (routersim.product)
        self.peer = None

    def network(self):
        """The desired network of this router: wg0 over "wan" with the other site as its one peer."""
        peer = self.peer
        return {"interfaces": {IFNAME: {
            "if_name": IFNAME, "source_if": "wan", "listen_port": LISTEN_PORT,
            "private_key": self.private_key, "addresses": [self.overlay_ip + "/24"], "metric": METRIC,
            "peers": {peer.name: {
                "public_key": peer.public_key, "endpoint": "%s:%d" % (peer.underlay_ip, LISTEN_PORT),
                "allowed_ips": [peer.overlay_ip + "/32", peer.lan],
                "persistent_keepalive": KEEPALIVE_NS, "description": peer.name}}}}}

    def cold_start(self, gen=1):
        """The "network:cold-start" message that delivers network()."""
        return {"spec": "v1", "msg_id": "cs-" + self.name, "config_id": "overlay", "gen": gen,
                "desired": self.network()}


def site_pair():
    """The two sites of the overlay, each the other's peer: a spoke "r1" and a "hub" (label MACs
    of the ORSO-RX5 model)."""
    r1 = Site("r1", "02:52:58:35:10:01", "10.99.0.1", "192.168.10.0/24")
    hub = Site("hub", "02:52:58:35:10:02", "10.99.0.2", "192.168.20.0/24")
    r1.peer, hub.peer = hub, r1
    return r1, hub


class OverlayLab:
    def __init__(self, lab, out_dir, sio_version="4"):
        self.lab, self.out_dir, self.sio_version = lab, out_dir, sio_version
        self.r1, self.hub = site_pair()
        self.sites = (self.r1, self.hub)
        self.cloud = None
        self.controller = None

    def start(self):
        """Creates the nodes and the dev controller and starts both daemons; returns once both
        are connected to the controller."""
        self.cloud = self.lab.cloud()
        self.controller = DevController(self.cloud, self.sio_version, self.out_dir)
        for site in self.sites:
            site.router = self.lab.router("ORSO-RX5")
            site.underlay_ip, site.gateway = self.lab.attach(site.router, self.cloud)
            configure(site.router, self.controller.url, site.mac, TENANT)
        for site in self.sites:
            site.daemon = Daemon(site.router, self.out_dir, "vantrad-" + site.name, DAEMON_ENV)
        for site in self.sites:
            wait_for("%s connected to the dev controller" % site.name,
                     lambda: self.controller.devices(site.mac), 10)

    def push(self, site, event, body):
        self.controller.push(site.mac, event, body)

    def cold_start(self, gen=1, sites=None):
        """Pushes each router's network ("network:cold-start"), or only those of the given sites,
        and returns their acknowledgements."""
        sites = self.sites if sites is None else sites
        for site in sites:
            self.push(site, "network:cold-start", site.cold_start(gen))
        return [self.controller.answer("network:cold-start:ack", "cs-" + site.name) for site in sites]

    def stop(self):
        """Stops both daemons (`/etc/init.d/vantrad stop`) and the dev controller; returns the
        daemons' exit statuses by site name."""
        statuses = {site.name: site.daemon.stop() for site in self.sites if site.daemon}
        if self.controller:
            self.controller.close()
            self.controller = None
        return statuses


# Kernel and daemon state of one router, read from inside it.

def ip_json(router, *args):
    """`ip -j ARGS...` parsed; [] when the object does not exist."""
    res = router.exec(["ip", "-j", *args])
    return json.loads(res.stdout) if res.returncode == 0 and res.stdout.strip() else []


def wg_dump(router, ifname=IFNAME):
    """`wg show IF dump` parsed: {"listen_port", "fwmark", "peers": [...]}, None without the device."""
    res = router.exec(["wg", "show", ifname, "dump"])
    if res.returncode != 0:
        return None
    lines = [line.split("\t") for line in res.stdout.splitlines()]
    device = {"listen_port": int(lines[0][2]), "fwmark": lines[0][3], "peers": []}
    for f in lines[1:]:
        device["peers"].append({
            "public_key": f[0], "endpoint": f[2], "allowed_ips": f[3].split(",") if f[3] != "(none)" else [],
            "latest_handshake": int(f[4]), "rx": int(f[5]), "tx": int(f[6]), "keepalive": f[7]})
    return device


def iptables_rules(router, tables=("raw", "nat", "filter")):
    """`iptables -t T -S` lines of each table."""
    return {t: router.exec(["iptables", "-w", "-t", t, "-S"], check=True).stdout.splitlines() for t in tables}


def ping(router, address):
    return router.exec(["ping", "-n", "-c1", "-W1", address]).returncode == 0


def health(router):
    return rpc(router, "health.get")


def state(router):
    return rpc(router, "state.get")


def bfd_sessions(h, ifname=IFNAME):
    """The interface's BFD sessions in a health.get result, {peer: {"remote", "state"}}: without
    the time of their last change, which differs from run to run."""
    return {peer: {k: v for k, v in s.items() if k != "since"}
            for peer, s in (h.get("bfd") or {}).get(ifname, {}).items()}


def attempt(read):
    """(read(), None), or (None, the failure's first line): a router or daemon that does not
    answer is something to show, not the end of the caller."""
    try:
        return read(), None
    except (AssertionError, SimError, ValueError, OSError, subprocess.SubprocessError) as e:
        text = str(e).strip()
        return None, text.splitlines()[0] if text else type(e).__name__


def problems(site):
    """What keeps the site from being converged (healthy wg0, BFD up for its peer, ping across);
    empty when nothing does."""
    h, error = attempt(lambda: health(site.router))
    if error:
        return [error]
    found = []
    record = ((h.get("observed") or {}).get("interfaces") or {}).get(IFNAME)
    if record is None:
        found.append("no observed record for %s" % IFNAME)
    else:
        found += ["%s false" % f for f in HEALTH_FLAGS if not record.get(f)]
        if record.get("last_error"):
            found.append("last_error %r" % record["last_error"])
    bfd = ((h.get("bfd") or {}).get(IFNAME) or {}).get(site.peer.name)
    if not bfd or bfd.get("state") != "up":
        found.append("bfd %s %s" % (site.peer.name, bfd.get("state") if bfd else "absent"))
    if not ping(site.router, site.peer.overlay_ip):
        found.append("no ping to %s" % site.peer.overlay_ip)
    return found
