"""fleetd enrolled with the dev controller and connected to its broker in a simulated router, each
figure against a reference started in the same router (bench_agent_minimal: the agent's libraries
linked and initialised as its start-up does, and nothing else). Two runs, one JSON line per figure:

- at rest: an ORSO-RX5 with whatever periodic tasks it starts on connecting, measured once it has
  settled: resident memory and threads (median of 3 samples a second apart), CPU time over a
  minute, and its stripped size;
- busy: an ORSO-LX2 (overlay-compatible, two SIM slots: every publisher runs) whose files give each
  collector something to read, monitoring 5 SNMP devices of a LAN running snmpd: RssAnon and CPU
  over a minute (the reference also initialises net-snmp as the agent does).

    fleetd_rest.py BUILD_DIR OUT_DIR"""

import os
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "sim", "router"))
from routersim import models, services  # noqa: E402
from routersim.agent import Agent, configure  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.lab import Lab  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.snmp import SnmpLan  # noqa: E402
from measure import MB, TICKS, Reference, cpu_seconds, figure, median_memory, memory, stripped_size  # noqa: E402

TENANT = "tenant-bench"
CONNECTED = "Connected to broker successfully."
SETTLE = 10  # seconds after the first configuration request reached the broker
WINDOW = 60  # seconds of CPU time, sampled once a second
RSS_ANON_GOAL = 1.5 * MB
THREADS_GOAL = 5
BUSY_RSS_ANON_GOAL = 2 * MB
BUSY_CPU_GOAL = 0.6  # s/min: 1 % of one core


def label_mac(doc):
    return next(text for path, text in doc["files"].items() if path.endswith("label_mac")).strip()


# What the busy router holds: DHCP leases, the overlay data file, its network and firewall
# configurations (read by the UCI snapshot).
BUSY_FILES = {
    "/tmp/dhcp.leases": "".join("1765990000 02:00:5e:10:00:%02x 192.168.1.%d host%d *\n" % (i, 10 + i, i)
                                for i in range(20)),
    "/overlay/vantra-data.json": '{"_state": {"gen": 4}, "peers": [%s]}' % ", ".join(
        '{"name": "peer%d", "endpoint": "198.51.100.%d:51820", "up": true}' % (i, i) for i in range(8)),
    "/etc/config/network": "".join("\nconfig interface 'lan%d'\n\toption device 'lan%d'\n\toption proto 'static'\n"
                                   "\toption ipaddr '192.168.%d.1'\n\toption netmask '255.255.255.0'\n" % (i, i, i)
                                   for i in range(6)),
    "/etc/config/firewall": "\nconfig defaults\n\toption input 'ACCEPT'\n\nconfig zone 'vpn'\n\toption name 'vpn'\n"
                            "\tlist network 'wg0'\n",
}
SNMP_ROUTER, SNMP_AGENT = "192.0.2.1", "192.0.2.2"
SNMP_COMMUNITY = "bench-read"
SNMPD_CONF = "agentAddress udp:%s:161\nrocommunity %s 192.0.2.0/24\nsysName bench-switch\nsysLocation rack-1\n" % (
    SNMP_AGENT, SNMP_COMMUNITY)
# Five devices of three OIDs each (uptime, name, location), all answered by the one snmpd.
SNMP_DEVICES = [{"deviceid": "device-%d" % i, "ip": SNMP_AGENT, "snmpversion": "2c", "read_community": SNMP_COMMUNITY,
                 "OIDs": [{"key": "uptime", "oid": ".1.3.6.1.2.1.1.3.0"}, {"key": "name", "oid": ".1.3.6.1.2.1.1.5.0"},
                          {"key": "location", "oid": ".1.3.6.1.2.1.1.6.0"}]} for i in range(5)]


def run(build_dir, out_dir, model, busy):
    """Starts the agent and its reference in a router of the model and measures both."""
    fleetd = os.path.join(build_dir, "bin", "fleetd")
    minimal = os.path.join(build_dir, "bin", "bench_agent_minimal")
    doc = models.description(model)
    mac = label_mac(doc)
    if busy:
        doc["files"].update(BUSY_FILES)
    lab = Lab()
    try:
        router, cloud = lab.router(description=doc), lab.cloud()
        lab.attach(router, cloud)
        controller = DevController(cloud, "4", out_dir, api=True, mqtt=True, tenant=TENANT)
        agent = reference = lan = None
        try:
            configure(router, controller)
            reference = Reference(router, [minimal, model] + (["--snmp"] if busy else []))
            name = "fleetd-bench-" + ("busy" if busy else "rest")
            services.set_program(router, "/usr/sbin/fleetd", fleetd)
            agent = Agent(router, out_dir, name)
            agent.wait_message(CONNECTED, 60)
            wait_for("configuration request",
                     lambda: controller.mqtt_messages("+/+/%s/config_request" % mac), 15)
            if busy:
                lan = SnmpLan(lab, router, out_dir, SNMP_ROUTER, SNMP_AGENT, SNMPD_CONF)
                controller.publish(mac, "control/%s/%s/snmpmonitor" % (TENANT, mac), {"SNMPDevices": SNMP_DEVICES})
                wait_for("5 SNMP statuses", lambda: len(controller.mqtt_messages("+/+/%s/snmpmonitor" % mac)) >= 5, 30)
            time.sleep(SETTLE)
            pid, ref_pid = agent.host_pid(), reference.pid()
            ours, ref = median_memory(pid), median_memory(ref_pid)

            before = len(controller.mqtt_messages(mac=mac))
            start, cpu, ref_cpu = time.monotonic(), cpu_seconds(pid), cpu_seconds(ref_pid)
            samples = []
            while time.monotonic() - start < WINDOW:
                time.sleep(1)
                samples.append(memory(pid))
            cpu, ref_cpu = cpu_seconds(pid) - cpu, cpu_seconds(ref_pid) - ref_cpu
            per_minute = 60 / (time.monotonic() - start)
            published = controller.mqtt_messages(mac=mac)[before:]
            assert agent.running(), "fleetd ended during the window"
        finally:
            for running in (lan, reference, agent):
                if running:
                    running.stop()
            controller.close()
    finally:
        lab.close()
    return {"ours": ours, "ref": ref, "samples": samples, "cpu": cpu * per_minute, "ref_cpu": ref_cpu * per_minute,
            "published": published, "fleetd": fleetd, "minimal": minimal}


