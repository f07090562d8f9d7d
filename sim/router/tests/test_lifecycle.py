"""Simulated routers: creation, wiring, private paths, reboot, boot again, destroy."""

import hashlib
import os
import secrets
import stat
import subprocess
import time

import pytest

from routersim import models, node
from routersim.lab import CLOUD_ADDRESS
from routersim.node import OPENWRT_RT_TABLES, SimError
from routersim.state import PATH, ROUTER_DIR, STATE_ROOT, members, proc_start_time

SIMROUTER = os.path.join(ROUTER_DIR, "simrouter")
# Host paths a router's own programs would write to if its paths were not private.
ROUTER_PATHS = [
    "/tmp/standins", "/tmp/.uci", "/tmp/simd_socket", "/tmp/sysinfo", "/run/ubus", "/run/ubus-rpc-bridge.sock",
    "/run/simrouter", "/run/wireguard", "/etc/config", "/etc/mqtt", "/etc/controller.cfg", "/etc/orso", "/overlay",
    "/sys/class/leds",
]  # fmt: skip


def etc_tree():
    """Every entry of the host's /etc with its mode, size and content digest (or link target)."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk("/etc"):
        for entry in dirnames + filenames:
            path = os.path.join(dirpath, entry)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    detail = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISLNK(st.st_mode):
                detail = os.readlink(path)
            else:
                detail = None
            tree[path] = (st.st_mode, st.st_size, detail)
    return tree


def host_state(link_names):
    """What of the host a router could touch. Other programs may change the rest of the
    host meanwhile (tests of other parts mount /run/netns, for instance)."""
    watched = [STATE_ROOT, "/sys/class"] + ROUTER_PATHS
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return {
        "etc": etc_tree(),
        "router paths": [p for p in ROUTER_PATHS if os.path.lexists(p)],
        "mounts": sorted(p for p in points if p in ("/", "/etc", "/run", "/tmp") or p.startswith(tuple(watched))),
        "links": [n for n in link_names if (" %s:" % n) in links or (" %s@" % n) in links],
    }


def processes(n):
    """The node's processes as {pid: start time}, taken while it runs."""
    return {pid: proc_start_time(pid) for pid in members(n.info)}


def assert_ended(procs):
    assert procs
    assert [pid for pid, start in procs.items() if proc_start_time(pid) == start] == []


def assert_gone(info, procs):
    assert_ended(procs)
    assert not os.path.exists(os.path.join(STATE_ROOT, info["name"]))
    with open("/proc/self/mountinfo") as f:
        assert info["name"] not in f.read()
    assert info["name"] not in [n["name"] for n in node.list_nodes()]


def ping(src, address):
    return src.exec(["ping", "-c", "1", "-W", "2", address]).returncode


def test_wired_routers_reach_each_other_and_leave_nothing_behind(sim_lab):
    link_names = ["wan", "v0", "v1"]
    before = host_state(link_names)
    start = time.monotonic()
    r1 = sim_lab.router("ORSO-RX5")
    r2 = sim_lab.router("ORSO-LX2")
    cloud = sim_lab.cloud()
    elapsed = time.monotonic() - start
    assert elapsed < 6, "creating two routers and a cloud took %.2fs" % elapsed
    a1, gw1 = sim_lab.attach(r1, cloud)
    a2, _ = sim_lab.attach(r2, cloud)

    assert ping(r1, a2) == 0
    assert ping(r2, a1) == 0
    assert ping(r2, CLOUD_ADDRESS) == 0
    assert ping(cloud, a1) == 0

    # Every program of the routers ran and wrote into its private paths.
    for r in (r1, r2):
        r.exec(["uci", "add", "fleetd", "firmware_task"], check=True)
        r.write_file("/run/wireguard/marker", "x")
        r.write_file("/etc/mqtt/tenantid", "t")
        r.write_file("/etc/controller.cfg", 'controller_domain = "https://203.0.113.1";\n')
    infos = [(n.info, processes(n)) for n in (r1, r2, cloud)]
    sim_lab.close()
    for info, procs in infos:
        assert_gone(info, procs)
    after = host_state(link_names)
    # Compared with the host's own state, not with nothing: a host may have these paths itself.
    assert after == before
    assert not os.path.lexists("/run/wireguard/marker")


