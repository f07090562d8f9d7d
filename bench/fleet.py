"""A fleet of N real agents (bin/fleetd, the production clock) against one broker and one dev
controller on this machine, for N in SIZES, each figure against a reference measured in the same
run and the same cloud. One JSON line per figure.

The light router. Every agent is a real fleetd process of its own in one simulated router (an
ORSO-RX5: its network namespace wired to the cloud, its kernel view, its firewall, its read-only
files, its CA bundle and /etc/controller.cfg, which are the same for every router of a fleet).
Each agent gets its own mount namespace inside that router with what a router keeps per device:
its own /etc/mqtt (key, enrolled certificates, broker address), its own /etc/config, its own
tmpfs /tmp (label MAC, UCI save directory, stand-in records) and /run/ubus, and its own bus daemon
(sim/ubusd) there, on which it registers its local publish object. So each agent enrolls with its
own key and MAC, holds its own TLS session, runs every periodic task of its model with its own
bus calls and stand-in programs, exactly as in a full simulated router. What they share (the
network namespace, the kernel, the page cache of the program and libraries, the loopback-like
veth to the cloud) is what sits outside the agent's process: per-agent RssAnon and CPU are read
from each fleetd process alone, and sharing the program's pages (RssFile) is what a router would
not do, which is why RssAnon is the per-agent memory figure. Sharing one veth and one kernel makes
the network path cheaper than N routers behind N links would be, on the broker's side too: the
broker figures are the broker's own cost of N sessions, not of a real access network.

References, in the same cloud and router, per N:
- enrollment: N enrollments posted at once by a plain client (Python's HTTPS client, one thread
  per request, keys and requests made beforehand): the controller's own rate, which fleetd's
  rate is read against;
- sessions and publishing: N `mosquitto_pub -l` TLS clients, each with its own enrolled
  certificate (the session cost of a minimal client), publishing as many messages per second of
  the agents' mean size as the agents did: their per-client RssAnon and CPU, the broker's CPU and
  memory with them, and the time until all N had a message through.
Publishes are counted by one wildcard subscriber (mosquitto_sub, "+/TENANT/#") in the cloud.

Saturation: after the largest N, flood publishers (mosquitto_pub --repeat) offer rising rates of
the agents' mean message size until the broker uses a core or fewer messages reach the
subscriber than were offered.

The production clock (bin/fleetd, not tests/fleetd_fastclock): at 13 messages a minute per agent
a minute's window already counts hundreds to thousands of publishes, the per-agent CPU stays the
figure a router sees, and the watchdog and keep-alive keep their real relation to a loaded
machine; the broker's limit is probed with the flood publishers instead.

    fleet.py BUILD_DIR OUT_DIR [--sizes 50,200,500] [--broker mosquitto|rabbitmq]

With --broker rabbitmq the broker is a two-node RabbitMQ cluster (routersim.rabbitmq): every
client uses the first node, the controller's watcher the second."""

import argparse
import base64
import datetime
import json
import os
import shutil
import subprocess
import sys
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "sim", "router"))
from routersim import description as router_description, models  # noqa: E402
from routersim.agent import configure  # noqa: E402
from routersim.devcontroller import DevController, MQTT_PORT  # noqa: E402
from routersim.lab import CLOUD_ADDRESS, Lab  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.state import RUNTIME_DIR, SIM_DIR  # noqa: E402
from measure import MB, cpu_seconds, figure, memory  # noqa: E402

TENANT = "tenant-fleet"
MODEL = "ORSO-RX5"
SIZES = (50, 200, 500)
WINDOW = 60  # s: every periodic task of the agent runs once per minute, the heartbeat six times
BUS_START = 0.6  # s per agent at most for the bus daemons (Python) to come up on a loaded machine
SESSION_TIMEOUT = 180  # s for every agent to hold a session; the fleet is measured as it is then
# broker -> the command name of its processes (RabbitMQ: the Erlang VMs of its two nodes)
BROKER_PROCESS = {"mosquitto": "mosquitto", "rabbitmq": "beam.smp"}
FLOOD_CLIENTS = 50
FLOOD_RATES = (2000, 5000, 10000, 20000, 40000, 80000)  # msg/s offered in total
FLOOD_STEP = 10  # s per rate
CORE = 0.95  # of one core: saturated

