"""Two simulated routers, a spoke r1 and a hub, each running vantrad against the dev controller in
a cloud they are both attached to. The controller's cold start builds a WireGuard tunnel between
them over their uplinks that carries pings, with policy routing, metric-carrying peer routes,
firewall hooks, a healthy observed record and BFD up; BFD withdraws and restores the far LAN
when the underlay is cut and restored, and when only one direction is lost; BFD comes up when
one daemon starts seconds after the other; a killed wireguard-go and a deleted link, fwmark rule
or peer route are repaired within seconds of the kernel's word of it, and BFD comes back; patches
and a destroy change the kernel as they say, a stale patch changes nothing; SIGTERM leaves
nothing of the overlay behind."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim import overlay  # noqa: E402
from routersim.daemon import Daemon  # noqa: E402
from routersim.overlay import IFNAME, METRIC, OverlayLab, health, ip_json, iptables_rules, ping, wg_dump  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)


# The eight hooks of an overlay interface into the vpn zone, as `iptables -S` lists them.
HOOKS = {
    "raw": ["-A PREROUTING -i wg0 -j zone_vpn_helper"],
    "nat": ["-A PREROUTING -i wg0 -j zone_vpn_prerouting", "-A POSTROUTING -o wg0 -j zone_vpn_postrouting"],
    "filter": ["-A INPUT -i wg0 -j zone_vpn_input", "-A FORWARD -i wg0 -j zone_vpn_forward",
               "-A OUTPUT -o wg0 -j zone_vpn_output", "-A zone_vpn_dest_ACCEPT -o wg0 -j ACCEPT",
               "-A zone_vpn_src_ACCEPT -i wg0 -m conntrack --ctstate NEW,UNTRACKED -j ACCEPT"],
}
# wg0 over the uplink "wan", the only interface: its preferred table, mark and rule priority.
TABLE, FWMARK, PRIORITY = 138, 0x1CB, 87
MARKS, TABLES = range(257, 514), range(101, 201)


@pytest.fixture
def lab(sim_lab, tmp_path):
    overlay_lab = OverlayLab(sim_lab, str(tmp_path))
    try:
        overlay_lab.start()
        yield overlay_lab
    finally:
        overlay_lab.stop()


def cidr(route):
    dst = route["dst"]
    return dst if "/" in dst or dst == "default" else dst + "/32"


def peer_routes(router):
    """Main-table routes through wg0 that are not the address's own subnet: {destination: metric}."""
    return {cidr(r): r.get("metric") for r in ip_json(router, "route", "show", "dev", IFNAME)
            if r.get("protocol") != "kernel"}


def log_lines(site, text):
    return [m for m in site.daemon.messages() if m == text]


def leftovers(router):
    """Everything of the overlay still in the router."""
    found = []
    if ip_json(router, "link", "show", "dev", IFNAME):
        found.append("link " + IFNAME)
    found += ["rule fwmark %s table %s" % (r["fwmark"], r.get("table"))
              for r in ip_json(router, "rule", "show") if "fwmark" in r and int(r["fwmark"], 16) in MARKS]
    found += ["route %s table %s" % (r["dst"], r["table"])
              for r in ip_json(router, "route", "show", "table", "all")
              if r.get("table", "").isdigit() and int(r["table"]) in TABLES]
    found += [line for lines in iptables_rules(router).values() for line in lines if IFNAME in line]
    if router.exec(["pgrep", "-x", "wireguard-go"]).returncode == 0:
        found.append("wireguard-go")
    return found


def kernel_state(router):
    """What the daemon configures (IPv4 only: the kernel adds IPv6 link-local routes on its own)."""
    return (ip_json(router, "-4", "rule", "show"), ip_json(router, "-4", "route", "show", "table", "all"),
            wg_dump(router), iptables_rules(router))


# Run inside a router: prints the kernel's receive time (seconds since the epoch) of every BFD
# packet (UDP port 3790) from the given address that arrives on the given interface.
BFD_ARRIVALS = """
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(3))
s.setsockopt(socket.SOL_SOCKET, 35, 1)  # SO_TIMESTAMPNS
s.bind((sys.argv[1], 0))
src = socket.inet_aton(sys.argv[2])
while True:
    data, anc, _, _ = s.recvmsg(2048, 64)
    ihl = (data[0] & 15) * 4
    if data[0] >> 4 == 4 and data[9] == 17 and data[12:16] == src and data[ihl + 2:ihl + 4] == b"\\x0e\\xce":
        sec, nsec = struct.unpack("qq", anc[0][2][:16])
        print("%d.%09d" % (sec, nsec), flush=True)
"""