def test_router_paths_are_private(sim_lab):
    r1 = sim_lab.router()
    r2 = sim_lab.router()
    token = secrets.token_hex(4)
    paths = [
        "/etc/config/p" + token, "/etc/mqtt/p" + token, "/etc/controller.cfg", "/run/p" + token, "/var/run/v" + token,
        "/tmp/p" + token, "/overlay/p" + token, "/etc/init.d/p" + token, "/etc/iproute2/p" + token, "/usr/bin/p" + token,
    ]  # fmt: skip
    for path in paths:
        r1.write_file(path, token)
        assert r1.read_file(path) == token
        assert not os.path.exists(path), path
        assert r2.exec(["test", "-e", path]).returncode == 1, path
    # /var/run is /run, as on the router.
    assert r1.read_file("/run/v" + token) == token
    # The router shows its own init scripts, not the host's.
    assert sorted(r1.exec(["ls", "/etc/init.d"]).stdout.split()) == ["fleetd", "p" + token, "vantrad"]
    # Other nodes' state is out of sight.
    assert r1.exec(["ls", "-A", STATE_ROOT]).stdout == ""


def test_sys_class_shows_own_devices_and_leds(sim_lab):
    r = sim_lab.router("ORSO-RX5")
    cloud = sim_lab.cloud()
    sim_lab.attach(r, cloud)
    assert sorted(r.exec(["ls", "/sys/class/net"]).stdout.split()) == ["lo", "wan"]
    # The class entries are links into the namespace's own sysfs, and they resolve.
    assert r.exec(["readlink", "-f", "/sys/class/net/wan"]).stdout.strip() == "/sys/devices/virtual/net/wan"
    assert r.read_file("/sys/class/net/wan/operstate").strip() == "up"
    assert r.read_file("/sys/class/net/wan/speed").strip() == "10000"
    leds = r.description["leds"]
    assert sorted(r.exec(["ls", "/sys/class/leds"]).stdout.split()) == sorted(leds)
    for name, brightness in leds.items():
        assert int(r.read_file("/sys/class/leds/%s/brightness" % name)) == brightness
    assert not os.path.exists("/sys/class/leds")


def test_exec_runs_inside_the_routers_namespaces(sim_lab, monkeypatch):
    r = sim_lab.router()
    monkeypatch.setenv("ORSO_HOST_ONLY", "1")
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=1")
    res = r.exec(["sh", "-c", 'pwd; echo "$PATH"; cat /proc/1/cmdline | tr "\\0" " "; echo; hostname; '
                  'readlink /proc/self/ns/net; env'])
    lines = res.stdout.splitlines()
    assert lines[0] == "/"
    assert lines[1] == PATH
    assert "routersim.init" in lines[2]
    assert lines[3] == r.description["board"]["hostname"]
    assert lines[4] != os.readlink("/proc/self/ns/net")
    assert "ORSO_HOST_ONLY=1" not in lines[5:]
    assert "ASAN_OPTIONS=detect_leaks=1" in lines[5:]
    assert r.exec(["sh", "-c", "exit 7"]).returncode == 7
    assert r.exec(["cat"], input="through stdin").stdout == "through stdin"


def test_firewall_zone_chains_and_routing_tables(sim_lab):
    r = sim_lab.router()
    assert r.read_file("/etc/iproute2/rt_tables") == OPENWRT_RT_TABLES
    zone_input = r.exec(["iptables", "-S", "zone_vpn_input"], check=True).stdout
    assert "-j input_vpn_rule" in zone_input and "-j zone_vpn_src_ACCEPT" in zone_input
    assert "-j zone_vpn_dest_ACCEPT" in r.exec(["iptables", "-S", "zone_vpn_forward"], check=True).stdout
    # An overlay interface is hooked into every chain of the zone, as the overlay daemon does it.
    hooks = [
        ("raw", "PREROUTING", "-i wg0 -j zone_vpn_helper"),
        ("nat", "PREROUTING", "-i wg0 -j zone_vpn_prerouting"),
        ("nat", "POSTROUTING", "-o wg0 -j zone_vpn_postrouting"),
        ("filter", "INPUT", "-i wg0 -j zone_vpn_input"),
        ("filter", "FORWARD", "-i wg0 -j zone_vpn_forward"),
        ("filter", "OUTPUT", "-o wg0 -j zone_vpn_output"),
        ("filter", "zone_vpn_dest_ACCEPT", "-o wg0 -j ACCEPT"),
        ("filter", "zone_vpn_src_ACCEPT", "-i wg0 -m conntrack --ctstate NEW,UNTRACKED -j ACCEPT"),
    ]
    for table, chain, rule in hooks:
        check = ["iptables", "-w", "-t", table, "-C", chain, *rule.split()]
        assert r.exec(check).returncode == 1, rule
        r.exec(["iptables", "-w", "-t", table, "-A", chain, *rule.split()], check=True)
        assert r.exec(check).returncode == 0, rule
    # A jump to a zone the router's firewall does not have is an error of its own (status 2).
    assert r.exec(["iptables", "-t", "filter", "-C", "INPUT", "-i", "x", "-j", "zone_lan_input"]).returncode == 2
    # The host's tables are untouched.
    assert subprocess.run(["iptables", "-S", "zone_vpn_input"], capture_output=True).returncode != 0