# Per agent, inside the router: its own mount namespace with its own device files, tmpfs /tmp
# and /run/ubus, its own bus daemon; "ready" once the bus answers, then it waits at the start
# line (a FIFO) so that all N start together, and becomes fleetd.
_AGENT_SCRIPT = """set -e
d=$1
mount --bind "$d/mqtt" /etc/mqtt
mount --bind "$d/config" /etc/config
mount -t tmpfs -o mode=1777 tmpfs /tmp
cp -a "$d/tmp/." /tmp/
mount -t tmpfs -o mode=0755 tmpfs /run/ubus
exec >"$d/fleetd.out" 2>&1 </dev/null
"$2" --socket /run/ubus/ubus.sock --bridge-socket /run/ubus/rpc-bridge.sock --confdir /etc/config \
  --savedir /tmp/.uci --description %s/description.json &
while [ ! -S /run/ubus/ubus.sock ]; do sleep 0.02; done
echo ready >"$d/ready"
read go <"$3"
exec "$4"
""" % RUNTIME_DIR

# Run in the cloud: keys and certificate requests for the MACs, then all enrollments posted at
# once; the certificates are written beside the keys and the seconds they took printed.
_ENROLL = """
import base64, concurrent.futures, json, os, ssl, subprocess, sys, time, urllib.request
api, ca, out, macs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
def request(mac):
    key = os.path.join(out, mac.replace(":", "") + ".key")
    pem = subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-subj", "/CN=" + mac], capture_output=True, check=True).stdout
    return json.dumps({"mac_address": mac, "csr": base64.b64encode(pem).decode()}).encode()
bodies = {mac: request(mac) for mac in macs}
context = ssl.create_default_context(cafile=ca)
def enroll(mac):
    req = urllib.request.Request(api + "/api/orchestrator/devices/auth", data=bodies[mac],
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, context=context, timeout=120) as res:
        crt = json.load(res)["probingServers"][0]["crt"]
    with open(os.path.join(out, mac.replace(":", "") + ".crt"), "wb") as f:
        f.write(base64.b64decode(crt))
start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(len(macs)) as pool:
    list(pool.map(enroll, macs))
print(time.monotonic() - start)
"""


def mac_of(kind, i):
    """Distinct label MACs: kind 0 for agents, 1 for reference clients, 2 for the bench's own."""
    return "02:52:%02x:%02x:%02x:%02x" % (0x58 + kind, i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF)


def start_cloud(lab, out_dir, broker, n):
    """The cloud with the dev controller (HTTPS API and the named broker), which admits the
    identities of N agents, N reference clients and the bench's own; returns it with the
    controller and the host pids of the broker's processes (a cluster has several)."""
    assert broker in BROKER_PROCESS, "unknown broker %s" % broker
    cloud = lab.cloud()
    controller = DevController(cloud, "4", out_dir, api=True, mqtt=True, tenant=TENANT, broker=broker)
    controller.admit(*[mac_of(kind, i) for kind in (0, 1) for i in range(n)], mac_of(2, 0))
    return cloud, controller, processes_in(cloud, BROKER_PROCESS[broker])


def processes_in(node, command):
    """Host pids of the processes of that command name in the node's network namespace."""
    net = os.readlink("/proc/%d/ns/net" % node.pid)
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() == command and os.readlink("/proc/%s/ns/net" % entry) == net:
                    found.append(int(entry))
        except OSError:  # ended meanwhile
            continue
    assert found, "no %s in %s" % (command, node.name)
    return found


def enroll_plain(cloud, controller, out, macs):
    """Enrolls the MACs with a plain client all at once; their keys and certificates land in out
    as <mac without colons>.key/.crt. Returns the seconds the enrollments took."""
    os.makedirs(out, exist_ok=True)
    res = cloud.exec(["python3", "-c", _ENROLL, controller.api_url, controller.ca_path, out, *macs],
                     timeout=600, check=True)
    return float(res.stdout)


def tls_options(ca, key_base):
    """mosquitto_pub/_sub's options for the broker with a client certificate; ca: the dev CA's
    certificate where the routers see it too (the controller's own copy is in the cloud's /tmp)."""
    return ["-h", CLOUD_ADDRESS, "-p", str(MQTT_PORT), "--cafile", ca,
            "--cert", key_base + ".crt", "--key", key_base + ".key"]


