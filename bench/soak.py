"""The whole system for a bounded time with faults on a schedule: the cloud running the dev
controller (HTTPS API, broker, Socket.IO) and routers running fleetd and vantrad as services, as
routersim.product brings them up. Meanwhile each agent is sent a command and each vantrad a
network update every few seconds. Prints one JSON line per figure:

- commands answered and network updates acknowledged: those sent while the system was whole,
  and apart from them those sent during a fault (the broker keeps nothing for an agent that is
  away, a push reaches only a connected vantrad);
- per router, the kernel's rules, routes, firewall rules, WireGuard configuration and
  wireguard-go processes after the run against those of the clean apply at its start;
- per fault kind, the time from the fault to the system being whole again;
- RssAnon of both daemons on the router whose daemons are never killed: median over the last
  half of the run against the first half (the last and first ten minutes of a 20-minute run);
- restarts of a daemon the schedule did not ask for.

    soak.py BUILD_DIR OUT_DIR [--minutes M]"""

import argparse
import collections
import concurrent.futures
import json
import os
import signal
import statistics
import sys
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "sim", "router"))
from routersim import services  # noqa: E402
from routersim.lab import Lab  # noqa: E402
from routersim.overlay import IFNAME, ip_json, iptables_rules, wg_dump  # noqa: E402
from routersim.overlay_view import timestamp  # noqa: E402
from routersim.product import COMMAND_ANSWER, DONE, Product  # noqa: E402
from measure import MB, figure, memory  # noqa: E402

MINUTES = 20
TRAFFIC_SECONDS = 5  # between a command to each agent and an update to each vantrad
MEMORY_SECONDS = 10
FAULT_SECONDS = 60  # one fault a minute, the kinds in turn; shorter runs fit each kind in once
RECOVERY_LIMIT = 120  # a fault not recovered by then is reported as such
ANSWER_GRACE = 20  # after the traffic stopped, for the last answers
# A command or update sent this long before a fault may meet it on its way: it counts as sent
# during that fault.
IN_FLIGHT = 5
DOWN_MS = 3000  # broker and controller restarts
CUT_SECONDS = 20  # longer than the agent's keep-alive (10 s) and 1.5 times it: its session ends
# What only the agent publishes: its heartbeat every 10 s, its configuration request after each
# connection, its command answers.
AGENT_TOPICS = ("heartbeat", "config_request", COMMAND_ANSWER)
MEMORY_GOAL = 1.05  # last half against first half


class ControllerLog:
    """The dev controller's log, read as it grows (it keeps only its latest entries): when each
    command was answered and each update acknowledged, when each agent was last heard, when each
    vantrad connected."""

    def __init__(self, controller):
        self.controller = controller
        self.seq = 0
        self.lost_entries = 0
        self.answers = {}  # request_id -> time of the final answer
        self.acks = {}  # msg_id -> (time, success)
        self.heard = {}  # mac -> time of the agent's newest message
        self.connects = collections.defaultdict(list)  # mac -> times vantrad connected
        self.config_requests = 0
        self.lock = threading.Lock()

    def poll(self):
        reply = self.controller.ok("GET", "/log?since=%d" % self.seq)
        with self.lock:
            if reply["entries"] and reply["entries"][0]["seq"] > self.seq + 1:
                self.lost_entries += reply["entries"][0]["seq"] - self.seq - 1
            for e in reply["entries"]:
                self._take(e)
            self.seq = reply["next"]

    def _take(self, e):
        mac, at = e.get("mac_address"), timestamp(e["time"])
        if e["kind"] == "mqtt":
            name = e["topic"].rsplit("/", 1)[-1]
            if name in AGENT_TOPICS:
                self.heard[mac] = max(at, self.heard.get(mac, 0))
            self.config_requests += name == "config_request"
            payload = e["payload"]
            if name == COMMAND_ANSWER and isinstance(payload, dict) and payload.get("response_code") == DONE:
                self.answers[payload.get("request_id")] = at
        elif e["kind"] == "connect":
            self.connects[mac].append(at)
        elif e["kind"] == "event" and e["event"] == "network:updated" and e["args"]:
            ack = e["args"][0]
            self.acks[ack.get("msg_id")] = (at, ack.get("success") is True)

    def heard_since(self, mac, since):
        with self.lock:
            return self.heard.get(mac, 0) >= since

    def connected_since(self, mac, since):
        with self.lock:
            return any(t >= since for t in self.connects[mac])


