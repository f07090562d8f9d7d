"""Host side of the simulated nodes: create, boot, enter, wire, list and destroy.

A node is a set of namespaces held by its init process (routersim.init); nothing of it
is named on the host (no /run/netns entries, no mounts), so when init ends the kernel
removes everything, and the state directory under /var/lib/orso-sim is all that is left.
"""

import dataclasses
import json
import os
import select
import shutil
import signal
import subprocess
import time

from routersim import description as router_description
from routersim.state import (
    PYTHON,
    ROUTER_DIR,
    SIM_DIR,
    STATE_ROOT,
    SimError,
    check_name,
    live_init,
    members,
    node_dir,
    node_environment,
    proc_start_time,
    proc_stat,
    read_json,
    write_json,
)

READY_TIMEOUT = 15
OPENWRT_RT_TABLES = """#
# reserved values
#
128\tprelocal
255\tlocal
254\tmain
253\tdefault
0\tunspec
#
# local
#
#1\tinr.ruhep
"""
REPO_DIR = os.path.dirname(SIM_DIR)
# Files the project's packages install on a router, straight from the source tree: the init
# scripts run as they are, under the simulated procd.
PACKAGE_FILES = {
    "/etc/rc.common": ROUTER_DIR + "/openwrt/etc/rc.common",
    "/lib/functions/procd.sh": ROUTER_DIR + "/openwrt/lib/functions/procd.sh",
    "/etc/init.d/vantrad": REPO_DIR + "/packaging/openwrt/vantrad/files/vantrad.init",
    "/etc/init.d/fleetd": REPO_DIR + "/packaging/openwrt/fleetd/files/fleetd.init",
}
# The packages' programs, from the build tree named by ORSO_BUILD_DIR.
PROGRAMS = {"/usr/sbin/vantrad": "vantrad", "/usr/sbin/vantractl": "vantractl", "/usr/sbin/fleetd": "fleetd", "/usr/bin/updater": "updater"}
# Keepers (the `unshare` parent of each init) started by this process, reaped on destroy.
_keepers = {}


def _run(argv, **kw):
    res = subprocess.run(argv, capture_output=True, text=True, **kw)
    if res.returncode != 0:
        raise SimError("%s: %s" % (" ".join(argv), (res.stderr or res.stdout).strip()))
    return res


class NodeProcess(subprocess.Popen):
    """A process started inside a node. Its direct child is nsenter on the host, which
    does not pass signals on: signals go to the process inside instead."""

    def _inner(self):
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and self.poll() is None:
            for entry in os.listdir("/proc"):
                fields = proc_stat(int(entry)) if entry.isdigit() else None
                if fields and int(fields[1]) == self.pid:
                    return int(entry)
            time.sleep(0.01)
        return None

    def send_signal(self, sig):
        inner = self._inner()
        if inner is not None:
            try:
                os.kill(inner, sig)
            except ProcessLookupError:
                pass