def test_reboot_ends_only_the_router(sim_lab):
    r = sim_lab.router()
    other = sim_lab.router()
    procs = processes(r)
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot_id = f.read()
    res = r.exec(["reboot"])
    assert res.returncode == -9  # the router ended under it
    r.wait_stopped(5)
    assert_ended(procs)
    assert [c["args"] for c in r.calls("reboot")] == [[]]
    assert other.running and other.exec(["true"]).returncode == 0
    with open("/proc/sys/kernel/random/boot_id") as f:
        assert f.read() == boot_id


REBOOT_SYSCALL = """
import ctypes, os, sys
# Never in the host's PID namespace: there it would restart the machine.
if os.stat("/proc/self/ns/pid").st_ino == int(sys.argv[1]):
    sys.exit("refusing: host PID namespace")
ctypes.CDLL(None, use_errno=True).reboot(0x01234567)
sys.exit("reboot returned: errno %d" % ctypes.get_errno())
"""


def test_reboot_system_call_inside_a_router_ends_only_the_router(sim_lab):
    # What the agent's reboot action does: reboot(2) itself, without the stand-in.
    r = sim_lab.router()
    procs = processes(r)
    host_pidns = os.stat("/proc/self/ns/pid").st_ino
    assert r.info["ns"]["pid"] != host_pidns
    res = r.exec(["python3", "-c", REBOOT_SYSCALL, str(host_pidns)])
    # The kernel ends the caller (status 0) and kills the router's init.
    assert res.returncode == 0, res.stderr
    r.wait_stopped(5)
    assert_ended(procs)


def test_modems_of_the_description_are_in_dev_at_every_boot(sim_lab):
    doc = models.description("ORSO-LX2")
    doc["modems"] = ["ttyUSB2", "cdc-wdm0", "tts/0"]
    r = sim_lab.router(description=doc)
    other = sim_lab.router("ORSO-LX2")

    def listing(router):
        return router.exec(["find", "/dev/ttyUSB2", "/dev/cdc-wdm0", "/dev/tts", "-printf", "%y %m %p\n"]).stdout

    assert listing(r) == "f 600 /dev/ttyUSB2\nf 600 /dev/cdc-wdm0\nd 755 /dev/tts\nf 600 /dev/tts/0\n"
    assert r.read_file("/dev/tts/0") == ""
    # The router's own /dev: neither the host nor another router sees them.
    assert listing(other) == ""
    assert not os.path.exists("/dev/cdc-wdm0")
    r.exec(["reboot"])
    r.wait_stopped(5)
    r.boot()
    assert sorted(r.exec(["ls", "/dev/tts"]).stdout.split()) == ["0"]
    assert r.exec(["test", "-f", "/dev/ttyUSB2"]).returncode == 0


def test_boot_after_reboot_keeps_flash_and_clears_tmp(sim_lab):
    r = sim_lab.router("ORSO-RX5")
    cloud = sim_lab.cloud()
    _, gateway = sim_lab.attach(r, cloud)
    r.write_file("/etc/config/marker", "kept")
    r.write_file("/overlay/data.json", "{}")
    r.write_file("/tmp/scratch", "lost")
    r.exec(["uci", "set", "fleetd.staged=task"], check=True)
    r.exec(["reboot"])
    r.wait_stopped(5)

    start = time.monotonic()
    r.boot()
    assert time.monotonic() - start < 3
    assert r.info["boots"] == 2
    assert r.read_file("/etc/config/marker") == "kept"
    assert r.read_file("/overlay/data.json") == "{}"
    assert r.exec(["test", "-e", "/tmp/scratch"]).returncode == 1
    # Uncommitted changes lived in /tmp: gone, as on a router.
    assert r.exec(["uci", "-q", "get", "fleetd.staged"]).returncode == 1
    # Files of the description under /tmp are placed again, the link to the cloud is back.
    assert r.read_file("/tmp/sysinfo/label_mac") == r.description["files"]["/tmp/sysinfo/label_mac"]
    assert ping(r, gateway) == 0
    assert [c["args"] for c in r.calls("reboot")] == [[]]
    with pytest.raises(SimError):
        r.boot()