class Traffic:
    """Every TRAFFIC_SECONDS the product's harmless command to each agent (answered on the broker)
    and a network update to each vantrad (a peer's description, acknowledged over Socket.IO)."""

    def __init__(self, product):
        self.product = product
        self.controller = product.controller
        self.commands = {}  # request_id -> (mac, time sent)
        self.updates = {}  # msg_id -> (mac, time sent)
        self.refused = collections.Counter()  # what the controller could not send, by kind
        self.n = 0

    def send(self):
        self.n += 1
        for site in self.product.sites:
            self._command(site)
            self._update(site)

    def _command(self, site):
        try:
            sent = self.product.send_command(site)
        except AssertionError:  # the controller answers 503 while the broker is down
            self.refused["command: broker down"] += 1
            return
        self.commands[sent["request_id"]] = (site.mac, sent["time"])

    def _update(self, site):
        """A patch of the controller's current network of the device, from its generation to the next."""
        current = self.controller.network(site.mac)
        peer = next(iter(current["desired"]["interfaces"][IFNAME]["peers"]))
        msg_id = "soak-u-%s-%d" % (site.name, self.n)
        at = time.time()
        status, _ = self.controller.call("POST", "/devices/%s/events/network:update" % site.mac, {
            "msg_id": msg_id, "config_id": current["config_id"], "from_gen": current["gen"],
            "to_gen": current["gen"] + 1,
            "ops": [{"op": "add", "path": "/interfaces/%s/peers/%s/description" % (IFNAME, peer),
                     "value": "soak %d" % self.n}]})
        if status == 200:
            self.updates[msg_id] = (site.mac, at)
        else:  # 404 while vantrad is not connected
            self.refused["update: %d" % status] += 1


class Background(threading.Thread):
    """Reads the controller's log every second (answering each configuration request with the
    overlay daemon's settings, as the controller does), sends the traffic and samples the daemons'
    memory; stops when told."""

    def __init__(self, product, log, traffic, memory_sites):
        super().__init__(daemon=True)
        self.product, self.log, self.traffic = product, log, traffic
        self.memory_sites = memory_sites
        self.samples = []  # (time, site name, service name, host pid, RssAnon)
        self.loads = []  # the machine's load average over the last minute, at each sample
        self.host_pids = {}  # (site name, service name, pid in the router) -> pid on the host
        self.sending = True
        self.stopped = threading.Event()
        self.error = None

    def run(self):
        next_traffic = next_memory = time.monotonic()
        answered = self.log.config_requests
        try:
            while not self.stopped.wait(1):
                self.log.poll()
                if self.log.config_requests != answered:
                    answered = self.log.config_requests
                    self.product.answer_config_requests()
                now = time.monotonic()
                if self.sending and now >= next_traffic:
                    self.traffic.send()
                    next_traffic = now + TRAFFIC_SECONDS
                if now >= next_memory:
                    self.sample()
                    next_memory = now + MEMORY_SECONDS
        except Exception as e:  # reported by the main thread
            self.error = e

    def sample(self):
        with open("/proc/loadavg") as f:
            self.loads.append(float(f.read().split()[0]))
        for site in self.memory_sites:
            for service in (site.agent, site.daemon):
                # Finding the host pid scans /proc: once per run of the daemon.
                key = (site.name, service.name, service.pid)
                if not self.host_pids.get(key):
                    self.host_pids[key] = service.host_pid()
                pid = self.host_pids[key]
                try:
                    if pid:
                        self.samples.append((time.time(), site.name, service.name, pid, memory(pid)["RssAnon"]))
                except OSError:  # the run ended meanwhile
                    pid = None
                if not pid:  # looked for again at the next sample
                    del self.host_pids[key]

    def stop(self):
        self.stopped.set()
        self.join()


