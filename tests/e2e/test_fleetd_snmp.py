"""fleetd's SNMP monitoring against Debian's snmpd: a router with the agent (on a fast clock, so the
60 s polling period passes in a few seconds) is wired to a LAN node where snmpd answers on one
address, a second address answers ping but no SNMP, and a third has nothing behind it. The
controller sends "snmpmonitor" commands; the broker carries what the agent publishes."""

import datetime
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.agent import FleetSite  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)
from routersim.snmp import SnmpLan  # noqa: E402

TENANT = "tenant-snmp"
MAC = "02:52:58:35:5e:01"
SCALE = 20
PERIOD = 60 / SCALE  # real seconds between two polls of a device
ROUTER_LAN = "192.0.2.1"
AGENT_IP = "192.0.2.2"    # snmpd
SILENT_IP = "192.0.2.3"   # answers ping, not SNMP
ABSENT_IP = "192.0.2.99"  # nothing behind it
COMMUNITY = "e2e-read"
WRITE_COMMUNITY = "e2e-write"

UPTIME = ".1.3.6.1.2.1.1.3.0"
NAME = "1.3.6.1.2.1.1.5.0"
LOCATION = ".1.3.6.1.2.1.1.6.0"
SERVICES = ".1.3.6.1.2.1.1.7.0"
TICKS = ".1.3.6.1.4.1.99999.1.0"  # TimeTicks 12345 by the agent's configuration
# Writable because the configuration leaves them out (snmpd makes configured ones read-only).
CONTACT = ".1.3.6.1.2.1.1.4.0"
AUTH_TRAPS = ".1.3.6.1.2.1.11.30.0"  # snmpEnableAuthenTraps: 1 enabled, 2 disabled

SNMPD_CONF = """agentAddress udp:%s:161
rocommunity %s 192.0.2.0/24
rwcommunity %s 192.0.2.0/24
sysName lab-switch
sysLocation rack-7
sysServices 72
override %s timeticks 12345
""" % (AGENT_IP, COMMUNITY, WRITE_COMMUNITY, TICKS)


class Lan:
    """The router with its agent, and the LAN node running snmpd."""

    def __init__(self, site, lab, out_dir):
        self.site = site
        self.router = site.router("ORSO-RX5", MAC)
        self.snmp = SnmpLan(lab, self.router, out_dir, ROUTER_LAN, AGENT_IP, SNMPD_CONF, [SILENT_IP])
        self.agent = site.agent(self.router, scale=SCALE)
        self.agent.wait_message("Connected to broker successfully.", 20)
        # The command topics are subscribed once the session is up.
        wait_for("command topics subscribed", lambda: {"snmpmonitor", "snmpactions"} <= {
            m.rsplit("/", 1)[-1] for m in self.agent.messages() if m.startswith("Subscribed to ")}, 10)

    def monitor(self, *devices):
        self.site.controller.publish(MAC, self.site.topic("control", MAC, "snmpmonitor"),
                                     {"SNMPDevices": list(devices)})

    def set(self, action):
        self.site.controller.publish(MAC, self.site.topic("cmd", MAC, "snmpactions"), {"action": action})

    def get(self, oid):
        """The device's value as snmpget shows it (inside the LAN node, with the read community)."""
        res = self.snmp.node.exec(["snmpget", "-v2c", "-c", COMMUNITY, "-M", "", "-m", "", "-Oqv", AGENT_IP, oid],
                                  check=True)
        return res.stdout.strip()

    def statuses(self, device_id):
        """(time received, status object) of every status the agent published for the device."""
        out = []
        for entry in self.site.controller.mqtt_messages("data/+/+/snmpmonitor", MAC):
            (status,) = entry["payload"]["devices"]
            if status["deviceid"] == device_id:
                when = datetime.datetime.fromisoformat(entry["time"].replace("Z", "+00:00")).timestamp()
                out.append((when, status))
        return out

    def close(self):
        self.agent.stop()
        self.snmp.stop()


