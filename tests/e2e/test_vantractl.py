"""vantractl against the real vantrad in simulated routers: the two-router overlay converged (with
preshared keys) and read through every command, in JSON and as text, on a terminal and not; the
peer's networks shown withdrawn while BFD has it down; an interface the daemon does not have;
the runtime settings and a reload after a UCI change; a router whose daemon is not running."""

import datetime
import json
import os
import re
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim import overlay  # noqa: E402
from routersim.daemon import Daemon, configure, rpc  # noqa: E402
from routersim.lab import Lab  # noqa: E402
from routersim.overlay import IFNAME, LISTEN_PORT, OverlayLab, wg_dump  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab, sim_router  # noqa: E402,F401  (fixtures)

VANTRACTL = "/usr/sbin/vantractl"
MASK = "<redacted>"
# wg0 over "wan", the only interface: its table, mark and rule priority.
TABLE, FWMARK, PRIORITY = 138, 0x1CB, 87
UNREACHABLE = "vantractl: cannot reach vantrad: /var/run/vantra.sock: connect: no such file or directory\n"


def ctl(router, *args):
    return router.exec([VANTRACTL, *args])


def ctl_json(router, *args):
    res = ctl(router, *args)
    assert (res.returncode, res.stderr) == (0, ""), res
    return json.loads(res.stdout)


def json_when(router, args, holds):
    """vantractl's JSON answer to args when holds(answer), else None: a probe for wait_for."""
    answer = ctl_json(router, *args)
    return answer if holds(answer) else None


def ctl_on_terminal(router, *args):
    """vantractl's output with its standard output a terminal."""
    spawn = "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)"
    return router.exec(["python3", "-c", spawn, VANTRACTL, *args])


def seconds(text):
    """Seconds since the epoch of an RFC 3339 UTC time with up to nine fraction digits."""
    whole, _, frac = text.rstrip("Z").partition(".")
    stamp = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc).timestamp()
    return stamp + (float("0." + frac) if frac else 0)


def with_psk(site, psk):
    """The site's network with a preshared key for its peer."""
    network = site.network()
    network["interfaces"][IFNAME]["peers"][site.peer.name]["preshared_key"] = psk
    return network


@pytest.fixture(scope="module")
def lab(tmp_path_factory):
    """Both routers converged: healthy wg0, BFD up, pings across; one preshared key shared."""
    sim = Lab()
    overlay_lab = OverlayLab(sim, str(tmp_path_factory.mktemp("vantractl")))
    try:
        overlay_lab.start()
        overlay_lab.psk = subprocess.run(["wg", "genpsk"], check=True, capture_output=True, text=True).stdout.strip()
        for site in overlay_lab.sites:
            overlay_lab.push(site, "network:cold-start", {"spec": "v1", "msg_id": "cs-" + site.name,
                                                          "config_id": "overlay", "gen": 1,
                                                          "desired": with_psk(site, overlay_lab.psk)})
            assert overlay_lab.controller.answer("network:cold-start:ack", "cs-" + site.name)["success"]
        for site in overlay_lab.sites:
            wait_for(site.name + " converged", lambda: not overlay.problems(site), 15)
        yield overlay_lab
    finally:
        overlay_lab.stop()
        sim.close()


def test_status_json(lab):
    r1, hub = lab.r1, lab.hub
    before = wg_dump(r1.router)["peers"][0]
    doc = ctl_json(r1.router, "status", "--json")
    after = wg_dump(r1.router)["peers"][0]
    assert abs(seconds(doc["time"]) - time.time()) < 5, doc["time"]
    assert list(doc["interfaces"]) == [IFNAME]
    wg0 = doc["interfaces"][IFNAME]
    assert list(wg0) == ["link", "listen_port", "fwmark", "plan", "health", "kernel_error", "peers"]
    assert (wg0["link"], wg0["listen_port"], wg0["fwmark"], wg0["kernel_error"]) == ("up", LISTEN_PORT, FWMARK, None)
    assert wg0["plan"] == {"source_if": "wan", "table_id": TABLE, "fwmark": FWMARK, "rule_priority": PRIORITY}
    health = wg0["health"]
    assert {f: health[f] for f in overlay.HEALTH_FLAGS} == {f: True for f in overlay.HEALTH_FLAGS}
    assert health["last_error"] == ""
    assert 0 <= seconds(doc["time"]) - seconds(health["last_probe"]) < 10, health

    assert list(wg0["peers"]) == ["hub"]
    peer = wg0["peers"]["hub"]
    assert list(peer) == ["public_key", "endpoint", "latest_handshake", "rx_bytes", "tx_bytes", "bfd", "allowed_ips"]
    assert (peer["public_key"], peer["endpoint"]) == (hub.public_key, "%s:%d" % (hub.underlay_ip, LISTEN_PORT))
    assert before["latest_handshake"] <= int(seconds(peer["latest_handshake"])) <= after["latest_handshake"]
    assert before["rx"] <= peer["rx_bytes"] <= after["rx"] and before["tx"] <= peer["tx_bytes"] <= after["tx"]
    assert (peer["bfd"]["state"], peer["bfd"]["remote"]) == ("up", hub.overlay_ip)
    assert 0 <= seconds(doc["time"]) - seconds(peer["bfd"]["since"]) < 60, peer["bfd"]
    assert peer["allowed_ips"] == [{"cidr": hub.overlay_ip + "/32", "route": "installed"},
                                   {"cidr": hub.lan, "route": "installed"}]

    # One interface by name: the same record.
    one = ctl_json(r1.router, "status", IFNAME, "--json")
    assert list(one["interfaces"]) == [IFNAME]
    assert one["interfaces"][IFNAME]["plan"] == wg0["plan"]
    assert one["interfaces"][IFNAME]["peers"]["hub"]["public_key"] == hub.public_key


