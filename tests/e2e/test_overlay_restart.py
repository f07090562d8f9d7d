"""vantrad on the spoke r1 of the two-router overlay is killed (SIGKILL) and procd starts it again,
as after a crash, while the controller refuses r1: the new daemon takes the network it had
acknowledged back from its file on tmpfs and adopts what its predecessor left in
the kernel. BFD runs again within 2 s, the health record is healthy and the health verifier
repairs, with not one rule, route, hook, address or wireguard-go process more than before the
crash, and the policy plans (which depend on the order the interfaces came in) unchanged. Once
the controller takes r1 again, an update applies against the restored generation and a
cold start replaces the network, each written to the file; SIGTERM removes the file."""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.overlay import (HEALTH_FLAGS, IFNAME, METRIC, TENANT, attempt, bfd_sessions, health,  # noqa: E402
                               ip_json, iptables_rules, key_pair, ping, state, wg_dump)
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)
from test_overlay_two_routers import HOOKS, lab, leftovers, log_lines, peer_routes  # noqa: E402,F401

DESIRED_FILE = "/var/run/vantrad/desired.json"
# A second interface over the same uplink, without peers, there before wg0: it takes the table
# both prefer (138) and wg0 gets the next one. Planned afresh in name order, wg0 would get 138.
EXTRA = "wg1"
TABLES_BY_ARRIVAL = {EXTRA: 138, IFNAME: 139}


def saved(router):
    return json.loads(router.read_file(DESIRED_FILE))


def file_exists(router):
    return router.exec(["test", "-e", DESIRED_FILE]).returncode == 0


def wireguard_go(router):
    return sorted(router.exec(["pgrep", "-x", "wireguard-go"]).stdout.split())


def wg_config(router, ifname):
    """The device's configuration without its counters and handshake times."""
    device = wg_dump(router, ifname)
    for peer in device["peers"]:
        for counter in ("latest_handshake", "rx", "tx"):
            del peer[counter]
    return device


def kernel(router):
    """Everything the daemon puts into r1's kernel, IPv4 (the kernel adds IPv6 link-local on its own)."""
    return {
        "rules": ip_json(router, "-4", "rule", "show"),
        "routes": ip_json(router, "-4", "route", "show", "table", "all"),
        "addresses": ip_json(router, "-4", "address", "show"),
        "iptables": iptables_rules(router),
        "wireguard": {name: wg_config(router, name) for name in (IFNAME, EXTRA)},
        "wireguard-go": wireguard_go(router),
    }


def healthy(router, ifnames):
    """health.get when every interface's record is healthy and BFD is up with the hub; else None."""
    h, _ = attempt(lambda: health(router))
    if not h:
        return None
    records = h["observed"]["interfaces"]
    if any(name not in records or not all(records[name][f] for f in HEALTH_FLAGS) or records[name].get("last_error")
           for name in ifnames):
        return None
    return h if bfd_sessions(h) == {"hub": {"remote": "10.99.0.2", "state": "up"}} else None