def test_destroy_removes_processes_that_joined_without_the_pid_namespace(sim_lab):
    r = sim_lab.router()
    info = r.info
    # Joined the mount and network namespaces only: outside the router's PID namespace.
    stray = subprocess.Popen(["nsenter", "-t", str(r.pid), "-m", "-n", "--", "sleep", "600"])
    try:
        time.sleep(0.1)
        procs = processes(r)
        assert stray.pid in procs
        node.destroy(r.name)
        assert stray.wait(5) == -9
        assert_gone(info, procs)
    finally:
        stray.kill()
        stray.wait()


def test_destroy_is_idempotent_and_works_from_any_state(sim_lab):
    r = sim_lab.router()
    info, procs = r.info, processes(r)
    node.destroy(r.name)
    node.destroy(r.name)
    assert_gone(info, procs)
    node.destroy(sim_lab.prefix + "-never")
    # A node whose creation stopped before its init ever ran.
    half = sim_lab.prefix + "-half"
    os.makedirs(os.path.join(STATE_ROOT, half, "upper", "etc"))
    node.destroy(half)
    assert not os.path.exists(os.path.join(STATE_ROOT, half))


def test_invalid_description_leaves_nothing(sim_lab):
    name = sim_lab.prefix + "-bad"
    for doc in ({"leds": {"a/b": 1}}, {"files": {"relative": "x"}}, {"interfaces": [{"name": "a b"}]},
                {"standins": {"nosuch": {}}}, {"standins": {"opkg": {"exit": 300}}},
                {"modems": ["../ttyUSB0"]}, {"modems": ["/dev/ttyUSB0"]}, {"modems": ["pts/7"]},
                {"modems": ["null"]}, {"modems": ["a/b/c"]}, {"modems": [7]}, {"modems": "ttyUSB0"},
                {"modems": ["ttyUSB0", "ttyUSB0"]}):
        with pytest.raises(SimError):
            node.create_router(name, doc)
        assert not os.path.exists(os.path.join(STATE_ROOT, name))
    with pytest.raises(SimError):
        node.create_router("Bad Name", {})


def test_command_line(sim_lab):
    name, cloud = sim_lab.prefix + "-cli", sim_lab.prefix + "-cloud"

    def cli(*args):
        return subprocess.run([SIMROUTER, *args], capture_output=True, text=True, timeout=60)

    try:
        assert cli("create", name, "--model", "ORSO-BX1").returncode == 0
        assert cli("create", name, "--model", "ORSO-BX1").returncode == 1
        assert cli("cloud", cloud).returncode == 0
        assert cli("wire", name + ":wan,198.51.100.2/24,via=198.51.100.1", cloud + ":x,198.51.100.1/24").returncode == 0
        listing = cli("list").stdout
        assert "%s router running" % name in " ".join(listing.split())
        res = cli("exec", name, "--", "sh", "-c", "hostname; ip route show default")
        assert res.stdout.splitlines() == ["bx1", "default via 198.51.100.1 dev wan "]
        assert cli("exec", name, "--", "false").returncode == 1
        assert cli("destroy", name, cloud).returncode == 0
        assert name not in cli("list").stdout
    finally:
        node.destroy(name)
        node.destroy(cloud)


def test_spawned_process_is_signalled_inside(sim_lab):
    r = sim_lab.router()
    proc = r.spawn(["sleep", "600"])
    try:
        deadline = time.monotonic() + 5
        while "sleep" not in r.exec(["sh", "-c", "cat /proc/[0-9]*/comm"]).stdout:
            assert time.monotonic() < deadline
            time.sleep(0.02)
        proc.terminate()
        assert proc.wait(5) == -15
        assert "sleep" not in r.exec(["sh", "-c", "cat /proc/[0-9]*/comm"]).stdout
    finally:
        proc.kill()
        proc.wait()
