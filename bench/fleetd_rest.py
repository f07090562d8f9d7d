"""fleetd at rest: enrolled with the dev controller and connected to its broker in a simulated
ORSO-RX5, with whatever periodic tasks it starts on connecting, measured once it has settled:
resident memory and threads (median of 3 samples a second apart), CPU time over a minute and its
stripped size, each against a reference started in the same router (bench_agent_minimal: the
agent's libraries linked and initialised as its start-up does, and nothing else). Prints one JSON
line per figure.

    fleetd_rest.py BUILD_DIR OUT_DIR"""

import os
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "sim", "router"))
from routersim import models  # noqa: E402
from routersim.agent import Agent, configure  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.lab import Lab  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from measure import MB, Reference, figure, median_memory, memory, stripped_size  # noqa: E402

MODEL = "ORSO-RX5"
TENANT = "tenant-bench"
CONNECTED = "Connected to broker successfully."
SETTLE = 10  # seconds after the first configuration request reached the broker
WINDOW = 60  # seconds of CPU time, sampled once a second
TICKS = os.sysconf("SC_CLK_TCK")
RSS_ANON_GOAL = 1.5 * MB
THREADS_GOAL = 5


def cpu_seconds(pid):
    """utime + stime of the process: all its threads, also those that have ended."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def label_mac(doc):
    return next(text for path, text in doc["files"].items() if path.endswith("label_mac")).strip()


def main(build_dir, out_dir):
    build_dir = os.path.abspath(build_dir)
    fleetd = os.path.join(build_dir, "bin", "fleetd")
    minimal = os.path.join(build_dir, "bin", "bench_agent_minimal")
    doc = models.description(MODEL)
    mac = label_mac(doc)
    lab = Lab()
    try:
        router, cloud = lab.router(description=doc), lab.cloud()
        lab.attach(router, cloud)
        controller = DevController(cloud, "4", out_dir, api=True, mqtt=True, tenant=TENANT)
        agent = reference = None
        try:
            configure(router, controller)
            reference = Reference(router, [minimal, MODEL])  # it reads the configuration too
            agent = Agent(router, fleetd, out_dir, "fleetd-bench")
            agent.wait_message(CONNECTED, 60)
            wait_for("configuration request",
                     lambda: controller.mqtt_messages("+/+/%s/config_request" % mac), 15)
            time.sleep(SETTLE)
            pid, ref_pid = agent.proc._inner(), reference.pid()
            ours, ref = median_memory(pid), median_memory(ref_pid)

            before = len(controller.mqtt_messages(mac=mac))
            start, cpu, ref_cpu = time.monotonic(), cpu_seconds(pid), cpu_seconds(ref_pid)
            samples = []
            while time.monotonic() - start < WINDOW:
                time.sleep(1)
                samples.append(memory(pid))
            cpu, ref_cpu = cpu_seconds(pid) - cpu, cpu_seconds(ref_pid) - ref_cpu
            per_minute = 60 / (time.monotonic() - start)
            published = sorted({m["topic"] for m in controller.mqtt_messages(mac=mac)[before:]})
            assert agent.proc.poll() is None, "fleetd ended during the window"
        finally:
            if reference:
                reference.stop()
            if agent:
                agent.stop()
            controller.close()
    finally:
        lab.close()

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
    figure("fleetd CPU at rest", cpu * per_minute, ref_cpu * per_minute, "s/min", "", None,
           "utime+stime over %d s at rest (clock ticks of 1/%d s): %.3f%% of one core; published "
           "meanwhile: %s" % (WINDOW, TICKS, cpu * per_minute / 60 * 100,
                              ", ".join(published) if published else "nothing"))
    size, ref_size = stripped_size(fleetd, out_dir), stripped_size(minimal, out_dir)
    figure("fleetd stripped size, x86-64", size / MB, ref_size / MB, "MB", "", None,
           "reference: bench_agent_minimal stripped; the libraries are shared objects on both sides")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