def test_restart_after_sigkill_adopts_the_overlay(lab, capsys):
    r1, hub, controller = lab.r1, lab.hub, lab.controller
    # The hub first: its BFD is sending when r1's starts, so r1's session never goes down.
    lab.push(hub, "network:cold-start", {"spec": "v1", "msg_id": "cs-hub", "config_id": "overlay", "gen": 1,
                                         "desired": hub.network()})
    assert controller.answer("network:cold-start:ack", "cs-hub") == {"msg_id": "cs-hub", "success": True}
    extra_key, _ = key_pair()
    extra = {"if_name": EXTRA, "source_if": "wan", "listen_port": 51821, "private_key": extra_key,
             "addresses": ["10.98.0.1/24"]}
    lab.push(r1, "network:cold-start", {"spec": "v1", "msg_id": "cs-r1", "config_id": "overlay", "gen": 1,
                                        "desired": {"interfaces": {EXTRA: extra}}})
    assert controller.answer("network:cold-start:ack", "cs-r1") == {"msg_id": "cs-r1", "success": True}
    wait_for("wg1 applied", lambda: EXTRA in state(r1.router)["running"]["networks"]["interfaces"], 3)
    lab.push(r1, "network:update", {"msg_id": "u-add", "config_id": "overlay", "from_gen": 1, "to_gen": 2,
                                    "ops": [{"op": "add", "path": "/interfaces/" + IFNAME,
                                             "value": r1.network()["interfaces"][IFNAME]}]})
    assert controller.answer("network:updated", "u-add") == {"msg_id": "u-add", "success": True}
    wait_for("r1 converged", lambda: healthy(r1.router, (IFNAME, EXTRA)) and ping(r1.router, hub.overlay_ip), 5)
    wait_for("both LANs reachable", lambda: peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}
             and peer_routes(hub.router) == {"10.99.0.1/32": METRIC, r1.lan: METRIC}, 3)

    # The file: the acknowledged network with its generation and both plans, 0600 in a 0700
    # directory on tmpfs.
    on_file = saved(r1.router)
    assert on_file["desired"]["gen"] == 2
    assert on_file["desired"]["networks"] == {"interfaces": {IFNAME: r1.network()["interfaces"][IFNAME], EXTRA: extra}}
    assert {name: p["table_id"] for name, p in on_file["plans"].items()} == TABLES_BY_ARRIVAL
    modes = r1.router.exec(["stat", "-c", "%a %F", os.path.dirname(DESIRED_FILE), DESIRED_FILE], check=True)
    assert modes.stdout.splitlines() == ["700 directory", "600 regular file"]
    fs_type = r1.router.exec(["stat", "-f", "-c", "%T", DESIRED_FILE], check=True).stdout.strip()
    assert fs_type == "tmpfs"

    before = kernel(r1.router)
    # One of each: a rule per interface with its own mark; in each table the uplink's default
    # route and the unreachable one behind it; the hooks of wg0; a wireguard-go per interface.
    rules = [r for r in before["rules"] if "fwmark" in r]
    assert sorted((r["table"] for r in rules)) == ["138", "139"] and len({r["fwmark"] for r in rules}) == 2, rules
    for table in ("138", "139"):
        routes = [(r.get("type", "unicast"), r["dst"], r.get("gateway")) for r in before["routes"]
                  if r.get("table") == table]
        assert sorted(routes) == [("unicast", "default", r1.gateway), ("unreachable", "default", None)], routes
    for t, expected in HOOKS.items():
        assert [line for line in before["iptables"][t] if IFNAME in line] == expected
    assert len(before["wireguard-go"]) == 2

    # The controller refuses r1 from now on; SIGKILL, as a crash ends the daemon.
    down = "bfd down: if=wg0 peer=r1 remote=10.99.0.1"
    downs = len(log_lines(hub, down))
    controller.ok("PUT", "/allowed", [{"tenant_id": TENANT, "mac_address": hub.mac}])
    assert r1.daemon.kill() == -signal.SIGKILL
    killed = r1.daemon.messages()  # the log of the run that crashed
    # wireguard-go, started by the killed daemon, inherited its controller connection and keeps it
    # open (net/ makes descriptors close-on-exec on another branch): the controller drops it.
    controller.call("POST", "/devices/%s/disconnect" % r1.mac)
    connects = len(controller.entries("connect", r1.mac))
    # Left alone, the overlay has no BFD on r1's side: the hub sees r1 go down.
    wait_for("BFD down on the hub", lambda: len(log_lines(hub, down)) > downs, 3)

    up = "bfd up: if=wg0 peer=r1 remote=10.99.0.1"
    ups = len(log_lines(hub, up))
    # procd starts the daemon again after its respawn timeout.
    r1.daemon.wait_respawn(10)
    started = time.monotonic()
    # The controller refuses r1, so only the kept network can bring it back. The goal is 2 s and the
    # times are printed for the record; the bound here is what a loaded test machine (two cores,
    # sanitizer builds) still meets, far below the controller's reconnection back-off.
    bound = 10
    wait_for("BFD up again on the hub", lambda: len(log_lines(hub, up)) > ups, bound, interval=0.01)
    bfd_up = time.monotonic() - started
    wait_for("wg0 healthy with BFD up on r1", lambda: healthy(r1.router, (IFNAME,)), bound, interval=0.02)
    converged = time.monotonic() - started
    with capsys.disabled():
        print("\nvantrad restarted after SIGKILL: BFD up on the hub after %.3f s, wg0 healthy with BFD up "
              "on r1 after %.3f s" % (bfd_up, converged))
    # wg1 comes after wg0 in the pass.
    h = wait_for("wg1 healthy too", lambda: healthy(r1.router, (IFNAME, EXTRA)), bound, interval=0.02)
    assert {name: h["observed"]["interfaces"][name]["table_id"] for name in (IFNAME, EXTRA)} == TABLES_BY_ARRIVAL
    assert log_lines(r1, "desired network restored: file=%s gen=2 interfaces=2" % DESIRED_FILE)
    assert state(r1.router)["desired"]["gen"] == 2

    # Nothing twice, nothing moved, the same wireguard-go processes.
    after = kernel(r1.router)
    for part in before:
        assert after[part] == before[part], part
    wait_for("the hub's route to r1's LAN back", lambda: r1.lan in peer_routes(hub.router), 1)
    assert ping(r1.router, hub.overlay_ip) and ping(hub.router, r1.overlay_ip)
    time.sleep(1.5)  # longer than BFD's detection time: r1 hears the hub, too
    assert not [m for m in r1.daemon.messages() if m.startswith("bfd down")]
    assert healthy(r1.router, (IFNAME, EXTRA))

    # The health verifier (every 30 s) repairs what is taken away behind the daemon's back.
    extra_table = str(TABLES_BY_ARRIVAL[EXTRA])
    [extra_rule] = [r for r in before["rules"] if r.get("table") == extra_table]
    r1.router.exec(["ip", "rule", "del", "fwmark", extra_rule["fwmark"], "table", extra_table], check=True)
    wait_for("the rule put back", lambda: kernel(r1.router) == before, 35, interval=0.5)
    assert controller.entries("refused", r1.mac)

    # The controller takes r1 again: an update applies against the restored generation, a cold
    # start replaces the network whatever its generation; the file follows each.
    controller.ok("PUT", "/allowed", None)
    wait_for("r1 connected again",
             lambda: len(controller.entries("connect", r1.mac)) > connects and controller.devices(r1.mac), 12)
    lab.push(r1, "network:update", {"msg_id": "u-port", "config_id": "overlay", "from_gen": 2, "to_gen": 3,
                                    "ops": [{"op": "replace", "path": "/interfaces/%s/listen_port" % EXTRA,
                                             "value": 51822}]})
    assert controller.answer("network:updated", "u-port") == {"msg_id": "u-port", "success": True}
    assert saved(r1.router)["desired"]["gen"] == 3
    wait_for("new port", lambda: wg_dump(r1.router, EXTRA)["listen_port"] == 51822, 2)

    lab.push(r1, "network:cold-start", {"spec": "v1", "msg_id": "cs-again", "config_id": "overlay", "gen": 1,
                                        "desired": r1.network()})
    assert controller.answer("network:cold-start:ack", "cs-again") == {"msg_id": "cs-again", "success": True}
    on_file = saved(r1.router)
    assert on_file["desired"]["gen"] == 1 and list(on_file["desired"]["networks"]["interfaces"]) == [IFNAME]
    wait_for("wg1 torn down", lambda: not ip_json(r1.router, "link", "show", "dev", EXTRA), 3)
    wait_for("its plan gone from the file", lambda: list(saved(r1.router)["plans"]) == [IFNAME], 2)
    assert saved(r1.router)["plans"][IFNAME]["table_id"] == TABLES_BY_ARRIVAL[IFNAME]
    assert peer_routes(r1.router) == {"10.99.0.2/32": METRIC, hub.lan: METRIC}

    # A deliberate stop removes the overlay and the file.
    assert lab.stop() == {"r1": 0, "hub": 0}
    assert not file_exists(r1.router)
    assert leftovers(r1.router) == []
    logs = "\n".join(killed + r1.daemon.messages() + hub.daemon.messages())
    assert r1.private_key not in logs and extra_key not in logs
