"""PID 1 of a simulated node.

Started by `unshare` in fresh mount, network, PID, UTS and IPC namespaces with
the node's state directory and a readiness pipe. A router gets a private root
(an overlay over the host's / with its own upper directory, so everything it
writes stays in its state directory), fresh /proc and /sys, private /run,
/tmp and /dev, its LEDs, firewall zone chains, the bus daemon and the SIM
status service. A cloud is a plain network namespace that keeps the host's
files but gets its own /proc, /sys and /run.

Once ready it reports {"pid": host pid, "ns": {...}} on the pipe, then reaps
orphans until it is told to stop: SIGTERM or SIGINT (destroy) or SIGUSR1 (the
reboot stand-in). When it exits the kernel kills every process of the node.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from routersim import simd
from routersim.description import is_volatile, parse
from routersim.state import PYTHON, RECORD_DIR, ROUTER_DIR, RUNTIME_DIR, SIM_DIR, STATE_ROOT, node_environment
from routersim.syscalls import MS_NODEV, MS_NOEXEC, MS_NOSUID, bind, mount, pivot_root_here, umount

BUS_SOCKET = "/var/run/ubus/ubus.sock"
BRIDGE_SOCKET = "/var/run/ubus-rpc-bridge.sock"
DEVICES = ("null", "zero", "full", "random", "urandom", "tty", "net/tun")


def _touch(path):
    with open(path, "a"):
        pass


def _kernel_fs(root):
    mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    # A sysfs mounted from this network namespace lists its own devices in /sys/class/net.
    mount("sysfs", root + "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount("tmpfs", root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")


def _host_trees(root):
    """Keeps the source tree and the build tree visible even when they sit under a path
    the node replaces (a tree under /tmp) or on another file system than /."""
    trees = [t for t in (os.path.dirname(SIM_DIR), os.environ.get("ORSO_BUILD_DIR")) if t and os.path.isdir(t)]
    for tree in trees:
        if not any(tree != other and tree.startswith(other + "/") for other in trees):
            os.makedirs(root + tree, exist_ok=True)
            bind(tree, root + tree, recursive=True)


def _sys_class(root):
    """/sys/class holds only net (of this namespace) and the router's LEDs, which the host lacks."""
    view = root + "/run/.sysfs"
    os.mkdir(view)
    mount("sysfs", view, "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount("tmpfs", root + "/sys/class", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755")
    os.mkdir(root + "/sys/class/net")
    os.mkdir(root + "/sys/class/leds")
    bind(view + "/class/net", root + "/sys/class/net")
    umount(view)
    os.rmdir(view)


def _dev(root):
    dev = root + "/dev"
    mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755")
    os.mkdir(dev + "/net")
    for name in DEVICES:
        _touch(dev + "/" + name)
        bind("/dev/" + name, dev + "/" + name)
    os.mkdir(dev + "/pts")
    mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620")
    os.symlink("pts/ptmx", dev + "/ptmx")
    os.mkdir(dev + "/shm")
    mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, dev + "/" + name)