class Counter:
    """The wildcard subscriber: every message on the fleet's topics, counted as it arrives, and
    the time each device's first message arrived."""

    def __init__(self, cloud, ca, key_base):
        self.count = self.bytes = 0
        self.first = {}
        self.proc = cloud.spawn(["mosquitto_sub", *tls_options(ca, key_base), "-i", "fleet-bench-counter",
                                 "-t", "+/%s/#" % TENANT, "-F", "%t %l"], stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, length = line.decode().rpartition(" ")
            self.count += 1
            self.bytes += int(length)
            self.first.setdefault(topic.split("/")[2], time.monotonic())

    def snapshot(self):
        return self.count, self.bytes

    def stop(self):
        self.proc.send_signal(15)
        self.proc.wait(5)


class LightRouter:
    """The one router all agents of a fleet run in (see the module's text), configured for the
    controller."""

    def __init__(self, lab, cloud, controller, out_dir, build_dir):
        doc = models.description(MODEL)
        self.files = router_description.parse(doc)["files"]
        self.router = lab.router(description=doc)
        lab.attach(self.router, cloud)
        configure(self.router, controller)
        self.router.exec(["mkdir", "-p", "/etc/mqtt"], check=True)
        self.out_dir = out_dir
        self.fleetd = os.path.join(build_dir, "bin", "fleetd")
        self.go = os.path.join(out_dir, "go")
        if os.path.exists(self.go):
            os.unlink(self.go)
        os.mkfifo(self.go)

    def prepare(self, i):
        """The agent's own files in out_dir/agent<i>: mqtt (its /etc/mqtt), config (/etc/config),
        tmp (what its /tmp starts with: label MAC, stand-in settings)."""
        d = os.path.join(self.out_dir, "agent%d" % i)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d + "/mqtt", mode=0o700)
        for path, spec in self.files.items():
            if path.startswith("/etc/config/"):
                target = d + "/config/" + os.path.basename(path)
            elif path.startswith("/tmp/"):
                target = d + path
            else:
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as f:
                f.write(mac_of(0, i) + "\n" if path.endswith("label_mac") else spec["content"])
        os.makedirs(d + "/config", exist_ok=True)
        os.makedirs(d + "/tmp/standins", exist_ok=True)
        for tool, spec in models.description(MODEL)["standins"].items():
            with open("%s/tmp/standins/%s.json" % (d, tool), "w") as f:
                json.dump(spec, f)
        return d

    def start(self, dirs):
        """Starts one agent per prepared directory, each in its own mount namespace, and returns
        once every bus answers; go() starts the agents."""
        procs = [self.router.spawn(["unshare", "-m", "--propagation", "private", "--", "sh", "-c", _AGENT_SCRIPT,
                                    "sh", d, os.path.join(SIM_DIR, "ubusd"), self.go, self.fleetd])
                 for d in dirs]
        wait_for("%d buses" % len(dirs), lambda: all(os.path.exists(d + "/ready") or p.poll() is not None
                                                     for d, p in zip(dirs, procs)), BUS_START * len(dirs) + 60,
                 interval=0.5)
        ended = [d for d, p in zip(dirs, procs) if p.poll() is not None]
        assert not ended, "agents ended before starting: %s" % ended[:3]
        return procs

    def go_now(self, count):
        """Releases every agent waiting at the start line at once."""
        with open(self.go, "w") as f:
            f.write("go\n" * count)


def inner_pids(procs):
    """The host pid of the process each nsenter started (one scan of /proc for all)."""
    parent = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent.setdefault(int(f.read().rpartition(")")[2].split()[1]), int(entry))
        except OSError:
            continue
    return [parent[p.pid] for p in procs]


def enrolled_at(text, after):
    """Epoch seconds (to the second: the log's resolution) of the agent's successful enrollment,
    from its log; None without one."""
    line = next((l for l in text.splitlines() if "Auth request completed" in l and "http_code=200" in l), None)
    if line is None:
        return None
    day = datetime.datetime.fromtimestamp(after).date()
    at = datetime.datetime.combine(day, datetime.time.fromisoformat(line[:8])).timestamp()
    return at + 86400 if at < after - 60 else at  # past midnight


class Usage:
    """CPU seconds of processes between two points, and their RssAnon at the second."""

    def __init__(self, pids):
        self.pids = pids
        self.cpu = [cpu_seconds(p) for p in pids]
        self.start = time.monotonic()

    def finish(self):
        seconds = time.monotonic() - self.start
        cpu = [(cpu_seconds(p) - c) / seconds for p, c in zip(self.pids, self.cpu)]
        rss = [memory(p)["RssAnon"] for p in self.pids]
        return cpu, rss, seconds


