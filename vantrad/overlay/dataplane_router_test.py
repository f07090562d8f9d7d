"""One overlay interface over the router's uplink, brought up by the data plane's steps inside a
simulated router (userspace WireGuard): everything is in place and checks healthy, a second run
changes nothing in the kernel or the firewall, and the clean-up leaves nothing behind."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)

PROBE = os.path.join(os.environ["ORSO_BUILD_DIR"], "bin", "vantra_dataplane_probe")


def key_pair():
    private = subprocess.run(["wg", "genkey"], check=True, capture_output=True, text=True).stdout
    public = subprocess.run(["wg", "pubkey"], input=private, check=True, capture_output=True,
                            text=True).stdout
    return private.strip(), public.strip()


def probe(router, mode, spec):
    """Runs the probe; its output goes to files so that the wireguard-go it starts, which
    outlives it, holds no pipe of ours open. That wireguard-go writes its log to the same file,
    so the probe's result is the one JSON line."""
    router.write_file("/tmp/spec.json", json.dumps(spec))
    res = router.exec(["sh", "-c", "VANTRA_WG_USERSPACE=wireguard-go %s %s </tmp/spec.json "
                       ">/tmp/probe.out 2>/tmp/probe.err" % (PROBE, mode)])
    assert res.returncode == 0, router.read_file("/tmp/probe.err")
    results = [line for line in router.read_file("/tmp/probe.out").splitlines() if line.startswith("{")]
    return json.loads(results[0]) if results else None


def snapshot(router):
    commands = [["ip", "-j", "rule", "show"], ["ip", "-j", "route", "show", "table", "all"],
                ["ip", "-j", "-6", "route", "show", "table", "all"], ["ip", "-j", "addr"],
                ["wg", "show", "all", "dump"]]
    commands += [["iptables", "-t", t, "-S"] for t in ("raw", "nat", "mangle", "filter")]
    return {" ".join(c): router.exec(c, check=True).stdout for c in commands}


def test_interface_up_repeat_and_cleanup(sim_lab):
    r = sim_lab.router("ORSO-RX5")
    sim_lab.attach(r, sim_lab.cloud())
    private, _ = key_pair()
    _, peer_public = key_pair()
    spec = {"if_name": "wg0", "source_if": "wan", "listen_port": 51820, "private_key": private,
            "addresses": ["10.9.0.1/24", "10.9.1.1/32"], "metric": 20,
            "peers": {"hub": {"public_key": peer_public, "endpoint": "203.0.113.1:51820",
                              "allowed_ips": ["10.9.0.2/32", "10.20.0.0/16"],
                              "persistent_keepalive": 0, "description": "hub"}}}
    # The kernel adds the uplink's link-local route once duplicate address detection is done:
    # the snapshots compare what the data plane did, so they start after that.
    wait_for("IPv6 address detection done",
             lambda: "tentative" not in r.exec(["ip", "-6", "addr"], check=True).stdout, 10)
    before = snapshot(r)

    status = probe(r, "apply", spec)
    assert status["wg"] and status["rule"] and status["table_default"] and status["peer_routes"]
    first = snapshot(r)
    link = json.loads(r.exec(["ip", "-j", "link", "show", "wg0"], check=True).stdout)[0]
    assert "UP" in link["flags"]
    addrs = json.loads(r.exec(["ip", "-j", "-4", "addr", "show", "wg0"], check=True).stdout)[0]
    assert sorted("%s/%d" % (a["local"], a["prefixlen"]) for a in addrs["addr_info"]) == [
        "10.9.0.1/24", "10.9.1.1/32"]
    rules = json.loads(first["ip -j rule show"])
    assert any(rule.get("fwmark") == hex(status["mark"]) and rule.get("table") == str(status["table"])
               for rule in rules), rules
    table = r.exec(["ip", "route", "show", "table", str(status["table"])], check=True).stdout
    assert table.startswith("default via 198.51.100.1 dev wan"), table
    main = r.exec(["ip", "route", "show"], check=True).stdout
    assert "10.20.0.0/16 dev wg0 metric 20" in main, main
    dump = r.exec(["wg", "show", "wg0", "dump"], check=True).stdout.splitlines()
    assert dump[0].split("\t")[2:4] == ["51820", hex(status["mark"])], dump
    assert dump[1].split("\t")[0] == peer_public and dump[1].split("\t")[3] == "10.9.0.2/32,10.20.0.0/16"
    hooks = "".join(v for k, v in first.items() if k.startswith("iptables"))
    assert hooks.count("wg0") == 8, hooks

    assert probe(r, "apply", spec) == status
    assert snapshot(r) == first

    assert probe(r, "cleanup", spec) is None
    wait_for("end of wireguard-go", lambda: r.exec(["pgrep", "-x", "wireguard-go"]).returncode == 1, 5)
    assert r.exec(["ip", "link", "show", "wg0"]).returncode != 0
    assert r.exec(["ip", "route", "show", "table", str(status["table"])], check=True).stdout == ""
    assert snapshot(r) == before