# The faults: each a function of the product and the router it targets (None: the cloud's).

def restart_broker(product, site):
    product.controller.restart_broker(down_ms=DOWN_MS)


def restart_controller(product, site):
    """The Socket.IO service closes every connection and listens again DOWN_MS later."""
    product.controller.ok("POST", "/restart", {"down_ms": DOWN_MS})


def delete_link(product, site):
    site.router.exec(["ip", "link", "del", IFNAME], check=True)


def kill_wireguard_go(product, site):
    pids = site.router.exec(["pgrep", "-x", "wireguard-go"], check=True).stdout.split()
    site.router.exec(["kill", "-KILL", *pids], check=True)


def cut_rules(address):
    """The cloud's firewall rules that drop everything from and to a router's uplink address:
    the broker, the controller and the other routers are all out of its reach."""
    return [["INPUT", "-s", address, "-j", "DROP"], ["OUTPUT", "-d", address, "-j", "DROP"],
            ["FORWARD", "-s", address, "-j", "DROP"], ["FORWARD", "-d", address, "-j", "DROP"]]


def cut_underlay(product, site):
    rules = cut_rules(site.underlay_ip)
    for rule in rules:
        product.fleet.cloud.exec(["iptables", "-w", "-I", *rule], check=True)
    try:
        time.sleep(CUT_SECONDS)
    finally:
        for rule in rules:
            product.fleet.cloud.exec(["iptables", "-w", "-D", *rule], check=True)


def kill_fleetd(product, site):
    site.agent.kill()


def kill_vantrad(product, site):
    site.daemon.kill()


# kind, injector, its target ("cloud", "killed": the router whose daemons are killed, "each": the
# routers in turn), the sessions it ends ("mqtt": a new message of each agent is waited for,
# "sio": a new connection of each vantrad).
Fault = collections.namedtuple("Fault", "kind inject target breaks")
FAULTS = [
    Fault("broker restart", restart_broker, "cloud", {"mqtt"}),
    Fault("overlay link deleted", delete_link, "each", set()),
    Fault("fleetd killed", kill_fleetd, "killed", {"mqtt"}),
    Fault("controller restart", restart_controller, "cloud", {"sio"}),
    Fault("wireguard-go killed", kill_wireguard_go, "each", set()),
    Fault("underlay cut", cut_underlay, "each", set()),
    Fault("vantrad killed", kill_vantrad, "killed", {"sio"}),
]