def arrivals(path):
    with open(path) as f:
        return [float(t) for t in f.read().split()]


def flags_true(h):
    """The health record when every flag of wg0 is true, else None."""
    record = h["observed"]["interfaces"][IFNAME]
    return h if all(record[f] is True for f in overlay.HEALTH_FLAGS) else None


def bfd_state(site):
    """The state of the site's BFD session with its peer; None before the session exists."""
    return health(site.router)["bfd"].get(IFNAME, {}).get(site.peer.name, {}).get("state")


def test_tunnel_and_bfd(lab, tmp_path):
    r1, hub = lab.r1, lab.hub
    assert lab.cold_start() == [{"msg_id": "cs-r1", "success": True}, {"msg_id": "cs-hub", "success": True}]
    acked = time.monotonic()

    # The tunnel carries pings both ways soon after the acknowledgements (2 s is the goal; a
    # sanitizer build on a busy machine needs more, so the time is printed and bounded loosely).
    wait_for("pings across the tunnel",
             lambda: ping(r1.router, hub.overlay_ip) and ping(hub.router, r1.overlay_ip), 10)
    print("pings across the tunnel %.2f s after the acknowledgements" % (time.monotonic() - acked))

    # r1: WireGuard, policy routing, peer routes, firewall hooks.
    device = wg_dump(r1.router)
    assert (device["listen_port"], device["fwmark"]) == (overlay.LISTEN_PORT, hex(FWMARK))
    [peer] = device["peers"]
    assert (peer["public_key"], peer["endpoint"], peer["allowed_ips"], peer["keepalive"]) == (
        hub.public_key, "%s:%d" % (hub.underlay_ip, overlay.LISTEN_PORT), ["10.99.0.2/32", hub.lan], "25")
    assert peer["latest_handshake"] > 0
    rules = [r for r in ip_json(r1.router, "rule", "show") if "fwmark" in r]
    assert rules == [{"priority": PRIORITY, "src": "all", "fwmark": hex(FWMARK), "table": str(TABLE)}], rules
    table = ip_json(r1.router, "route", "show", "table", str(TABLE))
    assert any({"dst": "default", "gateway": r1.gateway, "dev": "wan"}.items() <= r.items() for r in table), table
    assert peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}
    assert peer_routes(hub.router) == {"10.99.0.1/32": METRIC, r1.lan: METRIC}
    hooks = iptables_rules(r1.router)
    for t, expected in HOOKS.items():
        assert [line for line in hooks[t] if IFNAME in line] == expected, hooks[t]

    # The observed record and BFD, as the daemon reports them.
    for site in (r1, hub):
        # The record is as of the verifier's last pass, which may predate the routes BFD just
        # restored: the flags are given one more pass to turn true.
        h = wait_for("%s's health flags" % site.name, lambda: flags_true(health(site.router)), 3)
        record = h["observed"]["interfaces"][IFNAME]
        assert {k: record[k] for k in ("if_name", "source_if", "table_id", "fwmark", "rule_priority")} == {
            "if_name": IFNAME, "source_if": "wan", "table_id": TABLE, "fwmark": FWMARK, "rule_priority": PRIORITY}
        assert "last_error" not in record, record
        assert overlay.bfd_sessions(h) == {site.peer.name: {"remote": site.peer.overlay_ip, "state": "up"}}, h["bfd"]

    # Underlay cut in the cloud, just after a BFD packet from the hub arrived: BFD inside the
    # tunnel notices it in time and withdraws the far LAN. A machine loaded enough to delay the
    # packets past the detection time may have taken the session down once already: only a
    # down after the cut counts, and the session must be up again before it.
    down = "bfd down: if=wg0 peer=hub remote=10.99.0.2"
    wait_for("bfd up before the cut", lambda: bfd_state(r1) == "up", 3)
    downs = len(log_lines(r1, down))
    record = str(tmp_path / "bfd-arrivals")
    with open(record, "w") as out:
        watcher = r1.router.spawn(["python3", "-c", BFD_ARRIVALS, IFNAME, hub.overlay_ip], stdout=out)
    try:
        seen = len(wait_for("a BFD packet from the hub", lambda: arrivals(record), 2, interval=0.01))
        wait_for("the next BFD packet", lambda: len(arrivals(record)) > seen, 1, interval=0.005)
        lab.cloud.exec(["iptables", "-w", "-I", "FORWARD", "-j", "DROP"], check=True)
        cut = time.time()
        wait_for(down, lambda: len(log_lines(r1, down)) > downs, 2, interval=0.01)
        noticed = time.time()
        last = [t for t in arrivals(record) if t < cut][-1]
    finally:
        watcher.terminate()
        watcher.wait()
    print("two-way loss: r1 took the hub down %.3f s after its last packet, %.3f s after the cut"
          % (noticed - last, noticed - cut))
    # Detection takes 0.9 to 1.2 s after the last packet; 0.1 s more for noticing the log line.
    assert 0.9 < noticed - last <= 1.3 and noticed - cut <= 1.3, (noticed - last, noticed - cut)
    wait_for("hub LAN withdrawn", lambda: peer_routes(r1.router) == {"10.99.0.2/32": METRIC}, 1)
    wait_for("r1 LAN withdrawn on the hub", lambda: peer_routes(hub.router) == {"10.99.0.1/32": METRIC}, 1)

    lab.cloud.exec(["iptables", "-w", "-D", "FORWARD", "-j", "DROP"], check=True)
    wait_for("bfd up", lambda: log_lines(r1, "bfd up: if=wg0 peer=hub remote=10.99.0.2"), 3)
    wait_for("hub LAN restored", lambda: peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}, 1)
    wait_for("r1 LAN restored on the hub",
             lambda: peer_routes(hub.router) == {"10.99.0.1/32": METRIC, r1.lan: METRIC}, 3)
    assert len(log_lines(r1, down)) == downs + 1


