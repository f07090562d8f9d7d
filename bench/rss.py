"""Resident memory of vantrad in a simulated router with 8 overlay interfaces of 100 peers each
(BFD on), pushed by the dev controller as a "network:cold-start", against a minimal C++ program
in the same router; its threads; and the stripped sizes of both programs. Prints one JSON line
per figure.

    rss.py BUILD_DIR OUT_DIR"""

import base64
import json
import os
import secrets
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "sim", "router"))
from routersim import services  # noqa: E402
from routersim.daemon import Daemon, configure, rpc  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.lab import Lab  # noqa: E402
from routersim.overlay import DAEMON_ENV  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from measure import MB, Reference, figure, median_memory, stripped_size, thread_names  # noqa: E402

MAC = "02:52:58:35:20:01"
INTERFACES = 8
PEERS = 100
SETTLE = 5  # seconds after convergence: BFD sessions have timed out and routes were withdrawn
RSS_ANON_GOAL = 2.2 * MB
THREADS_GOAL = 12


def key():
    return base64.b64encode(secrets.token_bytes(32)).decode()


def network():
    """wgb0..wgb7 over "wan", each with 100 peers (overlay host /32 and a LAN /24)."""
    interfaces = {}
    for i in range(INTERFACES):
        peers = {}
        for n in range(PEERS):
            peers["p%03d" % n] = {
                "public_key": key(), "endpoint": "192.0.2.%d:%d" % (1 + n, 51820 + i),
                "allowed_ips": ["10.%d.0.%d/32" % (100 + i, 2 + n), "172.%d.%d.0/24" % (16 + i, n)],
                "persistent_keepalive": 25 * 10**9, "description": "p%03d" % n}
        name = "wgb%d" % i
        interfaces[name] = {"if_name": name, "source_if": "wan", "listen_port": 51820 + i,
                            "private_key": key(), "addresses": ["10.%d.0.1/24" % (100 + i)],
                            "metric": 20, "peers": peers}
    return {"interfaces": interfaces}


# One POST with its JSON body on standard input: the network of 800 peers is longer than one
# command-line argument may be, so DevController.push cannot carry it.
_POST_STDIN = """
import sys, urllib.request
req = urllib.request.Request(sys.argv[1], data=sys.stdin.buffer.read(), method="POST",
                             headers={"content-type": "application/json"})
with urllib.request.urlopen(req, timeout=30) as res:
    print(res.status, res.read().decode())
"""


def push(controller, event, body):
    res = controller.cloud.exec(["python3", "-c", _POST_STDIN,
                                 "%s/devices/%s/events/%s" % (controller.control, MAC, event)],
                                input=json.dumps(body), check=True)
    status, _, reply = res.stdout.partition(" ")
    assert (int(status), json.loads(reply)) == (200, {"delivered": 1}), res.stdout


def main(build_dir, out_dir):
    build_dir = os.path.abspath(build_dir)
    vantrad = os.path.join(build_dir, "bin", "vantrad")
    minimal = os.path.join(build_dir, "bin", "bench_minimal")
    lab = Lab()
    try:
        router, cloud = lab.router("ORSO-RX5"), lab.cloud()
        lab.attach(router, cloud)
        controller = DevController(cloud, "4", out_dir)
        daemon = None
        reference = Reference(router, [minimal])
        try:
            configure(router, controller.url, MAC, "tenant-bench")
            services.set_program(router, "/usr/sbin/vantrad", vantrad)
            daemon = Daemon(router, out_dir, "vantrad-bench", DAEMON_ENV)
            wait_for("vantrad connected", lambda: controller.devices(MAC), 15)
            push(controller, "network:cold-start", {"spec": "v1", "msg_id": "cs-bench",
                                                    "config_id": "bench", "gen": 1, "desired": network()})
            ack = controller.answer("network:cold-start:ack", "cs-bench", 15)
            assert ack.get("success"), ack
            wait_for("8 interfaces running",
                     lambda: len(rpc(router, "state.get")["running"]["networks"]["interfaces"]) == INTERFACES,
                     60)
            time.sleep(SETTLE)
            sessions = sum(len(peers) for peers in rpc(router, "health.get")["bfd"].values())
            assert sessions == INTERFACES * PEERS, sessions
            ours, ref = median_memory(daemon.host_pid()), median_memory(reference.pid())
            threads = thread_names(daemon.host_pid())
        finally:
            reference.stop()
            if daemon:
                daemon.stop()
            controller.close()
    finally:
        lab.close()

    note = ("VmRSS after 8 x 100 peers converged (+%d s, 800 BFD sessions), median of 3 samples; "
            "RssAnon %.2f / %.2f MB, RssFile %.2f / %.2f MB; %d threads; reference: a C++ program "
            "that only waits, same flags, libstdc++ and libc only" % (
                SETTLE, ours["RssAnon"] / MB, ref["RssAnon"] / MB, ours["RssFile"] / MB,
                ref["RssFile"] / MB, ours["Threads"]))
    figure("vantrad RSS, 8 interfaces x 100 peers, BFD on", ours["VmRSS"] / MB, ref["VmRSS"] / MB,
           "MB", "<= 4 MB", ours["VmRSS"] <= 4 * MB, note)
    figure("vantrad RSS without file pages (RssAnon)", ours["RssAnon"] / MB, ref["RssAnon"] / MB,
           "MB", "<= %g MB" % (RSS_ANON_GOAL / MB), ours["RssAnon"] <= RSS_ANON_GOAL,
           "the daemon's own memory")
    figure("vantrad peak RSS (VmHWM), 8 interfaces x 100 peers, BFD on", ours["VmHWM"] / MB,
           ref["VmHWM"] / MB, "MB", "", None,
           "the most it held at once, while decoding and applying the network; a router needs "
           "this much free")
    figure("vantrad threads, 8 interfaces x 100 peers, BFD on", ours["Threads"], ref["Threads"],
           "threads", "<= %d" % THREADS_GOAL, ours["Threads"] <= THREADS_GOAL,
           "median of 3 samples; by name, after them: %s" % threads)
    size, ref_size = stripped_size(vantrad, out_dir), stripped_size(minimal, out_dir)
    figure("vantrad stripped size, x86-64", size / MB, ref_size / MB, "MB", "", None,
           "reference: the waiting C++ program stripped; mipsel: the sizes rows below")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