def status_pattern(site, bfd, routes):
    """The whole plain status text of a converged site, as a regular expression."""
    peer = site.peer
    lines = [
        "interface: wg0",
        "  link: up",
        "  listening port: %d" % LISTEN_PORT,
        "  fwmark: 0x1cb",
        "  policy: source wan, table %d, fwmark 0x1cb, rule priority %d" % (TABLE, PRIORITY),
        "  health: link_up=yes wg_healthy=yes rule_ok=yes default_route_ok=yes peer_routes_ok=yes "
        r"firewall_ok=yes \(checked \d+s ago\)",
        "",
        "peer: %s" % peer.name,
        "  public key: %s" % re.escape(peer.public_key),
        "  endpoint: %s:%d" % (re.escape(peer.underlay_ip), LISTEN_PORT),
        r"  latest handshake: \d+s ago",
        r"  transfer: [\d.]+ (B|KiB|MiB) received, [\d.]+ (B|KiB|MiB) sent",
        r"  bfd: %s \(%s\) since \d+s ago" % (bfd, re.escape(peer.overlay_ip)),
        r"  allowed ips: %s/32 \(%s\), %s \(%s\)" % (re.escape(peer.overlay_ip), routes[0],
                                                      re.escape(peer.lan), routes[1]),
    ]
    return "\n".join(lines) + "\n"


def test_status_text(lab):
    for site in lab.sites:
        res = ctl(site.router, "status")
        assert res.returncode == 0 and res.stderr == "", res
        assert re.fullmatch(status_pattern(site, "up", ("installed", "installed")), res.stdout), res.stdout
        assert ctl(site.router, "status", IFNAME).stdout.splitlines()[0] == "interface: wg0"

    # On a terminal: the same text in colour.
    res = ctl_on_terminal(lab.r1.router, "status")
    assert res.returncode == 0, res
    assert "\x1b[1;32minterface:\x1b[0m \x1b[32mwg0\x1b[0m" in res.stdout, res.stdout
    assert "\x1b[1;33mpeer:\x1b[0m \x1b[33mhub\x1b[0m" in res.stdout, res.stdout
    plain = re.sub("\x1b\\[[0-9;]*m", "", res.stdout).replace("\r\n", "\n")
    assert re.fullmatch(status_pattern(lab.r1, "up", ("installed", "installed")), plain), plain


def test_status_while_bfd_has_the_peer_down(lab):
    r1 = lab.r1
    lab.cloud.exec(["iptables", "-w", "-I", "FORWARD", "-j", "DROP"], check=True)
    try:
        # BFD takes the hub down within 1.3 s; its route worker withdraws the LAN right after.
        doc = wait_for("hub down on r1, its LAN withdrawn", lambda: json_when(
            r1.router, ["status", "--json"], lambda d: d["interfaces"][IFNAME]["peers"]["hub"]["bfd"]["state"] == "down"
            and d["interfaces"][IFNAME]["peers"]["hub"]["allowed_ips"][1]["route"] == "withdrawn"), 3)
        peer = doc["interfaces"][IFNAME]["peers"]["hub"]
        assert peer["allowed_ips"] == [{"cidr": "10.99.0.2/32", "route": "installed"},
                                       {"cidr": lab.hub.lan, "route": "withdrawn"}]
        assert 0 <= seconds(doc["time"]) - seconds(peer["bfd"]["since"]) < 5, peer["bfd"]
        text = ctl(r1.router, "status").stdout
        assert re.search(r"\n  bfd: down \(10\.99\.0\.2\) since \d+s ago\n", text), text
        assert "  allowed ips: 10.99.0.2/32 (installed), %s (withdrawn)\n" % lab.hub.lan in text, text
    finally:
        lab.cloud.exec(["iptables", "-w", "-D", "FORWARD", "-j", "DROP"], check=True)
    for site in lab.sites:
        wait_for(site.name + " converged again", lambda: not overlay.problems(site), 10)