def test_one_way_loss(lab, tmp_path):
    """The hub's firewall drops incoming WireGuard, so the hub no longer hears r1 while r1 still
    hears the hub. The hub's BFD packets keep arriving at r1 and say that the hub does not hear
    it: r1 takes the hub down within the detection time and keeps it down while the loss lasts,
    then brings it back when the loss ends."""
    r1, hub = lab.r1, lab.hub
    lab.cold_start()
    for site in lab.sites:
        wait_for("bfd up on " + site.name, lambda: bfd_state(site) == "up", 3)
    down = "bfd down: if=wg0 peer=hub remote=10.99.0.2"
    up = "bfd up: if=wg0 peer=hub remote=10.99.0.2"
    downs, ups = len(log_lines(r1, down)), len(log_lines(r1, up))
    drop = ["INPUT", "-p", "udp", "--dport", str(overlay.LISTEN_PORT), "-j", "DROP"]

    record = str(tmp_path / "bfd-arrivals")
    with open(record, "w") as out:
        watcher = r1.router.spawn(["python3", "-c", BFD_ARRIVALS, IFNAME, hub.overlay_ip], stdout=out)
    try:
        wait_for("a BFD packet from the hub", lambda: arrivals(record), 2, interval=0.01)
        hub.router.exec(["iptables", "-w", "-I", *drop], check=True)
        cut = time.time()
        wait_for(down, lambda: len(log_lines(r1, down)) > downs, 2, interval=0.01)
        noticed = time.time()
        wait_for("hub LAN withdrawn", lambda: peer_routes(r1.router) == {"10.99.0.2/32": METRIC}, 1)
        wait_for("r1 LAN withdrawn on the hub", lambda: peer_routes(hub.router) == {"10.99.0.1/32": METRIC}, 1)
        # Packets already inside the tunnel at the cut may still arrive late on a loaded machine
        # and make one more exchange: a second later only the loss is left. Three seconds more
        # of the hub's packets at r1, and r1 stays down through them.
        time.sleep(1)
        steady = (len(log_lines(r1, down)), len(log_lines(r1, up)))
        time.sleep(3)
        assert [t for t in arrivals(record) if t > cut + 4], "the hub's packets stopped reaching r1"
    finally:
        watcher.terminate()
        watcher.wait()
    print("one-way loss: r1 took the hub down %.3f s after the cut" % (noticed - cut))
    # Detection time 0.9 s after the hub's last packet from r1, at most one 300-ms tick more
    # on the hub, 0.2 s for the packet and for noticing the log line.
    assert noticed - cut <= 1.4, noticed - cut
    assert steady[0] > downs and (len(log_lines(r1, down)), len(log_lines(r1, up))) == steady
    assert (bfd_state(r1), bfd_state(hub)) == ("down", "down")
    assert peer_routes(r1.router) == {"10.99.0.2/32": METRIC}

    hub.router.exec(["iptables", "-w", "-D", *drop], check=True)
    wait_for("bfd up", lambda: len(log_lines(r1, up)) > ups, 3)
    wait_for("hub LAN restored", lambda: peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}, 1)
    wait_for("r1 LAN restored on the hub",
             lambda: peer_routes(hub.router) == {"10.99.0.1/32": METRIC, r1.lan: METRIC}, 3)
    assert bfd_state(hub) == "up"


