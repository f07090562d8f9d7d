"""Two simulated OpenWrt routers joined by the WireGuard overlay that vantrad builds from what the
dev controller pushes, shown live.

Installs what is missing (scripts/bootstrap), builds vantrad in build/ when needed, starts a
cloud running the dev controller and two simulated routers attached to it (spoke "r1" and "hub"),
runs vantrad in each by its init script with userspace WireGuard, pushes each router's network
("network:cold-start") and shows, refreshed every second until Ctrl-C: per router and interface
the peers with their endpoint, handshake age and BFD state, the routes through the interface,
the health flags, and the last acknowledgement the dev controller received. Then it stops both
daemons and removes the routers and the cloud. Logs are kept in build/demo/.

With --once it waits until the overlay has converged (both interfaces healthy, BFD up, ping
across the tunnel), prints the view once and exits 0; it exits 1 with the reason when that
does not happen within the time limit. Runs as root on Debian 12."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

from routersim import overlay, overlay_view
from routersim.lab import Lab
from routersim.state import SIM_DIR

ROOT = os.path.dirname(SIM_DIR)
BUILD = os.path.join(ROOT, "build")
LOGS = os.path.join(BUILD, "demo")

CONVERGE_SECONDS = 30
REFRESH_SECONDS = 1.0


def prepare():
    """Dependencies and an up-to-date vantrad; a build that is current takes a moment."""
    print("demo: checking dependencies and building vantrad in %s ..." % BUILD, flush=True)
    subprocess.run([os.path.join(ROOT, "scripts", "bootstrap")], check=True)
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", "vantrad", "-j", str(os.cpu_count() or 1)], check=True,
                   stdout=subprocess.DEVNULL)


def converge(overlay_lab, deadline):
    """Waits until no site reports a problem; returns the last problems (empty when converged)."""
    while True:
        found = {site.name: overlay.problems(site) for site in overlay_lab.sites}
        if not any(found.values()) or time.monotonic() > deadline:
            return {name: p for name, p in found.items() if p}
        time.sleep(0.5)


def show_live(overlay_lab):
    tty = sys.stdout.isatty()
    while True:
        started = time.monotonic()
        text = overlay_view.render(overlay_view.collect(overlay_lab))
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
                        help="print the view once the overlay has converged and exit (1 when it does not "
                             "converge within %d s)" % CONVERGE_SECONDS)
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
    # The routers' /usr/sbin/vantrad, which their init scripts start, leads into this build.
    os.environ["ORSO_BUILD_DIR"] = BUILD
    nodes = Lab()
    overlay_lab = overlay.OverlayLab(nodes, LOGS)
    status = 0
    try:
        print("demo: starting the cloud, the dev controller and two routers ...", flush=True)
        overlay_lab.start()
        print("demo: pushing the network to r1 and hub ...", flush=True)
        acks = overlay_lab.cold_start()
        failed = [a for a in acks if not a.get("success")]
        if failed:
            raise RuntimeError("cold start refused: %s" % failed)
        if args.once:
            problems = converge(overlay_lab, time.monotonic() + CONVERGE_SECONDS)
            print(overlay_view.render(overlay_view.collect(overlay_lab)))
            if problems:
                for name, found in problems.items():
                    print("demo: %s: %s" % (name, "; ".join(found)), file=sys.stderr)
                print("demo: the overlay did not converge within %d s (logs in %s)" % (CONVERGE_SECONDS, LOGS),
                      file=sys.stderr)
                status = 1
        else:
            show_live(overlay_lab)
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
            exits = overlay_lab.stop()
        finally:
            nodes.close()
    bad = {name: code for name, code in exits.items() if code != 0}
    if bad:
        print("demo: vantrad did not exit cleanly: %s (logs in %s)" % (bad, LOGS), file=sys.stderr)
        status = 1
    print("demo: routers and cloud removed; logs in %s" % LOGS)
    return status


if __name__ == "__main__":
    sys.exit(main())
