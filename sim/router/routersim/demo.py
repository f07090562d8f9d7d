"""The whole product on this machine: two simulated OpenWrt routers managed by the dev controller
and joined by the WireGuard overlay, shown live.

Installs what is missing (scripts/bootstrap), builds vantrad and fleetd in build/ when needed,
starts a cloud running the dev controller (HTTPS API, MQTT broker, Socket.IO) and two simulated
routers attached to it (spoke "r1" and "hub"), each running fleetd and vantrad as services
started by their init scripts (vantrad with userspace WireGuard). fleetd enrolls over HTTPS and
holds its MQTT session; the controller answers its configuration request with vantrad's settings
("vantra_conf"); vantrad then connects to the controller, which pushes the router's network
("network:cold-start"). Every %d s the demo sends each router a harmless command (a bulk
configuration of one read-only line). It shows, refreshed every second until Ctrl-C: per router
its enrollment (tenant, broker), MQTT session (connected or not, since when), the age of its
latest telemetry per topic, the last command and its answer, vantrad's settings, and per overlay
interface the peers with their endpoint, handshake age and BFD state, the routes through the
interface, the health flags, and the last acknowledgement the dev controller received. Then it
stops both services in each router and removes the routers and the cloud. Logs are kept in
build/demo/.

With --once it waits until everything is up (both routers enrolled, their MQTT sessions up,
vantra_conf applied, both overlay interfaces healthy, BFD up, a ping across the tunnel, the
command answered), prints the view once and exits 0; it exits 1 with the reason when that does
not happen within %d s. Runs as root on Debian 12."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

from routersim import product, product_view
from routersim.lab import Lab
from routersim.state import SIM_DIR

ROOT = os.path.dirname(SIM_DIR)
BUILD = os.path.join(ROOT, "build")
LOGS = os.path.join(BUILD, "demo")

CONVERGE_SECONDS = 60
REFRESH_SECONDS = 1.0
COMMAND_SECONDS = 15
# The programs the routers run: their /usr/sbin/vantrad and /usr/sbin/fleetd lead into the build.
TARGETS = ("vantrad", "fleetd")

__doc__ %= (COMMAND_SECONDS, CONVERGE_SECONDS)


def prepare():
    """Dependencies and up-to-date programs; a build that is current takes a moment."""
    print("demo: checking dependencies and building %s in %s ..." % (" and ".join(TARGETS), BUILD), flush=True)
    subprocess.run([os.path.join(ROOT, "scripts", "bootstrap")], check=True)
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", *TARGETS, "-j", str(os.cpu_count() or 1)], check=True,
                   stdout=subprocess.DEVNULL)


def answered(system, sent, deadline):
    """Waits until each router has run its command; returns the names of those that did not."""
    while True:
        log = system.controller.log()
        waiting = [site.name for site in system.sites if product.DONE not in
                   (str(p.get("response_code")) for _, p in system.answers(site, sent[site.name], log))]
        if not waiting or time.monotonic() > deadline:
            return waiting
        time.sleep(0.2)


def show_live(system):
    tty = sys.stdout.isatty()
    commanded = None
    while True:
        started = time.monotonic()
        if commanded is None or started - commanded >= COMMAND_SECONDS:
            for site in system.sites:
                system.send_command(site)
            commanded = started
        system.answer_config_requests()
        text = product_view.render(system.collect())
        if tty:
            sys.stdout.write("\x1b[H\x1b[2J" + text + "\n(Ctrl-C stops the demo)\n")
        else:
            sys.stdout.write(text + "\n" + "-" * 72 + "\n")
        sys.stdout.flush()
        time.sleep(max(0.0, REFRESH_SECONDS - (time.monotonic() - started)))


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(prog="scripts/demo", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--once", action="store_true",
                        help="print the view once everything is up and exit (1 with the reason when it is "
                             "not within %d s)" % CONVERGE_SECONDS)
    args = parser.parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, interrupted)
    if os.geteuid() != 0:
        sys.exit("demo: must run as root (it creates network namespaces)")
    try:
        prepare()
    except KeyboardInterrupt:
        print("\ndemo: interrupted", file=sys.stderr)
        return 130
    except subprocess.CalledProcessError as e:
        print("demo: %s exited with %d" % (" ".join(e.cmd), e.returncode), file=sys.stderr)
        return 1

    shutil.rmtree(LOGS, ignore_errors=True)
    os.makedirs(LOGS)
    # The routers' /usr/sbin/vantrad and /usr/sbin/fleetd, which their init scripts start, lead into this build.
    os.environ["ORSO_BUILD_DIR"] = BUILD
    nodes = Lab()
    system = product.Product(nodes, LOGS)
    status = 0
    exits = {}
    try:
        print("demo: starting the cloud, the dev controller and two routers with fleetd and vantrad ...", flush=True)
        deadline = time.monotonic() + CONVERGE_SECONDS
        system.start()
        if args.once:
            problems = system.converge(deadline)
            if not problems:
                sent = {site.name: system.send_command(site) for site in system.sites}
                problems = {name: ["command %s not done" % sent[name]["request_id"]]
                            for name in answered(system, sent, deadline)}
            print(product_view.render(system.collect()))
            if problems:
                for name, found in problems.items():
                    print("demo: %s: %s" % (name, "; ".join(found)), file=sys.stderr)
                print("demo: not everything was up within %d s (logs in %s)" % (CONVERGE_SECONDS, LOGS),
                      file=sys.stderr)
                status = 1
        else:
            show_live(system)
    except KeyboardInterrupt:
        print("\ndemo: stopping", flush=True)
        status = 130 if args.once else 0
    except Exception as e:
        print("demo: %s: %s (logs in %s)" % (type(e).__name__, e, LOGS), file=sys.stderr)
        status = 1
    finally:
        # A second Ctrl-C must not leave routers behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            exits = system.stop()
        finally:
            nodes.close()
    bad = {name: code for name, code in exits.items() if code != 0}
    if bad:
        print("demo: services did not exit cleanly: %s (logs in %s)" % (bad, LOGS), file=sys.stderr)
        status = 1
    print("demo: routers and cloud removed; logs in %s" % LOGS)
    return status


if __name__ == "__main__":
    sys.exit(main())
