"""network.interface, network.device and system, answered from the description
and the live state of a network namespace the test builds."""

import json
import subprocess

import pytest
from conftest import compact

DESCRIPTION = {
    "board": {
        "kernel": "5.15.150",
        "hostname": "edge-1",
        "system": "MediaTek MT7621 ver:1 eco:3",
        "model": "VR-1000",
        "board_name": "vantra,vr-1000",
        "release": {"distribution": "ORSO-OS", "version": "2.4.1", "target": "ramips/mt7621"},
    },
    "interfaces": [
        {"name": "wan", "proto": "static", "device": "wan0", "metric": 10},
        {"name": "lan", "proto": "static", "device": "br-lan"},
        {"name": "wanp", "proto": "pppoe", "device": "wan0", "l3_device": "pppoe-wan", "dynamic": True},
        {"name": "vpn", "proto": "wireguard", "device": "wg9"},
    ],
}

SETUP = [
    "link set lo up",
    "link add wan0 type veth peer name wanpeer",
    "link add pppoe-wan type veth peer name ppppeer",
    "link add br-lan type bridge",
    "link add lan1 type veth peer name lan1peer",
    "link set lan1 master br-lan",
    *("link set %s up" % l for l in ["wan0", "wanpeer", "pppoe-wan", "ppppeer", "br-lan", "lan1", "lan1peer"]),
    "addr add 192.0.2.10/24 dev wan0",
    "addr add 2001:db8:1::10/64 dev wan0 nodad",
    "route add default via 192.0.2.1 dev wan0 src 192.0.2.10",
    "route add 198.51.100.0/25 via 192.0.2.254 dev wan0 metric 5",
    "-6 route add default via 2001:db8:1::1 dev wan0",
    "addr add 198.51.100.130/30 dev pppoe-wan",
    "addr add 203.0.113.1/24 dev br-lan",
]

NOTHING = '"dns-server":[],"dns-search":[],"neighbors":[]'
INACTIVE = '"inactive":{"ipv4-address":[],"ipv6-address":[],"route":[],' + NOTHING + '},"data":{}'
WAN_STATUS = (
    '{"up":true,"pending":false,"available":true,"autostart":true,"dynamic":false,"uptime":0,'
    '"l3_device":"wan0","proto":"static","device":"wan0","metric":10,"dns_metric":0,"delegation":true,'
    '"ipv4-address":[{"address":"192.0.2.10","mask":24}],'
    '"ipv6-address":[{"address":"2001:db8:1::10","mask":64}],'
    '"ipv6-prefix":[],"ipv6-prefix-assignment":[],'
    '"route":[{"target":"0.0.0.0","mask":0,"nexthop":"192.0.2.1","source":"192.0.2.10/32"},'
    '{"target":"198.51.100.0","mask":25,"nexthop":"192.0.2.254","metric":5,"source":"0.0.0.0/0"},'
    '{"target":"::","mask":0,"nexthop":"2001:db8:1::1","metric":1024,"source":"::/0"}],'
    + NOTHING + "," + INACTIVE + "}"
)
VPN_STATUS = (
    '{"up":false,"pending":false,"available":false,"autostart":true,"dynamic":false,'
    '"proto":"wireguard","device":"wg9","data":{}}'
)


def ip(ns, args):
    subprocess.run(["ip", "-n", ns] + args.split(), check=True)


@pytest.fixture
def router(make_daemon, netns):
    for cmd in SETUP:
        ip(netns, cmd)
    d = make_daemon(description=DESCRIPTION, netns=netns)
    d.start()
    yield d, netns
    d.stop()  # before the namespace goes


def bridged_result(d, obj, method, params=None):
    answer = json.loads(d.bridge(obj, method, params))
    assert answer["error"] is None
    return answer["result"]


def without_uptime(status):
    assert isinstance(status.get("uptime", 0), int) and status.get("uptime", 0) >= 0
    if "uptime" in status:
        status["uptime"] = 0
    return status


def test_wan_status_through_the_bridge(router):
    d, ns = router
    assert compact(without_uptime(bridged_result(d, "network.interface.wan", "status"))) == WAN_STATUS


def test_status_follows_the_namespace(router):
    d, ns = router
    ip(ns, "addr add 192.0.2.11/24 dev wan0")
    ip(ns, "route del 198.51.100.0/25")
    status = bridged_result(d, "network.interface.wan", "status")
    assert status["ipv4-address"] == [{"address": "192.0.2.10", "mask": 24}, {"address": "192.0.2.11", "mask": 24}]
    assert [r["target"] for r in status["route"]] == ["0.0.0.0", "::"]
    ip(ns, "link set wan0 down")
    status = bridged_result(d, "network.interface.wan", "status")
    assert list(status) == ["up", "pending", "available", "autostart", "dynamic", "proto", "device", "data"]
    assert status["up"] is False


def test_other_interfaces(router):
    d, ns = router
    wanp = bridged_result(d, "network.interface.wanp", "status")
    assert (wanp["device"], wanp["l3_device"], wanp["dynamic"]) == ("wan0", "pppoe-wan", True)
    assert wanp["ipv4-address"] == [{"address": "198.51.100.130", "mask": 30}]
    assert wanp["route"] == []  # only the kernel's subnet route: not one of the interface's routes
    lan = bridged_result(d, "network.interface.lan", "status")
    assert (lan["up"], lan["ipv4-address"], lan["route"]) == (True, [{"address": "203.0.113.1", "mask": 24}], [])
    assert compact(bridged_result(d, "network.interface.vpn", "status")) == VPN_STATUS