def median(values):
    return sorted(values)[len(values) // 2]


def window(counter, pids, broker_pids, seconds):
    """Messages and bytes the counter saw and the processes' usage over a window (the broker's
    processes summed)."""
    count, size = counter.snapshot()
    usage, broker = Usage(pids), Usage(broker_pids)
    time.sleep(seconds)
    cpu, rss, elapsed = usage.finish()
    broker_cpu, _, _ = broker.finish()
    now, now_size = counter.snapshot()
    return {"rate": (now - count) / elapsed, "size": (now_size - size) / max(now - count, 1), "cpu": cpu, "rss": rss,
            "broker_cpu": sum(broker_cpu), "broker_rss": sum(memory(p)["VmRSS"] for p in broker_pids)}


def run_fleet(lab, cloud, controller, broker_pids, counter, out_dir, build_dir, n):
    """N agents started together: enrollment and session times, then a window of their usage;
    the agents are stopped at the end. Returns the figures and the agents' router."""
    host = LightRouter(lab, cloud, controller, out_dir, build_dir)
    dirs = [host.prepare(i) for i in range(n)]
    procs = host.start(dirs)
    try:
        macs = {mac_of(0, i) for i in range(n)}
        start_epoch, start = time.time(), time.monotonic()
        host.go_now(n)
        while not macs <= set(counter.first) and time.monotonic() < start + SESSION_TIMEOUT:
            time.sleep(0.5)
        # A fleet that has not come up within the bound is measured as it is: the figures say how many.
        holding = macs & set(counter.first)
        assert holding, "no agent holds a session after %d s" % SESSION_TIMEOUT
        session = max(counter.first[m] for m in holding) - start
        pids = inner_pids(procs)
        time.sleep(5)  # past the burst of the first tick
        used = window(counter, pids, broker_pids, WINDOW)
        ended = [d for d, p in zip(dirs, procs) if p.poll() is not None]
        assert not ended, "agents ended during the window: %s" % ended[:3]
    finally:
        stop(procs)
    texts = [open(d + "/fleetd.out", errors="replace").read() for d in dirs]
    enrolled = [t for t in (enrolled_at(text, start_epoch) for text in texts) if t is not None]
    used.update(enrollment=max(enrolled) + 1 - start_epoch, session=session, enrolled=len(enrolled),
                holding=len(holding),
                connects=sum(t.count("Connected to broker successfully.") for t in texts),
                retries=sum(t.count("API request failed") for t in texts),
                reconnects=sum(t.count("Reconnection attempt") for t in texts))
    return used, host.router


def publishers(router, ca, clients):
    """mosquitto_pub -l (one message per line of its input) per (client id, key base, topic)."""
    return [router.spawn(["mosquitto_pub", *tls_options(ca, key_base), "-i", client, "-t", topic, "-l"],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            for client, key_base, topic in clients]


def feed(procs, rate, line, seconds):
    """Writes `rate` lines a second for `seconds`, round-robin over the publishers' inputs, in
    ticks of a tenth of a second; returns the lines written per second (less than asked when the
    publishers cannot take them)."""
    start, written, k, tick = time.monotonic(), 0, 0, 0
    while time.monotonic() - start < seconds:
        tick += 1
        chunks = {}
        for _ in range(int(rate * tick / 10) - written):
            chunks[k % len(procs)] = chunks.get(k % len(procs), 0) + 1
            k += 1
        for i, count in chunks.items():
            procs[i].stdin.write(line * count)
            procs[i].stdin.flush()
        written += sum(chunks.values())
        time.sleep(max(0.0, start + tick / 10 - time.monotonic()))
    return written / (time.monotonic() - start)


def run_reference(router, cloud, controller, ca, broker_pids, counter, out_dir, n, rate, size):
    """N minimal TLS clients (mosquitto_pub -l) publishing `rate` messages a second in total of
    the given size: times to enroll them and to get a message through from each, and their usage."""
    macs = [mac_of(1, i) for i in range(n)]
    certs = os.path.join(out_dir, "reference")
    enroll_seconds = enroll_plain(cloud, controller, certs, macs)
    procs = publishers(router, ca, [("fleet-ref-%d" % i, os.path.join(certs, m.replace(":", "")),
                                     "data/%s/%s/heartbeat" % (TENANT, m)) for i, m in enumerate(macs)])
    line = ("x" * max(int(size) - 1, 1) + "\n").encode()
    try:
        start = time.monotonic()
        for p in procs:  # each client's first message marks its session
            p.stdin.write(line)
            p.stdin.flush()
        wait_for("a message from each of %d reference clients" % n,
                 lambda: all(m in counter.first for m in macs), SESSION_TIMEOUT, interval=0.2)
        session = max(counter.first[m] for m in macs) - start
        feeder = threading.Thread(target=feed, args=(procs, rate, line, WINDOW + 7), daemon=True)
        feeder.start()
        time.sleep(5)
        used = window(counter, inner_pids(procs), broker_pids, WINDOW)
        feeder.join()
    finally:
        stop(procs)
    used.update(enrollment=enroll_seconds, session=session)
    return used


def flood(router, ca, broker_pids, counter, key_base, size):
    """Rising offered rates from FLOOD_CLIENTS publishers: [(offered, delivered, broker CPU)] up to
    the first step where the broker uses a core or delivers less than 90 % of the offer."""
    procs = publishers(router, ca, [("fleet-flood-%d" % i, key_base, "data/%s/%s/flood" % (TENANT, mac_of(2, i)))
                                    for i in range(FLOOD_CLIENTS)])
    line = ("x" * max(int(size) - 1, 1) + "\n").encode()
    steps = []
    try:
        for rate in FLOOD_RATES:
            before, _ = counter.snapshot()
            broker = Usage(broker_pids)
            offered = feed(procs, rate, line, FLOOD_STEP)
            cpu, _, seconds = broker.finish()
            time.sleep(1)  # what is still on its way to the counter
            delivered = (counter.snapshot()[0] - before) / seconds
            steps.append((offered, delivered, sum(cpu)))
            if sum(cpu) >= CORE or delivered < 0.9 * offered or offered < 0.9 * rate:
                break
    finally:
        stop(procs)
    return steps


def stop(procs):
    """SIGTERM to the processes inside the router (found in one scan), then waits for them."""
    for pid in inner_pids([p for p in procs if p.poll() is None]):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def measure_size(build_dir, out_dir, n, broker, with_flood):
    """One lab per N: the cloud, the agents' router, the fleet, then the reference (and the
    flood). Everything it started is gone when it returns; the logs stay in out_dir."""
    out = os.path.join(out_dir, "fleet-%s-%d" % (broker, n))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    lab = Lab()
    try:
        cloud, controller, broker_pids = start_cloud(lab, out, broker, n)
        counter = None
        try:
            ca = os.path.join(out, "ca.pem")
            with open(ca, "w") as f:
                f.write(controller.ca_pem())
            own = os.path.join(out, "own")
            enroll_plain(cloud, controller, own, [mac_of(2, 0)])
            key_base = os.path.join(own, mac_of(2, 0).replace(":", ""))
            counter = Counter(cloud, ca, key_base)
            wait_for("the counter's session", lambda: broker_connected(out, broker), 10)
            time.sleep(0.5)  # its subscription follows the connection
            fleet, router = run_fleet(lab, cloud, controller, broker_pids, counter, out, build_dir, n)
            ref = run_reference(router, cloud, controller, ca, broker_pids, counter, out, n, fleet["rate"],
                                fleet["size"])
            steps = flood(router, ca, broker_pids, counter, key_base, fleet["size"]) if with_flood else None
        finally:
            if counter:
                counter.stop()
            controller.close()
    finally:
        lab.close()  # every process of the routers and the cloud, so their namespaces and mounts
        for entry in os.listdir(out):  # device keys and run-time files; the logs stay
            path = os.path.join(out, entry)
            if entry.startswith("agent"):
                for sub in ("mqtt", "tmp", "config", "ready"):
                    remove(os.path.join(path, sub))
            elif entry in ("reference", "own", "go"):
                remove(path)
    return fleet, ref, steps


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def broker_connected(out, broker):
    """Whether the broker logged the counter's connection (mosquitto's log is the controller's
    stderr; RabbitMQ's first node, which the clients use, logs to its own file)."""
    log = "rabbit1.log" if broker == "rabbitmq" else "devcontroller-4.err"
    with open(os.path.join(out, log), errors="replace") as f:
        return "fleet-bench-counter" in f.read()


def report(n, fleet, ref, broker):
    where = "N = %d, %s" % (n, broker)
    figure("fleet %s: enrollment rate" % where, fleet["enrolled"] / fleet["enrollment"], n / ref["enrollment"],
           "agents/s", "", None,
           "all N started at once; %d enrolled, the last within %.0f s of the start (the agents' logs, to the second); "
           "%d enrollment retries (each after a failed request, 30 s later); reference: N enrollments posted at once by a plain HTTPS client (keys made "
           "beforehand), %.1f s" % (fleet["enrolled"], fleet["enrollment"], fleet["retries"], ref["enrollment"]))
    figure("fleet %s: time until all hold a session" % where, fleet["session"], ref["session"], "s", "", None,
           "%s; until the wildcard subscriber had a message from the agent (its configuration request); reference: "
           "N mosquitto_pub TLS clients started at once, already enrolled; %d connections and %d reconnection "
           "attempts logged by the agents" % (
               "all %d agents" % n if fleet["holding"] == n else "ONLY %d of %d agents within %d s" % (
                   fleet["holding"], n, SESSION_TIMEOUT), fleet["connects"], fleet["reconnects"]))
    figure("fleet %s: publishes reaching the broker" % where, fleet["rate"], ref["rate"], "msg/s", "", None,
           "counted by a wildcard subscriber over %d s, mean payload %.0f B; reference: N mosquitto_pub clients fed "
           "the same rate and size" % (WINDOW, fleet["size"]))
    figure("fleet %s: per-agent RssAnon, median" % where, median(fleet["rss"]) / MB, median(ref["rss"]) / MB, "MB",
           "", None, "max %.2f MB (reference max %.2f MB); reference: a mosquitto_pub TLS client" % (
               max(fleet["rss"]) / MB, max(ref["rss"]) / MB))
    figure("fleet %s: per-agent CPU, median" % where, median(fleet["cpu"]) * 60, median(ref["cpu"]) * 60, "s/min",
           "", None, "max %.3f s/min (reference max %.3f); utime+stime of each process over %d s" % (
               max(fleet["cpu"]) * 60, max(ref["cpu"]) * 60, WINDOW))
    figure("fleet %s: broker CPU" % where, fleet["broker_cpu"] * 100, ref["broker_cpu"] * 100, "% core", "", None,
           "the broker process over the same window; reference: with the N minimal clients at the same rate")
    figure("fleet %s: broker memory (VmRSS)" % where, fleet["broker_rss"] / MB, ref["broker_rss"] / MB, "MB", "",
           None, "at the window's end; reference: with the N minimal clients (the agents' sessions were closed)")


def report_flood(n, steps, broker):
    offered, delivered, cpu = steps[-1]
    if cpu >= CORE:
        end = "the broker used a core at the last step"
    elif delivered < 0.9 * offered:
        end = "fewer messages reached the subscriber than were offered at the last step"
    elif offered < 0.9 * FLOOD_RATES[len(steps) - 1]:
        end = "the %d publishers could offer no more on this machine: the broker was not the limit" % FLOOD_CLIENTS
    else:
        end = "not saturated at the highest rate offered"
    figure("fleet N = %d, %s: broker saturation" % (n, broker), delivered, offered, "msg/s", "", None,
           "%s; after the fleet, %d publishers of the agents' mean message size, %d s per step, steps "
           "(offered/delivered msg/s, broker %% of a core): %s" % (
               end, FLOOD_CLIENTS, FLOOD_STEP, ", ".join("%.0f/%.0f %.0f%%" % (o, d, c * 100) for o, d, c in steps)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build_dir")
    p.add_argument("out_dir")
    p.add_argument("--sizes", default=",".join(map(str, SIZES)))
    p.add_argument("--broker", default="mosquitto", choices=sorted(BROKER_PROCESS))
    args = p.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    build_dir = os.path.abspath(args.build_dir)
    os.environ["ORSO_BUILD_DIR"] = build_dir  # the router shows the build tree (and out_dir in it)
    for n in sizes:
        fleet, ref, steps = measure_size(build_dir, os.path.abspath(args.out_dir), n, args.broker, n == max(sizes))
        report(n, fleet, ref, args.broker)
        if steps:
            report_flood(n, steps, args.broker)


if __name__ == "__main__":
    main()