def test_daemon_started_later(lab):
    """r1's vantrad starts a few seconds after the hub's has its overlay, by when the hub has
    taken the silent r1 down: both BFD ends come up, and stay up."""
    r1, hub = lab.r1, lab.hub
    assert r1.daemon.stop() == 0
    wait_for("r1 gone from the dev controller", lambda: not lab.controller.devices(r1.mac), 5)
    assert lab.cold_start(sites=[hub]) == [{"msg_id": "cs-hub", "success": True}]
    wait_for("hub's BFD down without r1", lambda: log_lines(hub, "bfd down: if=wg0 peer=r1 remote=10.99.0.1"), 10)
    time.sleep(2)

    r1.daemon = Daemon(r1.router, lab.out_dir, "vantrad-r1-later", overlay.DAEMON_ENV)
    wait_for("r1 connected to the dev controller", lambda: lab.controller.devices(r1.mac), 10)
    assert lab.cold_start(sites=[r1]) == [{"msg_id": "cs-r1", "success": True}]
    for site in lab.sites:
        wait_for("bfd up on " + site.name, lambda: bfd_state(site) == "up", 5)
    assert log_lines(hub, "bfd up: if=wg0 peer=r1 remote=10.99.0.1")
    wait_for("hub LAN on r1", lambda: peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}, 1)
    wait_for("r1 LAN on the hub", lambda: peer_routes(hub.router) == {"10.99.0.1/32": METRIC, r1.lan: METRIC}, 1)
    time.sleep(2)
    assert (bfd_state(r1), bfd_state(hub)) == ("up", "up")
    assert not [m for m in r1.daemon.messages() if m.startswith("bfd down")]


# An address of the hub's LAN, which r1 reaches through its peer route for that LAN.
HUB_LAN_ADDRESS = "192.168.20.1"


def reaches(router, address):
    """One ping with a short wait, so that a test polling it sees a recovery soon."""
    return router.exec(["ping", "-n", "-c1", "-W0.3", address]).returncode == 0


def tunnel_works(lab):
    r1, hub = lab.r1, lab.hub
    return (reaches(r1.router, hub.overlay_ip) and reaches(r1.router, HUB_LAN_ADDRESS)
            and reaches(hub.router, r1.overlay_ip))


def bfd_up(lab):
    return all(health(site.router)["bfd"].get(IFNAME, {}).get(site.peer.name, {}).get("state") == "up"
               for site in lab.sites)


def kill_wireguard_go(site):
    [pid] = site.router.exec(["pgrep", "-x", "wireguard-go"], check=True).stdout.split()
    site.router.exec(["kill", "-KILL", pid], check=True)


# Each fault of r1's overlay, and the kernel events of which one starts the check that repairs it
# (a link goes down on its way out).
LINK_GONE = ("link wg0 down", "link wg0 removed", "userspace WireGuard of wg0 ended")
FAULTS = {
    "wireguard-go killed": (kill_wireguard_go, LINK_GONE),
    "link deleted": (lambda site: site.router.exec(["ip", "link", "del", IFNAME], check=True), LINK_GONE),
    "fwmark rule deleted": (lambda site: site.router.exec(["ip", "rule", "del", "fwmark", hex(FWMARK), "table",
                                                           str(TABLE)], check=True),
                            ("rule priority %d table %d removed" % (PRIORITY, TABLE),)),
    "peer route deleted": (lambda site: site.router.exec(["ip", "route", "del", site.peer.lan, "dev", IFNAME],
                                                         check=True),
                           ("route 192.168.20.0/24 table 254 removed",)),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_fault_repaired_within_seconds(lab, fault):
    r1, hub = lab.r1, lab.hub
    lab.cold_start()
    hub.router.exec(["ip", "addr", "add", HUB_LAN_ADDRESS + "/32", "dev", "lo"], check=True)
    # r1's main table sends the hub's underlay address nowhere, as it would on a router whose
    # default route goes through the overlay: only the fwmark rule's table carries the tunnel.
    r1.router.exec(["ip", "route", "add", "blackhole", hub.underlay_ip + "/32"], check=True)
    wait_for("tunnel", lambda: tunnel_works(lab), 5)
    wait_for("bfd up", lambda: bfd_up(lab), 3)
    before = health(r1.router)["observed"]["interfaces"][IFNAME]
    assert all(before[f] is True for f in overlay.HEALTH_FLAGS), before

    cause, events = FAULTS[fault]
    faulted = time.monotonic()
    cause(r1)
    wait_for("the tunnel back", lambda: tunnel_works(lab), 10, interval=0)
    back = time.monotonic() - faulted
    wait_for("bfd up again", lambda: bfd_up(lab), 10, interval=0.02)
    up = time.monotonic() - faulted
    print("%s: tunnel back after %.2f s, BFD up on both after %.2f s" % (fault, back, up))
    # Within 3 s, with room for a loaded machine.
    assert back <= 5 and up <= 5, (back, up)

    # A check started by the kernel's event repaired it. That check records what it found; the
    # check it starts right after the repair records the repaired interface (on a slow machine
    # after the tunnel is back).
    checks = [m for m in r1.daemon.messages() if m.startswith("health: ") and m.endswith("; checking if=wg0")]
    assert any(m == "health: %s; checking if=wg0" % e for m in checks for e in events), checks

    def repaired_record():
        record = health(r1.router)["observed"]["interfaces"][IFNAME]
        return (record["last_probe"] != before["last_probe"] and "last_error" not in record
                and all(record[f] is True for f in overlay.HEALTH_FLAGS))

    wait_for("a record of the repaired interface", repaired_record, 10)
    assert wg_dump(r1.router)["peers"][0]["public_key"] == hub.public_key
    assert [(r["fwmark"], r["table"]) for r in ip_json(r1.router, "rule", "show") if "fwmark" in r] == [
        (hex(FWMARK), str(TABLE))]
    assert peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}
    wait_for("r1 LAN on the hub", lambda: peer_routes(hub.router) == {"10.99.0.1/32": METRIC, r1.lan: METRIC}, 1)


