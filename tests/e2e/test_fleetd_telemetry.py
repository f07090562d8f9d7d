"""fleetd's telemetry from simulated routers through the dev controller's broker: every periodic
topic of the model, on its schedule, with the content the router's own sources hold; the model
decides which publishers exist."""

import datetime
import os
import statistics
import subprocess
import sys
import time


sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-telemetry"
# The agent's clock runs this many times faster: a 60 s period takes 3 s.
SCALE = 20
COMMON = {"deviceinfo", "resources", "leds", "arp_table", "route_table", "nlbwmon", "active_dhcp_leases",
          "heartbeat"}
OVERLAY = {"conf", "interfaces", "vantra_data"}

LEASES = ("1765990000 02:00:5e:10:00:11 192.168.1.10 laptop 01:02:00:5e:10:00:11\n"
          "0 02:00:5e:10:00:12 192.168.1.11 * *\n")
OVERLAY_DATA = '{"_state": {"gen": 4}, "peers": [{"name": "hub", "up": true}], "site": "lab"}'
NETWORK_CONFIG = """
config interface 'loopback'
\toption device 'lo'
\toption proto 'static'
\toption ipaddr '127.0.0.1'
\toption netmask '255.0.0.0'

config interface 'wan'
\toption device 'wan'
\toption proto 'static'
"""
FIREWALL_CONFIG = """
config defaults
\toption input 'ACCEPT'

config zone 'vpn'
\toption name 'vpn'
\tlist network 'wg0'
"""


site = fleet_site_fixture(TENANT)


def with_router_files(doc):
    doc["files"].update({"/tmp/dhcp.leases": LEASES, "/overlay/vantra-data.json": OVERLAY_DATA,
                         "/etc/config/network": NETWORK_CONFIG, "/etc/config/firewall": FIREWALL_CONFIG})


def latest(site, mac, names):
    """The device's latest payload per name, once every name has one."""
    wait_for("telemetry %s" % sorted(names), lambda: names <= set(site.controller.telemetry(mac)), 20)
    return {name: entry["payload"] for name, entry in site.controller.telemetry(mac).items()}