class Node:
    kind = None

    def __init__(self, name):
        self.name = check_name(name)
        self.dir = node_dir(name)

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.name)

    @property
    def info(self):
        return read_json(self.dir + "/node.json", {})

    @property
    def pid(self):
        """Host pid of the node's init; SimError when the node does not run."""
        pid = live_init(self.info)
        if pid is None:
            raise SimError("%s is not running" % self.name)
        return pid

    @property
    def running(self):
        return live_init(self.info) is not None

    # Namespaces entered by exec; the PID namespace always, so that nothing started in a
    # node can reach the host (a reboot(2) there ends only the node).
    NAMESPACES = ("-m", "-n", "-p", "-u", "-i")

    def nsenter(self, cmd):
        return ["nsenter", "-t", str(self.pid), *self.NAMESPACES, "--", *cmd]

    def exec(self, cmd, input=None, env=None, timeout=60, check=False):
        """Runs cmd inside the node (cwd /, stand-ins first on PATH) and returns its CompletedProcess."""
        res = subprocess.run(self.nsenter(cmd), input=input, env=node_environment(env), cwd="/",
                             capture_output=True, text=True, timeout=timeout)
        if check and res.returncode != 0:
            raise SimError("%s: %s exited with %d: %s" % (self.name, cmd, res.returncode, res.stderr.strip()))
        return res

    def spawn(self, cmd, env=None, **popen_kw):
        """Starts cmd inside the node without waiting; terminate() and kill() reach the process inside."""
        popen_kw.setdefault("stdin", subprocess.DEVNULL)
        return NodeProcess(self.nsenter(cmd), env=node_environment(env), cwd="/", **popen_kw)

    def wait_stopped(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.running:
            if time.monotonic() > deadline:
                raise SimError("%s still runs after %ss" % (self.name, timeout))
            time.sleep(0.02)
        _reap_keeper(self.name)

    def boot(self):
        """Starts the node (again, after a reboot) from its state directory."""
        if self.running:
            raise SimError("%s is already running" % self.name)
        _reap_keeper(self.name)
        _launch(self)
        for link in read_json(self.dir + "/wires.json", []):
            other = link["b"] if link["a"]["node"] == self.name else link["a"]
            if other["node"] == self.name or open_node(other["node"]).running:
                # The kernel removes the peer of the old link only once the old namespace is freed.
                _wait_link_gone(other)
                _connect(Link(**link["a"]), Link(**link["b"]))
        return self


class Cloud(Node):
    """A plain network namespace (with its own PID namespace, /proc, /sys and /run) that keeps the host's files."""

    kind = "cloud"


class Router(Node):
    kind = "router"

    @property
    def description(self):
        return read_json(self.dir + "/description.json")

    def read_file(self, path):
        return self.exec(["cat", "--", path], check=True).stdout

    def write_file(self, path, content, mode=0o644):
        """Writes a router file; a symbolic link there (the packages' files and programs lead into
        the source and build trees) is replaced, never written through."""
        script = 'mkdir -p "$(dirname "$1")" && { [ ! -L "$1" ] || rm "$1"; } && cat > "$1" && chmod "$2" "$1"'
        self.exec(["sh", "-c", script, "sh", path, "%o" % mode], input=content, check=True)

    def calls(self, tool):
        """The recorded calls of a stand-in (or "simd", "ubus", "init.d.<service>"), oldest first."""
        try:
            with open("%s/standins/%s.log" % (self.dir, tool), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def configure(self, tool, spec):
        """Sets what a stand-in prints and returns from its next call on (see the README)."""
        router_description.check_standin(tool, spec)
        write_json("%s/standins/%s.json" % (self.dir, tool), spec)


@dataclasses.dataclass
class Link:
    """One end of a veth link: the node, the interface name there, and optionally an
    address (CIDR) and a default gateway reached through it."""

    node: str
    ifname: str
    address: str = None
    gateway: str = None


def _node_class(kind):
    return {"router": Router, "cloud": Cloud}[kind]


def open_node(name):
    info = read_json(node_dir(name) + "/node.json")
    if info is None:
        raise SimError("no node named %s" % name)
    return _node_class(info["kind"])(name)


def _reap_keeper(name):
    keeper = _keepers.pop(name, None)
    if keeper is not None:
        try:
            keeper.wait(timeout=1)  # it ends by itself once its init has ended
        except subprocess.TimeoutExpired:
            keeper.kill()
            keeper.wait()


def _launch(node):
    info = node.info
    r, w = os.pipe()
    with open(node.dir + "/console.log", "ab") as console:
        keeper = subprocess.Popen(
            ["unshare", "--mount", "--net", "--pid", "--uts", "--ipc", "--fork", "--kill-child",
             "--propagation", "private", "--", PYTHON, "-m", "routersim.init", node.dir, str(w)],
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=console, stderr=console, cwd="/",
            env=node_environment({"PYTHONPATH": ROUTER_DIR, "ORSO_BUILD_DIR": os.environ.get("ORSO_BUILD_DIR", "")}),
            start_new_session=True)
    os.close(w)
    _keepers[node.name] = keeper
    info.update(keeper=keeper.pid, keeper_starttime=proc_start_time(keeper.pid), pid=None, ns={})
    write_json(node.dir + "/node.json", info)
    answer = b""
    deadline = time.monotonic() + READY_TIMEOUT
    with os.fdopen(r, "rb") as ready:
        while not answer.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([ready], [], [], max(0, deadline - time.monotonic()))[0]:
                chunk = os.read(r, 4096)
                if not chunk:
                    break
                answer += chunk
    try:
        report = json.loads(answer)
    except ValueError:
        report = {"error": "no readiness report within %ss" % READY_TIMEOUT}
    if "error" in report:
        raise SimError("%s did not start: %s (see %s/console.log)" % (node.name, report["error"], node.dir))
    info.update(pid=report["pid"], starttime=proc_start_time(report["pid"]), ns=report["ns"],
                boots=info.get("boots", 0) + 1)
    write_json(node.dir + "/node.json", info)


def _new_node(cls, name):
    check_name(name)
    os.makedirs(STATE_ROOT, mode=0o755, exist_ok=True)
    try:
        os.mkdir(node_dir(name), 0o700)
    except FileExistsError:
        raise SimError("%s already exists" % name) from None
    node = cls(name)
    write_json(node.dir + "/node.json", {"name": name, "kind": cls.kind})
    return node


def _upper_path(upper, path):
    """Where a router path lives in the upper directory: below the host's symlinked directories
    (/lib is /usr/lib), which a real directory of that name in the upper directory would hide.
    Whatever is there already (a package's link) is replaced."""
    target = upper + os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
    os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
    if os.path.lexists(target):
        os.unlink(target)
    return target


def _write_upper(upper, path, content, mode=0o644):
    target = _upper_path(upper, path)
    with open(target, "w", encoding="utf-8") as f:
        f.write(content)
    os.chmod(target, mode)


def _opaque_dir(upper, path):
    """A directory of the router that shows nothing of the host's directory of that name."""
    os.makedirs(upper + path, mode=0o755)
    os.setxattr(upper + path, "trusted.overlay.opaque", b"y")


def _prepare_router(node, doc, desc):
    """The router's first flash contents: written into its upper directory before the first boot."""
    for sub in ("upper", "work", "root", "standins"):
        os.mkdir(node.dir + "/" + sub, 0o755)
    with open(node.dir + "/description.json", "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)
    upper = node.dir + "/upper"
    for path in ("/etc/config", "/etc/init.d", "/etc/rc.d", "/overlay"):
        _opaque_dir(upper, path)
    _write_upper(upper, "/etc/iproute2/rt_tables", OPENWRT_RT_TABLES)
    for path, source in PACKAGE_FILES.items():
        os.symlink(source, _upper_path(upper, path))
    build = os.environ.get("ORSO_BUILD_DIR")
    for path, program in PROGRAMS.items() if build else ():
        os.symlink(os.path.join(build, "bin", program), _upper_path(upper, path))
    for path, spec in desc["files"].items():
        if not router_description.is_volatile(path):
            _write_upper(upper, path, spec["content"], spec["mode"])
    for tool, spec in desc["standins"].items():
        write_json("%s/standins/%s.json" % (node.dir, tool), spec)


def create_router(name, doc):
    """Creates and boots a router from its description (a dict, see the README)."""
    desc = router_description.parse(doc)
    node = _new_node(Router, name)
    try:
        _prepare_router(node, doc, desc)
        _launch(node)
    except BaseException:
        destroy(name)
        raise
    return node


def create_cloud(name):
    node = _new_node(Cloud, name)
    try:
        _launch(node)
    except BaseException:
        destroy(name)
        raise
    return node


def _configure_end(end):
    node = open_node(end.node)
    script = ["link set dev %s up" % end.ifname]
    if end.address:
        script.append("address add %s dev %s" % (end.address, end.ifname))
    if end.gateway:
        script.append("route replace default via %s dev %s" % (end.gateway, end.ifname))
    _run(["nsenter", "-t", str(node.pid), "-n", "ip", "-batch", "-"], input="\n".join(script) + "\n")


def _wait_link_gone(end, timeout=5):
    pid = str(open_node(end["node"]).pid)
    deadline = time.monotonic() + timeout
    while subprocess.run(["nsenter", "-t", pid, "-n", "ip", "link", "show", "dev", end["ifname"]],
                         capture_output=True).returncode == 0:
        if time.monotonic() > deadline:
            raise SimError("%s still has %s" % (end["node"], end["ifname"]))
        time.sleep(0.02)


def _connect(a, b):
    _run(["ip", "link", "add", a.ifname, "netns", str(open_node(a.node).pid), "type", "veth",
          "peer", "name", b.ifname, "netns", str(open_node(b.node).pid)])
    _configure_end(a)
    _configure_end(b)


def wire(a, b):
    """Joins two running nodes with a veth link (Link ends); the link comes back when either reboots."""
    _connect(a, b)
    record = {"a": dataclasses.asdict(a), "b": dataclasses.asdict(b)}
    for name in {a.node, b.node}:
        path = node_dir(name) + "/wires.json"
        write_json(path, read_json(path, []) + [record])


def list_nodes():
    """[{"name", "kind", "running", "pid"}] of every node with a state directory."""
    out = []
    for name in sorted(os.listdir(STATE_ROOT)) if os.path.isdir(STATE_ROOT) else []:
        info = read_json(os.path.join(STATE_ROOT, name, "node.json"), {})
        pid = live_init(info)
        out.append({"name": name, "kind": info.get("kind"), "running": pid is not None, "pid": pid})
    return out


def _gone(pids, timeout):
    deadline = time.monotonic() + timeout
    while any(proc_start_time(p) is not None for p in pids):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def _kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _kill_members(name, info):
    """Kills every process of the node and waits until all are gone. The keeper is left
    to reap init and end by itself, so that no init is handed to the host's PID 1."""
    keeper = info.get("keeper")
    pids = [p for p in members(info) if p != keeper]
    _kill(pids)
    if not _gone(pids, 10):
        raise SimError("processes %s of %s do not end" % (pids, name))
    if name in _keepers:
        _reap_keeper(name)
    elif keeper and proc_start_time(keeper) == info.get("keeper_starttime") and not _gone([keeper], 1):
        _kill([keeper])  # its init never came up


def destroy(name):
    """Removes a node entirely: its processes (so its namespaces and mounts), the wires
    to it recorded by other nodes, and its state directory. Does nothing for an unknown name."""
    path = node_dir(name)
    info = read_json(path + "/node.json", {})
    _kill_members(name, info)
    for link in read_json(path + "/wires.json", []):
        for end in (link["a"], link["b"]):
            other = node_dir(end["node"]) + "/wires.json"
            if end["node"] != name and os.path.exists(other):
                write_json(other, [w for w in read_json(other, []) if name not in (w["a"]["node"], w["b"]["node"])])
    if os.path.exists(path):
        shutil.rmtree(path)


def destroy_all():
    for entry in list_nodes():
        destroy(entry["name"])