def test_patch_destroy_and_shutdown(lab):
    r1, hub = lab.r1, lab.hub
    lab.cold_start(gen=1)
    wait_for("tunnel", lambda: ping(r1.router, hub.overlay_ip), 3)

    # A patch that removes r1's peer: its WireGuard peer, its routes and its BFD session go.
    assert peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}
    remove = [{"op": "remove", "path": "/interfaces/wg0/peers/hub"}]
    lab.push(r1, "network:update",
             {"msg_id": "u1", "config_id": "overlay", "from_gen": 1, "to_gen": 2, "ops": remove})
    assert lab.controller.answer("network:updated", "u1") == {"msg_id": "u1", "success": True}
    wait_for("peer removed", lambda: wg_dump(r1.router)["peers"] == [], 2)
    wait_for("peer routes removed", lambda: peer_routes(r1.router) == {}, 2)
    wait_for("BFD session stopped", lambda: health(r1.router)["bfd"].get(IFNAME, {}) == {}, 2)
    assert [r["table"] for r in ip_json(r1.router, "rule", "show") if "fwmark" in r] == [str(TABLE)]

    # A patch against an old generation is refused and changes nothing.
    before = kernel_state(r1.router)
    stale = [{"op": "replace", "path": "/interfaces/wg0/listen_port", "value": 51999}]
    lab.push(r1, "network:update",
             {"msg_id": "u2", "config_id": "overlay", "from_gen": 1, "to_gen": 3, "ops": stale})
    assert lab.controller.answer("network:updated", "u2") == {
        "msg_id": "u2", "success": False, "error": "generation mismatch: have=2 want=1"}
    time.sleep(0.5)  # longer than the 150 ms after which a desired change is applied
    assert kernel_state(r1.router) == before
    assert overlay.state(r1.router)["desired"]["gen"] == 2

    # A destroy takes the link, the rule, the table's routes and the firewall hooks away.
    lab.push(r1, "network:destroy", {"msg_id": "d1", "config_id": "overlay", "gen": 4, "desired": {}})
    assert lab.controller.answer("network:destroyed", "d1") == {"msg_id": "d1", "success": True}
    wait_for("overlay gone from r1", lambda: leftovers(r1.router) == [], 3)
    assert log_lines(r1, "teardown orphan: iface=wg0")

    # SIGTERM while the hub's overlay is up: the daemon removes all of it and exits 0.
    assert {"link wg0", "wireguard-go", "rule fwmark 0x1cb table 138"} <= set(leftovers(hub.router))
    statuses = lab.stop()
    assert statuses == {"r1": 0, "hub": 0}
    assert leftovers(hub.router) == []
    for site in (r1, hub):
        assert site.daemon.messages()[-1] == "daemon exit"
    assert log_lines(hub, "wireguard destroyed: iface=wg0")
    # The private keys the controller sent never reached a log.
    logs = "\n".join(m for site in (r1, hub) for m in site.daemon.messages())
    assert "network:cold-start received" in logs
    assert r1.private_key not in logs and hub.private_key not in logs