def test_interface_the_daemon_does_not_have(lab):
    # "lo" exists in the kernel, but is not the daemon's.
    for name in ("wg9", "lo"):
        res = ctl(lab.r1.router, "status", name)
        assert (res.returncode, res.stdout, res.stderr) == (
            1, "", "vantractl: no interface \"%s\" in vantrad's state\n" % name), res


def test_desired_and_running_hide_keys(lab):
    for site in lab.sites:
        state = rpc(site.router, "state.get")
        for which in ("desired", "running"):
            res = ctl(site.router, which)
            assert res.returncode == 0 and res.stderr == "", res
            for secret in (site.private_key, lab.psk):
                assert secret not in res.stdout
            shown = json.loads(res.stdout)
            iface = state[which]["networks"]["interfaces"][IFNAME]
            psk = iface["peers"][site.peer.name]["preshared_key"]
            assert (iface["private_key"], psk) == (site.private_key, lab.psk)
            iface["private_key"] = MASK
            iface["peers"][site.peer.name]["preshared_key"] = MASK
            assert shown == state[which], which


def test_runtime_reload_and_daemon_down(sim_lab, tmp_path):
    router = sim_lab.router()
    # Nothing listens there: the daemon keeps trying, which is all this test needs of it.
    configure(router, "http://127.0.0.1:9", "02:52:58:35:10:09", "tenant-a")
    daemon = Daemon(router, str(tmp_path), "vantrad", overlay.DAEMON_ENV)
    try:
        wait_for("vantrad's socket", lambda: ctl(router, "runtime").returncode == 0, 10)
        first = wait_for("runtime settings read", lambda: json_when(
            router, ["runtime"], lambda r: r["config"]["tenant_id"] == "tenant-a"), 10)
        assert first == rpc(router, "runtime.get")
        assert {k: first["config"][k] for k in ("sio_url", "mac_id", "tenant_id")} == {
            "sio_url": "http://127.0.0.1:9", "mac_id": "02:52:58:35:10:09", "tenant_id": "tenant-a"}

        router.exec(["uci", "set", "vantrad.globals.tenant_id=tenant-b"], check=True)
        router.exec(["uci", "commit", "vantrad"], check=True)
        res = ctl(router, "reload")
        assert (res.returncode, res.stdout, res.stderr) == (0, "vantrad reads its UCI settings again\n", ""), res
        # The daemon's periodic read is far off: only the reload brings the change this soon.
        now = wait_for("tenant-b after the reload", lambda: json_when(
            router, ["runtime"], lambda r: r["config"]["tenant_id"] == "tenant-b"), 3)
        assert now["gen"] == first["gen"] + 1 == now["config"]["gen"], (first, now)

        # Nothing applied yet: no interfaces, and empty networks.
        assert ctl_json(router, "status", "--json")["interfaces"] == {}
        assert ctl(router, "status").stdout == ""
    finally:
        assert daemon.stop() == 0

    for args in (["status"], ["status", "--json"], ["runtime"], ["reload"], ["desired"], ["running"]):
        res = ctl(router, *args)
        assert (res.returncode, res.stdout, res.stderr) == (2, "", UNREACHABLE), (args, res)
    res = router.exec([VANTRACTL, "status"], env={"VANTRA_SOCK": "/run/elsewhere.sock"})
    assert (res.returncode, res.stderr) == (
        2, "vantractl: cannot reach vantrad: /run/elsewhere.sock: connect: no such file or directory\n"), res


def test_command_line(sim_router):
    help_text = ctl(sim_router, "--help")
    assert help_text.returncode == 0 and help_text.stdout.startswith("Usage: vantractl "), help_text
    assert ctl(sim_router, "--version").stdout == "vantractl 1.0.1\n"
    for args, message in ((["frobnicate"], 'unknown command "frobnicate"'), ([], "no command"),
                          (["runtime", "--json"], "--json goes with status only"),
                          (["status", "wg0", "wg1"], "too many arguments for status"),
                          (["--colour"], 'unknown option "--colour"')):
        res = ctl(sim_router, *args)
        assert (res.returncode, res.stdout) == (1, ""), (args, res)
        assert res.stderr.startswith("vantractl: %s\nUsage: vantractl " % message), (args, res)