def schedule(seconds):
    """(offset from the start, fault) for a run of that length: one fault every FAULT_SECONDS,
    or closer together when the run is too short for each kind at that pace, leaving a slot at
    the end for the last recovery."""
    slot = min(FAULT_SECONDS, seconds / (len(FAULTS) + 1))
    count = max(len(FAULTS), int(seconds // slot) - 1)
    return [(i * slot, FAULTS[i % len(FAULTS)]) for i in range(count)]


def follow(service):
    """Whether the service runs; once the run followed has ended, procd's next run is followed."""
    if service.running():
        return True
    try:
        service.wait_respawn(1)
    except AssertionError:  # not ended yet, or not started again yet
        return False
    return service.running()


def not_whole(product, log, since, breaks, targets):
    """What keeps the system from being whole after a fault that ended at `since` (empty when
    nothing): what the product counts (enrolled, the agent's session up, vantra_conf applied,
    vantrad connected, wg0 healthy with BFD up and a ping across), both daemons running and, on
    the routers the fault hit, the agent heard from since when the fault ended its session, and
    vantrad connected anew when it ended its connection. The routers are checked side by side."""
    def of(site):
        where = site.name + ": "
        found = [where + service.name + " not running" for service in (site.agent, site.daemon) if not follow(service)]
        if site in targets and "mqtt" in breaks and not log.heard_since(site.mac, since):
            found.append(where + "nothing from fleetd since the fault")
        if site in targets and "sio" in breaks and not log.connected_since(site.mac, since):
            found.append(where + "vantrad not connected anew")
        return found + [where + p for p in product.problems(site)]
    with concurrent.futures.ThreadPoolExecutor(len(product.sites)) as pool:
        return [p for found in pool.map(of, product.sites) for p in found]


Recovery = collections.namedtuple("Recovery", "seconds problems last_seen check")


def recover(product, log, since, breaks=frozenset(), targets=()):
    """Recovery: the seconds from `since` until the system was found whole, the last problems
    seen (empty once whole), of every problem seen the seconds from `since` when it was seen
    last, and how long the last check took (the resolution of the time)."""
    last_seen = {}
    while True:
        began = time.time()
        found = not_whole(product, log, since, breaks, targets)
        now = time.time()
        last_seen.update((p, now - since) for p in found)
        if not found or now - since > RECOVERY_LIMIT:
            return Recovery(now - since, found, last_seen, now - began)
        time.sleep(0.5)


def slowest(last_seen, count=3):
    """The problems that cleared last, latest first."""
    return ", ".join("%s until %.1f s" % (p, t) for p, t in sorted(last_seen.items(), key=lambda i: -i[1])[:count])


def wg_config(router):
    """wg0's configuration without its counters and handshake times."""
    device = wg_dump(router)
    for peer in device["peers"] if device else ():
        for counter in ("latest_handshake", "rx", "tx"):
            del peer[counter]
    return device


def kernel(router):
    """What the overlay puts into a router's kernel, one comparable string per entry (IPv4: the
    kernel adds IPv6 link-local routes on its own)."""
    entries = ["rule " + json.dumps(r, sort_keys=True) for r in ip_json(router, "-4", "rule", "show")]
    entries += ["route " + json.dumps(r, sort_keys=True) for r in ip_json(router, "-4", "route", "show", "table", "all")]
    entries += ["iptables %s %s" % (t, line) for t, lines in iptables_rules(router).items() for line in lines]
    entries += ["wg0 " + json.dumps(wg_config(router), sort_keys=True)]
    entries += ["process wireguard-go"] * len(router.exec(["pgrep", "-x", "wireguard-go"]).stdout.split())
    return collections.Counter(entries)


def difference(before, after):
    """Entries there more often after (+) and less often after (-) than before."""
    return ["+" + e for e in (after - before).elements()] + ["-" + e for e in (before - after).elements()]


def half_medians(samples, site, service):
    """Median RssAnon of one daemon over the first and over the last half of the samples, and its pids."""
    mine = [s for s in samples if s[1] == site and s[2] == service]
    half = len(mine) // 2
    return (statistics.median(s[4] for s in mine[:half]), statistics.median(s[4] for s in mine[-half:]),
            sorted({s[3] for s in mine}))


def interrupted(signum, frame):
    raise KeyboardInterrupt


def run(out_dir, seconds):
    lab = Lab()
    product = background = None
    try:
        product = Product(lab, out_dir)
        begun = time.time()
        product.start()
        failing = product.converge(time.monotonic() + RECOVERY_LIMIT)
        assert not failing, "the system never became whole: %s" % failing
        bring_up = time.time() - begun
        killed, others = product.sites[0], product.sites[1:]
        log = ControllerLog(product.controller)
        log.poll()
        clean = {site.name: kernel(site.router) for site in product.sites}
        exits_before = {(site.name, name): len(services.exits(site.router, name))
                        for site in product.sites for name in ("fleetd", "vantrad")}

        traffic = Traffic(product)
        background = Background(product, log, traffic, others)
        started = time.time()
        background.start()
        faults = []  # {"kind", "target", "start", "end", "recovered", "problems"}
        turns = collections.Counter()
        for offset, fault in schedule(seconds):
            time.sleep(max(0, started + offset - time.time()))
            if background.error:
                raise background.error
            if fault.target == "cloud":
                site = None
            elif fault.target == "killed":
                site = killed
            else:
                site = product.sites[turns[fault.kind] % len(product.sites)]
            turns[fault.kind] += 1
            start = time.time()
            fault.inject(product, site)
            end = time.time()
            took = recover(product, log, end, fault.breaks, [site] if site else product.sites)
            faults.append({"kind": fault.kind, "inject": fault.inject, "target": site.name if site else "cloud",
                           "start": start, "end": end, "recovered": None if took.problems else took.seconds,
                           "problems": took.problems,
                           "slowest": "%s; the last check took %.1f s" % (slowest(took.last_seen) or "nothing",
                                                                          took.check)})
            print("soak: %s (%s) at +%.0f s: %s" % (fault.kind, faults[-1]["target"], start - started,
                                                    "whole after %.1f s (%s)" % (took.seconds, faults[-1]["slowest"])
                                                    if not took.problems else "NOT whole: %s" % "; ".join(took.problems)),
                  file=sys.stderr, flush=True)
        time.sleep(max(0, started + seconds - time.time()))
        background.sending = False
        ended = time.time()
        time.sleep(ANSWER_GRACE)
        background.stop()
        if background.error:
            raise background.error
        log.poll()
        remaining = recover(product, log, time.time()).problems
        after = {site.name: kernel(site.router) for site in product.sites}
        exits = {(site.name, name): services.exits(site.router, name)[exits_before[(site.name, name)]:]
                 for site in product.sites for name in ("fleetd", "vantrad")}
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            if background:
                background.stop()
            if product:
                product.stop()
        finally:
            lab.close()
    return {"started": started, "ended": ended, "bring_up": bring_up, "faults": faults, "log": log,
            "traffic": traffic, "samples": background.samples, "loads": background.loads, "clean": clean, "after": after,
            "remaining": remaining, "exits": exits, "killed": killed.name, "memory_sites": [s.name for s in others]}


def during_fault(sent, faults):
    """The fault a message sent at that time may have met: sent from IN_FLIGHT before it started
    until it was recovered (or the end of the run when it never was)."""
    return next((f for f in faults if f["start"] - IN_FLIGHT <= sent <= f["end"] + (f["recovered"] or 1e9)), None)


def delivery_figures(name, unit, sent, done, faults, refused):
    """Two figures: of what was sent while whole, how much came back (goal: all); and of what was
    sent during a fault."""
    whole = {k: v for k, v in sent.items() if not during_fault(v[1], faults)}
    faulty = {k: v for k, v in sent.items() if k not in whole}
    lost = sorted((v[1], k) for k, v in whole.items() if k not in done)
    lost_in_faults = sorted((v[1], k, during_fault(v[1], faults)["kind"]) for k, v in faulty.items() if k not in done)
    first = min((v[1] for v in sent.values()), default=0)
    figure("soak: %s, sent while whole" % name, len(whole) - len(lost), len(whole), unit, "all", bool(whole) and not lost,
           "lost: %s" % (", ".join("%s (+%.0f s)" % (k, t - first) for t, k in lost) or "none") if whole else
           "nothing was sent while the system was whole: the faults came closer together than it recovered")
    figure("soak: %s, sent during a fault" % name, len(faulty) - len(lost_in_faults), len(faulty), unit, "", None,
           "sent from %d s before a fault until it was recovered; lost: %s; not sent (the controller "
           "could not): %s" % (IN_FLIGHT, ", ".join("%s (%s)" % (k, kind) for _, k, kind in lost_in_faults) or "none",
                               ", ".join("%d (%s)" % (n, why) for why, n in sorted(refused.items())) or "none"))


def report(r, seconds):
    traffic, log, faults = r["traffic"], r["log"], r["faults"]
    # Answered: the final answer of the command; acknowledged: a successful network:updated.
    delivery_figures("commands answered", "commands", traffic.commands, log.answers, faults,
                     {k: n for k, n in traffic.refused.items() if k.startswith("command")})
    acked = {k for k, (_, ok) in log.acks.items() if ok}
    delivery_figures("network updates acknowledged", "updates", traffic.updates, acked, faults,
                     {k: n for k, n in traffic.refused.items() if k.startswith("update")})
    refused_acks = sorted(k for k, (_, ok) in log.acks.items() if not ok)
    if refused_acks:
        print("soak: updates acknowledged with success false: %s" % ", ".join(refused_acks), file=sys.stderr)

    for name, clean in r["clean"].items():
        diff = difference(clean, r["after"][name])
        figure("soak: kernel entries after the run, %s" % name, sum(r["after"][name].values()), sum(clean.values()),
               "entries", "as after the clean apply", not diff,
               "ip rules, routes of every table, iptables rules, wg0, wireguard-go processes, against the "
               "state once the first apply had converged; differences: %s" % ("; ".join(diff) or "none"))

    by_kind = collections.defaultdict(list)
    for f in faults:
        by_kind[f["kind"]].append(f)
    for fault in FAULTS:
        runs = by_kind.get(fault.kind, [])
        times = [f["recovered"] for f in runs if f["recovered"] is not None]
        failed = [f for f in runs if f["recovered"] is None]
        figure("soak: recovery after %s" % fault.kind, max(times, default=0), min(times, default=0), "s",
               "each recovered within %d s" % RECOVERY_LIMIT, bool(runs) and not failed,
               "worst of %d (reference: the fastest); each %s; whole: both daemons running, the agent's broker "
               "session up%s, vantrad connected%s, wg0 healthy, BFD up, a ping across%s" % (
                   len(runs), "; ".join("%s %s" % (f["target"], "%.1f s (last cleared: %s)" % (f["recovered"], f["slowest"])
                                                   if f["recovered"] is not None
                                                   else "NOT recovered: " + ", ".join(f["problems"])) for f in runs),
                   " and a message of it since" if "mqtt" in fault.breaks else "",
                   " anew" if "sio" in fault.breaks else "",
                   "; timed from the end of the %d s cut" % CUT_SECONDS if fault.inject is cut_underlay else
                   "; timed from the end of the %d ms restart" % DOWN_MS if fault.inject in (
                       restart_broker, restart_controller) else ""))

    half = (r["ended"] - r["started"]) / 2
    for site in r["memory_sites"]:
        for service in ("vantrad", "fleetd"):
            first, last, pids = half_medians(r["samples"], site, service)
            figure("soak: %s RssAnon, last half against first half (%s)" % (service, site), last / MB, first / MB,
                   "MB", "<= %.2fx" % MEMORY_GOAL, last <= first * MEMORY_GOAL,
                   "median of samples every %d s over %.1f min each; pid %s; the daemons of %s are the ones killed"
                   % (MEMORY_SECONDS, half / 60, ", ".join(map(str, pids)), r["killed"]))

    planned = collections.Counter((f["target"], f["kind"].split()[0]) for f in faults
                                  if f["inject"] in (kill_fleetd, kill_vantrad))
    unplanned = {key: ends for key, ends in r["exits"].items() if len(ends) > planned[key]}
    figure("soak: daemon restarts not asked for", sum(len(ends) - planned[key] for key, ends in unplanned.items()),
           sum(planned.values()), "restarts", "0", not unplanned,
           "reference: the kills of the schedule; %s" % ("; ".join(
               "%s %s: %d, exit statuses %s" % (site, name, len(ends) - planned[(site, name)],
                                                [e["status"] for e in ends])
               for (site, name), ends in sorted(unplanned.items())) or "none"))
    figure("soak: run", (r["ended"] - r["started"]) / 60, seconds / 60, "min", "", None,
           "%d faults; bring-up whole after %.1f s; whole at the end: %s; the machine's load average (1 min) "
           "median %.1f, at most %.1f on %d CPUs; controller log: %d entries, %d missed" % (
               len(faults), r["bring_up"], "yes" if not r["remaining"] else "; ".join(r["remaining"]),
               statistics.median(r["loads"]), max(r["loads"]), os.cpu_count(), r["log"].seq, r["log"].lost_entries))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--minutes", type=float, default=MINUTES)
    args = parser.parse_args()
    # The routers' programs lead into this build.
    os.environ["ORSO_BUILD_DIR"] = os.path.abspath(args.build_dir)
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, interrupted)
    seconds = args.minutes * 60
    try:
        result = run(args.out_dir, seconds)
    except KeyboardInterrupt:
        sys.exit("soak: interrupted; routers and cloud removed")
    report(result, seconds)


if __name__ == "__main__":
    main()