@pytest.fixture
def lan(sim_lab, tmp_path):
    site = FleetSite(sim_lab, str(tmp_path), TENANT)
    try:
        lan = Lan(site, sim_lab, str(tmp_path))
        try:
            yield lan
        finally:
            lan.close()
    finally:
        site.close()


def device(device_id, ip, oids, version="2c"):
    return {"deviceid": device_id, "ip": ip, "snmpversion": version, "read_community": COMMUNITY,
            "OIDs": [{"key": key, "oid": oid} for key, oid in oids]}


def test_reads_values_and_reports_what_it_cannot_reach(lan):
    lan.monitor(
        device("switch", AGENT_IP, [("uptime", UPTIME), ("name", NAME), ("bad", "1.3.six.1"),
                                    ("services", SERVICES), ("ticks", TICKS)]),
        device("switch-v1", AGENT_IP, [("location", LOCATION)], version="1"),
        device("gone", ABSENT_IP, [("name", NAME)]),
        device("v2", AGENT_IP, [("name", NAME)], version="2"),
        device("quiet", SILENT_IP, []))
    for device_id in ("switch", "switch-v1", "gone", "quiet"):
        wait_for("a status of " + device_id, lambda: lan.statuses(device_id), 15)
    lan.agent.wait_message("Unsupported SNMP version for device v2", 10)

    (_, switch) = lan.statuses("switch")[0]
    assert list(switch) == ["deviceid", "status", "values"]
    assert switch["status"] == "up"
    values = switch["values"]
    assert [v["key"] for v in values] == ["uptime", "name", "services", "ticks"]
    uptime = values[0]["value"]
    assert isinstance(uptime, int) and 0 <= uptime <= time.monotonic() - lan.snmp.started + 1, uptime
    # Strings keep the quotes the printer shows; other types lose only their type prefix.
    assert values[1:] == [{"key": "name", "value": '"lab-switch"'}, {"key": "services", "value": "72"},
                          {"key": "ticks", "value": 123}]
    assert "Failed to parse OID 1.3.six.1 for device switch" in lan.agent.messages()

    assert lan.statuses("switch-v1")[0][1] == {"deviceid": "switch-v1", "status": "up",
                                               "values": [{"key": "location", "value": '"rack-7"'}]}
    assert lan.statuses("gone")[0][1] == {"deviceid": "gone", "status": "down"}
    assert "Device gone is not reachable (ping failed)" in lan.agent.messages()
    # Reachable and no OIDs asked: an empty list of values.
    assert lan.statuses("quiet")[0][1] == {"deviceid": "quiet", "status": "up", "values": []}

    # The unsupported version is polled every period and never published.
    lan.agent.wait_message("Unsupported SNMP version for device v2", 2 * PERIOD + 5, times=2)
    assert lan.statuses("v2") == []


def test_a_device_sent_again_is_polled_once_per_period_and_others_stay(lan):
    lan.monitor(device("printer", AGENT_IP, [("name", NAME)]))
    wait_for("first status", lambda: lan.statuses("printer"), 15)
    lan.monitor(device("printer", AGENT_IP, [("name", NAME)]))
    lan.agent.wait_message("Stopped task for device ID: printer", 10)
    # A list that does not name the printer leaves it monitored.
    lan.monitor(device("camera", AGENT_IP, [("location", LOCATION)]))
    lan.agent.wait_message("Added SNMP device with ID: camera", 10)
    replaced = time.time()

    wait_for("four more statuses", lambda: len([t for t, _ in lan.statuses("printer") if t > replaced]) >= 4,
             6 * PERIOD)
    times = [t for t, _ in lan.statuses("printer") if t > replaced]
    # Two tasks for one device would poll it twice per period out of step, so that one of every
    # two gaps would be half a period or less.
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) > 0.5 * PERIOD, gaps
    assert lan.statuses("camera")


