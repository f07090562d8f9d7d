"""The two-router overlay (a spoke r1 and a hub, each running vantrad with wireguard-go against
the dev controller): a firewall hook deleted inside a router is put back by the next health pass,
which records it missing; wireguard-go, started by vantrad, holds none of vantrad's descriptors,
all of which are close-on-exec; so when vantrad is killed the controller sees its session end at
once, although wireguard-go lives on."""

import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.overlay import HEALTH_FLAGS, IFNAME, OverlayLab, health, iptables_rules, ping  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)

HEALTH_INTERVAL = 30
INPUT_HOOK = ["INPUT", "-i", IFNAME, "-j", "zone_vpn_input"]

# Run inside a router with process ids as arguments: the descriptors of each process
# ({fd: {"target": link text, "cloexec": bool}}) and the inodes of the router's TCP sockets.
DESCRIPTORS = r"""
import json, os, sys

def descriptors(pid):
    found = {}
    for fd in os.listdir("/proc/%s/fd" % pid):
        try:
            target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            with open("/proc/%s/fdinfo/%s" % (pid, fd)) as f:
                flags = next(line for line in f if line.startswith("flags:")).split()[1]
        except OSError:
            continue  # closed meanwhile
        found[fd] = {"target": target, "cloexec": bool(int(flags, 8) & 0o2000000)}
    return found

tcp = []
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    with open(table) as f:
        tcp += ["socket:[%s]" % line.split()[9] for line in list(f)[1:]]
print(json.dumps({"processes": {pid: descriptors(pid) for pid in sys.argv[1:]}, "tcp": tcp}))
"""


@pytest.fixture
def lab(sim_lab, tmp_path):
    overlay_lab = OverlayLab(sim_lab, str(tmp_path))
    try:
        overlay_lab.start()
        overlay_lab.cold_start()
        wait_for("tunnel", lambda: ping(overlay_lab.r1.router, overlay_lab.hub.overlay_ip), 3)
        yield overlay_lab
    finally:
        overlay_lab.stop()


def record(router):
    return health(router)["observed"]["interfaces"][IFNAME]


def hooks(router):
    return [line for lines in iptables_rules(router).values() for line in lines if IFNAME in line]


def pid_of(router, name):
    [pid] = router.exec(["pgrep", "-x", name], check=True).stdout.split()
    return pid


def test_deleted_hook_is_put_back_by_the_next_health_pass(lab):
    r1 = lab.r1.router
    wait_for("a record with the hooks in place", lambda: record(r1)["firewall_ok"] is True, 2)
    before = hooks(r1)
    assert len(before) == 8, before

    r1.exec(["iptables", "-w", "-D", *INPUT_HOOK], check=True)
    deleted = time.monotonic()
    assert len(hooks(r1)) == 7
    wait_for("the INPUT hook back", lambda: r1.exec(["iptables", "-w", "-C", *INPUT_HOOK]).returncode == 0,
             HEALTH_INTERVAL + 5, interval=0.2)
    assert time.monotonic() - deleted <= HEALTH_INTERVAL + 2
    assert hooks(r1) == before

    # The pass that put it back recorded it missing, and nothing else wrong.
    def repair_recorded():
        r = record(r1)
        return r if r["firewall_ok"] is False else None
    observed = wait_for("the repair recorded", repair_recorded, 2)
    assert "last_error" not in observed, observed
    assert {f for f in HEALTH_FLAGS if observed[f] is not True} == {"firewall_ok"}, observed


def descriptors(router, *pids):
    out = router.exec(["python3", "-c", DESCRIPTORS, *pids], check=True).stdout
    seen = json.loads(out)
    return [seen["processes"][pid] for pid in pids], set(seen["tcp"])


def opened(fds, kinds=("socket:", "pipe:")):
    """The sockets and pipes (each named by its inode) among descriptors above 2."""
    return {d["target"] for fd, d in fds.items() if int(fd) > 2 and d["target"].startswith(kinds)}


def test_wireguard_go_holds_none_of_vantrads_descriptors(lab):
    r1 = lab.r1.router
    (daemon, wg), tcp = descriptors(r1, pid_of(r1, "vantrad"), pid_of(r1, "wireguard-go"))
    assert opened(daemon, ("socket:",)) & tcp, "the controller's connection: %s" % daemon
    assert not opened(wg) & opened(daemon), (wg, daemon)
    assert not opened(wg, ("socket:",)) & tcp, wg
    # What vantrad opened itself, it opened close-on-exec (0 to 2 are the ones it was given).
    assert {fd: d for fd, d in daemon.items() if int(fd) > 2 and not d["cloexec"]} == {}, daemon


def test_killed_daemon_session_ends_at_once(lab):
    r1 = lab.r1
    assert lab.controller.devices(r1.mac)
    r1.daemon.kill()
    killed = time.monotonic()
    wait_for("r1's session ended on the controller", lambda: not lab.controller.devices(r1.mac), 5,
             interval=0.05)
    assert time.monotonic() - killed <= 2
    status, _ = lab.controller.call("POST", "/devices/%s/events/network:update" % r1.mac, {"msg_id": "late"})
    assert status == 404
    # The child that used to keep the connection open is still there.
    assert r1.router.exec(["pgrep", "-x", "wireguard-go"]).returncode == 0