def test_vantra_compatible_model_with_sims_publishes_all_its_telemetry(site):
    mac = "02:4c:58:32:0e:51"
    router = site.router("ORSO-LX2", mac, adjust=with_router_files)
    router_ip, cloud_ip = site.wan[router.name]
    agent = site.agent(router, scale=SCALE)
    got = latest(site, mac, COMMON | OVERLAY | {"sim_info"})
    assert set(got) == COMMON | OVERLAY | {"sim_info"}

    info = got["deviceinfo"]
    assert list(info) == ["model", "version", "mac", "serial_no", "uptime", "agent_version", "loc"]
    assert info["model"] == "ORSO-LX2" and info["version"] == "2.1.0"
    assert info["mac"] == info["serial_no"] == mac
    assert info["uptime"].isdigit()
    assert "fleetd " + info["agent_version"] == subprocess.run(
        [site.fleetd, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    assert info["loc"] == {"lat": 48.8566, "long": 2.3522}  # the dev controller's stand-in

    beat = got["heartbeat"]
    assert list(beat) == ["mac_address", "tenant_id", "timestamp"]
    assert beat["mac_address"] == mac and beat["tenant_id"] == TENANT
    assert abs(beat["timestamp"] - time.time()) < 30

    cpus = got["resources"]["cpu_utilization"]
    assert [c["name"] for c in cpus] == ["cpu"] + ["cpu%d" % i for i in range(len(cpus) - 1)]
    assert list(cpus[0])[1:] == ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest",
                                 "guest_nice"]
    assert list(got["resources"]["memory_utilization"]) == ["MemTotal", "MemFree", "MemAvailable", "Buffers",
                                                            "Cached"]

    # Slot 1 answers every query; slot 2 only its state (the service closes the others unanswered).
    sims = router.description["sims"]
    assert got["sim_info"] == {"sim_info": {
        "SIM1": {query: answer.rstrip("\n") for query, answer in sims[0].items()},
        "SIM2": {"state": "NOT_INSERTED"}}}
    assert [query for query in got["sim_info"]["sim_info"]["SIM1"]] == [
        "state", "imei", "imsi", "provider", "band", "rsrq", "sinr", "rsrp", "rssi", "roaming", "iccid"]

    # LEDs by brightness; ports by device speed: "wan" is a veth (10000 Mbit/s), "lan" is not wired.
    assert got["leds"] == {"leds": {"leds": {"green:power": "on", "green:lte": "on", "red:sim": "off"},
                                    "ports": {"wan": "10000mbps", "lan": "off"}}}

    wan = got["interfaces"]["interfaces"]["wan"]
    assert wan["proto"] == "static" and wan["up"] == "true"
    assert wan["ipv4-address"] == router_ip + "/30" and wan["ipv4-gateway"] == cloud_ip
    assert set(got["interfaces"]["interfaces"]) == {"wan", "lan", "wwan"}
    assert got["interfaces"]["devices"]["wan"]["macaddr"] == router.exec(
        ["cat", "/sys/class/net/wan/address"], check=True).stdout.strip()

    routes = got["route_table"]["route_table"]
    assert {"target": "0.0.0.0/0", "interface": "wan", "gateway": cloud_ip, "metric": 0} in routes
    assert not [r for r in routes if r.get("target", "").startswith(("127.", router_ip + "/32"))]

    # The agent talked to the cloud, so the kernel knows its address.
    wait_for("cloud in the ARP table",
             lambda: cloud_ip in [e["dst"] for e in latest(site, mac, {"arp_table"})["arp_table"]["arp_table"]],
             10)

    assert got["nlbwmon"]["nlbwmon"]["columns"][:3] == ["family", "proto", "port"]
    assert got["active_dhcp_leases"] == {"active_dhcp_leases": [
        {"expiry": "1765990000", "mac_address": "02:00:5e:10:00:11", "ip_address": "192.168.1.10",
         "hostname": "laptop", "DUID": "01:02:00:5e:10:00:11"},
        {"expiry": "infinite", "mac_address": "02:00:5e:10:00:12", "ip_address": "192.168.1.11",
         "hostname": "", "DUID": "*"}]}

    # The overlay data goes out on the topic that names the device first, without "_state".
    overlay_topic = "data/%s/%s/vantra_data" % (mac, TENANT)
    assert site.controller.telemetry(mac)["vantra_data"]["topic"] == overlay_topic
    assert got["vantra_data"] == {"peers": [{"name": "hub", "up": True}], "site": "lab"}
    assert list(got["conf"]) == ["network", "firewall"]
    assert got["conf"]["network"]["wan"]["device"] == "wan"
    assert got["conf"]["firewall"]["vpn"]["network"] == ["wg0"]
    assert agent.stop() == 0


def arrivals(site, mac, name):
    """When the broker delivered each message of the device on that topic name, in seconds."""
    return [datetime.datetime.fromisoformat(e["time"].replace("Z", "+00:00")).timestamp()
            for e in site.controller.entries("mqtt", mac) if e["topic"].endswith("/" + name)]


def test_model_without_overlay_or_sim_publishes_the_common_topics_on_schedule(site):
    mac = "02:42:58:31:0e:52"
    router = site.router("ORSO-BX1", mac, adjust=with_router_files)
    agent = site.agent(router, scale=SCALE)
    latest(site, mac, COMMON)
    # Three periods of the 60 s publishers: the 10 s heartbeat comes six times as often.
    time.sleep(3 * 60 / SCALE)
    published = {e["topic"].split("/")[3] for e in site.controller.entries("mqtt", mac)
                 if e["topic"].startswith("data/")}
    assert published == COMMON
    assert agent.stop() == 0

    def gaps(name):
        times = arrivals(site, mac, name)
        return [b - a for a, b in zip(times, times[1:])]

    beat, info = statistics.median(gaps("heartbeat")), statistics.median(gaps("deviceinfo"))
    assert 10 / SCALE * 0.7 < beat < 10 / SCALE * 1.5, beat
    assert 60 / SCALE * 0.8 < info < 60 / SCALE * 1.2, info
    for name in COMMON - {"heartbeat"}:
        assert len(arrivals(site, mac, name)) >= 3, name