def test_replacing_a_device_stops_its_running_poll_between_two_oids(lan):
    # Every GET to the silent address waits out the library's time-out and retries (about 6 s).
    old = [("old-a", NAME), ("old-b", LOCATION), ("old-c", SERVICES)]
    lan.monitor(device("camera", SILENT_IP, old))
    lan.agent.wait_message("Device camera is reachable (ping succeeded)", 15)
    lan.monitor(device("camera", AGENT_IP, [("new-name", NAME)]))
    lan.agent.wait_message("Stopped task for device ID: camera", 10)
    wait_for("a status of the new record", lambda: lan.statuses("camera"), 10)
    stopped = "SNMP monitor run for device camera stopped: its task was cancelled"
    old_b = "Error in SNMP response for OID old-b on device camera"
    wait_for("the old run to end", lambda: {stopped, old_b} & set(lan.agent.messages()), 15)
    time.sleep(PERIOD)

    messages = lan.agent.messages()
    # The run in flight finished its GET and went no further with the old record.
    assert "Error in SNMP response for OID old-a on device camera" in messages
    assert old_b not in messages
    assert "Error in SNMP response for OID old-c on device camera" not in messages
    assert stopped in messages
    for _, status in lan.statuses("camera"):
        assert status == {"deviceid": "camera", "status": "up",
                          "values": [{"key": "new-name", "value": '"lab-switch"'}]}


def set_action(device_id, oid, type_, value, version="2c", community=WRITE_COMMUNITY, ip=AGENT_IP):
    return {"deviceid": device_id, "ip": ip, "snmpversion": version, "write_community": community,
            "oid": oid, "type": type_, "value": value}


def test_sets_write_the_device_and_its_refusals_are_logged(lan):
    assert lan.get(AUTH_TRAPS) == "2"
    # Only the first character of "type" counts: "string" is "s", "integer" is "i".
    cases = [
        (set_action("switch", CONTACT, "string", "noc@lab"), "SNMP SET successful for device switch"),
        (set_action("switch-v1", AUTH_TRAPS, "integer", "1", version="1"),
         "SNMP SET successful for device switch-v1"),
        (set_action("switch", UPTIME, "t", "5"),
         "Error in SNMP SET response: notWritable (That object does not support modification)"),
        # The read community may read but not write.
        (set_action("switch", CONTACT, "s", "intruder", community=COMMUNITY),
         "Error in SNMP SET response: noAccess"),
        # An integer where a string is expected: the device gets the type the letter names.
        (set_action("switch", CONTACT, "integer", "7"),
         "Error in SNMP SET response: wrongType (The set datatype does not match the data type the agent expects)"),
    ]
    for action, line in cases:
        lan.set(action)
        lan.agent.wait_message(line, 10)
    assert lan.get(CONTACT) == '"noc@lab"'
    assert lan.get(AUTH_TRAPS) == "1"
    assert lan.get(UPTIME) != "5"


def test_a_set_is_refused_or_fails_without_writing(lan):
    lan.set(set_action("v2", CONTACT, "s", "sent-as-v2", version="2"))
    lan.agent.wait_message("Unsupported SNMP version for device v2", 10)
    # A valid request with the write community would have changed the contact.
    assert "sent-as-v2" not in lan.get(CONTACT)

    lan.set(set_action("bad-oid", "1.3.six.1", "s", "x"))
    lan.set(set_action("quiet", CONTACT, "s", "x", ip=SILENT_IP))
    # net-snmp's own reports go to standard error, beside the log; the silent address takes the
    # library's time-out and retries.
    wait_for("net-snmp's prints", lambda: {"snmp_parse_oid", "snmp_synch_response"} <= {
        message.split(":", 1)[0] for level, message in lan.agent.log() if level is None}, 20)
    printed = [message for level, message in lan.agent.log() if level is None]
    assert "snmp_synch_response: Timeout" in printed, printed
    messages = lan.agent.messages()
    # A failed exchange is no success.
    assert not [m for m in messages if m.startswith("SNMP SET successful") or m.startswith("Error in SNMP SET")]