def test_dump(router):
    d, ns = router
    status, data = d.client().call("network.interface", "dump")
    assert status == 0
    assert [i["interface"] for i in data["interface"]] == ["wan", "lan", "wanp", "vpn"]
    wan = data["interface"][0]
    assert list(wan)[0] == "interface"
    del wan["interface"]
    assert compact(without_uptime(wan)) == WAN_STATUS


def link_address(ns, dev):
    out = subprocess.run(["ip", "-n", ns, "-j", "link", "show", dev], check=True, capture_output=True).stdout
    return json.loads(out)[0]["address"]


COUNTERS = [
    "collisions", "rx_frame_errors", "tx_compressed", "multicast", "rx_length_errors", "tx_dropped", "rx_bytes",
    "rx_missed_errors", "tx_errors", "rx_compressed", "rx_over_errors", "tx_fifo_errors", "rx_crc_errors",
    "rx_packets", "tx_heartbeat_errors", "rx_dropped", "tx_aborted_errors", "tx_packets", "rx_errors", "tx_bytes",
    "tx_window_errors", "rx_fifo_errors", "tx_carrier_errors",
]  # fmt: skip


def test_device_status(router):
    d, ns = router
    c = d.client()
    status, wan0 = c.call("network.device", "status", {"name": "wan0"})
    assert status == 0
    stats = wan0.pop("statistics")
    assert wan0 == {
        "external": False, "present": True, "type": "Network device", "up": True, "carrier": True,
        "auth_status": False, "speed": "10000F", "mtu": 1500, "mtu6": 1500, "macaddr": link_address(ns, "wan0"),
        "txqueuelen": 1000, "devtype": "ethernet",
    }  # fmt: skip
    assert list(wan0) == ["external", "present", "type", "up", "carrier", "auth_status", "speed", "mtu", "mtu6",
                          "macaddr", "txqueuelen", "devtype"]  # fmt: skip
    assert list(stats) == COUNTERS and stats["tx_packets"] >= 0

    status, everything = c.call("network.device", "status")
    assert status == 0
    assert set(everything) == {"lo", "wan0", "wanpeer", "pppoe-wan", "ppppeer", "br-lan", "lan1", "lan1peer", "wg9"}
    bridge = everything["br-lan"]
    assert (bridge["type"], bridge["devtype"], bridge["bridge-members"]) == ("bridge", "bridge", ["lan1"])
    assert everything["lo"]["devtype"] == "loopback" and "speed" not in everything["lo"]
    assert everything["wg9"] == {"external": False, "present": False, "type": "Network device"}
    assert c.call("network.device", "status", {"name": "nosuch"}) == (4, None)
    assert c.call("network.device", "status", {"name": ".."}) == (4, None)


def test_system_board_and_info(router):
    d, ns = router
    c = d.client()
    status, board = c.call("system", "board")
    assert compact(board) == (
        '{"kernel":"5.15.150","hostname":"edge-1","system":"MediaTek MT7621 ver:1 eco:3","model":"VR-1000",'
        '"board_name":"vantra,vr-1000","rootfs_type":"squashfs","release":{"distribution":"ORSO-OS",'
        '"version":"2.4.1","revision":"r24106-10cc5fcd00","codename":"","target":"ramips/mt7621",'
        '"description":"OpenWrt 23.05.5 r24106-10cc5fcd00","builddate":"1727000000"}}'
    )
    status, info = c.call("system", "info")
    assert list(info) == ["localtime", "uptime", "load", "memory", "root", "tmp", "swap"]
    assert list(info["memory"]) == ["total", "free", "shared", "buffered", "available", "cached"]
    assert list(info["root"]) == ["total", "free", "used", "avail"] and list(info["swap"]) == ["total", "free"]
    with open("/proc/meminfo") as f:
        total_kb = int(f.readline().split()[1])
    assert info["memory"]["total"] == total_kb * 1024
    with open("/proc/uptime") as f:
        assert abs(info["uptime"] - float(f.read().split()[0])) < 5
    assert len(info["load"]) == 3 and all(isinstance(x, int) for x in info["load"])


def test_without_description(make_daemon):
    c = make_daemon().start().client()
    assert c.call("network.interface", "dump") == (0, {"interface": []})
    assert c.lookup("network.interface.wan") == 4
    status, board = c.call("system", "board")
    assert board["release"]["distribution"] == "OpenWrt"
    with open("/proc/sys/kernel/hostname") as f:
        assert board["hostname"] == f.read().strip()


@pytest.mark.parametrize(
    "description",
    [{"interfaces": [{"proto": "static"}]}, {"interfaces": [{"name": "a", "metric": "1"}]}, {"board": []}, []],
)
def test_bad_description_stops_the_daemon(make_daemon, description):
    d = make_daemon(description=description)
    with pytest.raises(AssertionError, match="exited with 2"):
        d.start()