def topics_of(published):
    names = sorted({m["topic"].split("/")[-1] for m in published})
    return "%d messages on %s" % (len(published), ", ".join(names)) if names else "nothing"


def report_rest(r, out_dir):
    ours, ref, samples = r["ours"], r["ref"], r["samples"]
    settled = "%d s after its first configuration request reached the broker" % SETTLE
    figure("fleetd RSS at rest (VmRSS)", ours["VmRSS"] / MB, ref["VmRSS"] / MB, "MB", "", None,
           "enrolled, connected, %s, median of 3 samples; RssFile %.2f / %.2f MB; reference: "
           "bench_agent_minimal in the same router (curl_global_init, which sets up OpenSSL with "
           "its configuration file, the agent's log set-up, its configuration file read with "
           "libconfig, its board query on the bus through libucilink, its model's look-up in "
           "libmodel, mosquitto_lib_init and one random UUID, then it waits)" % (
               settled, ours["RssFile"] / MB, ref["RssFile"] / MB))
    figure("fleetd RssAnon at rest", ours["RssAnon"] / MB, ref["RssAnon"] / MB, "MB",
           "<= %g MB" % (RSS_ANON_GOAL / MB), ours["RssAnon"] <= RSS_ANON_GOAL,
           "the agent's own memory and the libraries' relocated data; at most %.2f MB over the "
           "%d s window that follows" % (max(s["RssAnon"] for s in samples) / MB, WINDOW))
    figure("fleetd threads at rest", ours["Threads"], ref["Threads"], "threads",
           "<= %d" % THREADS_GOAL, ours["Threads"] <= THREADS_GOAL,
           "median of 3 samples; at most %d in %d samples a second apart over the window, short-lived "
           "task workers included when caught" % (max(s["Threads"] for s in samples), len(samples)))
    figure("fleetd CPU at rest", r["cpu"], r["ref_cpu"], "s/min", "", None,
           "utime+stime over %d s at rest (clock ticks of 1/%d s): %.3f%% of one core; published "
           "meanwhile: %s" % (WINDOW, TICKS, r["cpu"] / 60 * 100, topics_of(r["published"])))
    size, ref_size = stripped_size(r["fleetd"], out_dir), stripped_size(r["minimal"], out_dir)
    figure("fleetd stripped size, x86-64", size / MB, ref_size / MB, "MB", "", None,
           "reference: bench_agent_minimal stripped; the libraries are shared objects on both sides")


def report_busy(r):
    ours, ref, samples = r["ours"], r["ref"], r["samples"]
    figure("fleetd RssAnon, every publisher and 5 SNMP devices", ours["RssAnon"] / MB, ref["RssAnon"] / MB, "MB",
           "<= %g MB" % (BUSY_RSS_ANON_GOAL / MB), ours["RssAnon"] <= BUSY_RSS_ANON_GOAL,
           "ORSO-LX2 (overlay-compatible, 2 SIM slots), 5 devices of 3 OIDs polled from a real snmpd; median of 3 "
           "samples %d s after the first statuses, at most %.2f MB over the %d s window that follows; the reference "
           "also initialises net-snmp as the agent does" % (SETTLE, max(s["RssAnon"] for s in samples) / MB, WINDOW))
    figure("fleetd CPU, every publisher and 5 SNMP devices", r["cpu"], r["ref_cpu"], "s/min",
           "< %g s/min (1%% of one core)" % BUSY_CPU_GOAL, r["cpu"] < BUSY_CPU_GOAL,
           "utime+stime over %d s: %.3f%% of one core; published meanwhile: %s" % (
               WINDOW, r["cpu"] / 60 * 100, topics_of(r["published"])))


def main(build_dir, out_dir):
    build_dir = os.path.abspath(build_dir)
    report_rest(run(build_dir, out_dir, "ORSO-RX5", busy=False), out_dir)
    report_busy(run(build_dir, out_dir, "ORSO-LX2", busy=True))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