def _router_root(state_dir):
    root = state_dir + "/root"
    mount("overlay", root, "overlay", 0,
          "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (state_dir, state_dir))
    _kernel_fs(root)
    mount("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    _sys_class(root)
    _dev(root)
    # Other nodes' state stays out of sight; this node's records come in at /tmp/standins.
    mount("tmpfs", root + STATE_ROOT, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700")
    os.mkdir(root + RECORD_DIR)
    bind(state_dir + "/standins", root + RECORD_DIR)
    _host_trees(root)
    os.chdir(root)
    pivot_root_here()
    os.chdir("/")


def _place_files(desc):
    """Files under volatile paths are lost at every boot and placed again; the others were
    written into the upper directory when the router was created."""
    for path, spec in desc["files"].items():
        if is_volatile(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(spec["content"])
            os.chmod(path, spec["mode"])


def _leds(desc):
    for name, brightness in desc["leds"].items():
        os.mkdir("/sys/class/leds/" + name)
        with open("/sys/class/leds/%s/brightness" % name, "w") as f:
            f.write("%d\n" % brightness)


def _modems(desc):
    """Modem device names in /dev, as plain empty files: what the router lists is only the names,
    and a device node with a modem's real numbers would reach a driver of the host's."""
    for name in desc["modems"]:
        os.makedirs(os.path.dirname("/dev/" + name), exist_ok=True)
        with open("/dev/" + name, "x"):
            pass
        os.chmod("/dev/" + name, 0o600)


def _wait_for(path, proc, what):
    deadline = time.monotonic() + 10
    while not os.path.exists(path):
        if proc.poll() is not None:
            raise RuntimeError("%s exited with status %d" % (what, proc.returncode))
        if time.monotonic() > deadline:
            raise RuntimeError("%s did not create %s" % (what, path))
        time.sleep(0.005)


def _bus():
    proc = subprocess.Popen(
        [PYTHON, SIM_DIR + "/ubusd", "--socket", BUS_SOCKET, "--confdir", "/etc/config",
         "--savedir", "/tmp/.uci", "--description", RUNTIME_DIR + "/description.json",
         "--bridge-socket", BRIDGE_SOCKET, "--call-log", RECORD_DIR + "/ubus.log",
         "--service-output", RECORD_DIR, "--service-env", RECORD_DIR + "/service-env.json",
         "--service-exits", RECORD_DIR + "/service-exits.log"],
        env=node_environment(), stdin=subprocess.DEVNULL)
    _wait_for(BUS_SOCKET, proc, "ubusd")


def _services():
    """Starts the enabled services, as the boot sequence does from the S?? links in /etc/rc.d."""
    links = sorted(os.listdir("/etc/rc.d")) if os.path.isdir("/etc/rc.d") else []
    for link in links:
        if re.match(r"S[0-9]{2}", link):
            subprocess.run(["/etc/init.d/" + link[3:], "boot"], env=node_environment(),
                           stdin=subprocess.DEVNULL, check=False)


def _boot_router(state_dir):
    with open(state_dir + "/description.json", encoding="utf-8") as f:
        text = f.read()
    desc = parse(json.loads(text))
    _router_root(state_dir)
    socket.sethostname(desc["board"].get("hostname") or os.path.basename(state_dir))
    os.makedirs(RUNTIME_DIR)
    with open(RUNTIME_DIR + "/description.json", "w", encoding="utf-8") as f:
        f.write(text)
    # The reboot stand-in acts only where this file names its own PID namespace.
    with open(RUNTIME_DIR + "/pidns", "w") as f:
        f.write("%d\n" % os.stat("/proc/self/ns/pid").st_ino)
    _place_files(desc)
    _leds(desc)
    _modems(desc)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open(ROUTER_DIR + "/routersim/firewall.rules", "rb") as rules:
        subprocess.run(["iptables-restore", "--noflush"], stdin=rules, check=True)
    _bus()
    if desc["sims"]:
        threading.Thread(target=simd.serve, args=(simd.listen(), desc["sims"]), daemon=True).start()
    _services()


def _boot_cloud(state_dir):
    _kernel_fs("")
    socket.sethostname(os.path.basename(state_dir))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Routers attached to the cloud reach each other through it.
    with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
        f.write("1\n")


def _stop(signum, frame):
    os._exit(0)


def main():
    state_dir, ready_fd = sys.argv[1], int(sys.argv[2])
    with os.fdopen(ready_fd, "w") as ready:
        try:
            # Read before a fresh /proc hides the host's view of this process.
            host_pid = int(os.readlink("/proc/self"))
            ns = {k: os.stat("/proc/self/ns/" + k).st_ino for k in ("mnt", "net", "pid")}
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1):
                signal.signal(sig, _stop)
            with open(state_dir + "/node.json", encoding="utf-8") as f:
                kind = json.load(f)["kind"]
            if kind == "router":
                _boot_router(state_dir)
            else:
                _boot_cloud(state_dir)
        except Exception as e:  # reported to the creator, who then tears the node down
            ready.write(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}) + "\n")
            return 1
        ready.write(json.dumps({"pid": host_pid, "ns": ns}) + "\n")
    while True:
        try:
            os.wait()
        except ChildProcessError:
            # Nothing to reap until an orphan arrives.
            time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
