"""Where each simulated node keeps its state on the host, and how its processes are recognised."""

import json
import os
import re

STATE_ROOT = "/var/lib/orso-sim"
PYTHON = "/usr/bin/python3"
# Inside a router: the description, and the PID namespace the reboot stand-in may end.
RUNTIME_DIR = "/run/simrouter"
SIM_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROUTER_DIR = os.path.join(SIM_DIR, "router")
STANDIN_BIN = os.path.join(ROUTER_DIR, "standins", "bin")
# Inside a node: stand-ins first, then the system's tools.
PATH = STANDIN_BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Inside a router: where the stand-ins record their calls and read their settings; it is the
# node's standins/ directory, so it survives reboots and the host reads it directly.
RECORD_DIR = "/tmp/standins"
NAME_RE = re.compile(r"[a-z0-9][a-z0-9_-]{0,31}\Z")


class SimError(Exception):
    pass


# The sanitizer settings of a test run reach the programs it runs inside nodes.
PASSED_ON = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


def node_environment(extra=None):
    """The environment of processes started inside a node: nothing else of the caller's leaks in."""
    env = {"PATH": PATH, "HOME": "/root", "LANG": "C.UTF-8"}
    env.update({k: os.environ[k] for k in PASSED_ON if k in os.environ})
    env.update(extra or {})
    return env


def check_name(name):
    if not NAME_RE.match(name or ""):
        raise SimError("invalid name %r (lower-case letters, digits, '-' and '_', at most 32)" % (name,))
    return name


def node_dir(name):
    return os.path.join(STATE_ROOT, check_name(name))


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_json(path, doc):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1)
    os.replace(tmp, path)


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (state first), None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The command name may hold spaces and parentheses: split after its closing parenthesis.
    return stat[stat.rindex(")") + 2 :].split()


def proc_start_time(pid):
    """The kernel's start time of a live process (a zombie counts as gone), else None."""
    fields = proc_stat(pid)
    if fields is None or fields[0] == "Z":
        return None
    return int(fields[19])


def ns_inode(pid, kind):
    try:
        return os.stat("/proc/%d/ns/%s" % (pid, kind)).st_ino
    except OSError:  # gone, or a process we may not look into (never one of ours)
        return None


def live_init(state):
    """The host pid of the node's init when that very process still runs, else None."""
    pid = (state or {}).get("pid")
    if not pid or proc_start_time(pid) != state.get("starttime"):
        return None
    if ns_inode(pid, "pid") != state["ns"]["pid"]:
        return None
    return pid


def members(state):
    """Host pids of every process inside any namespace of the running node (its init included).

    Namespace inode numbers are reused once a namespace is freed, so they name the node's
    namespaces only while its init, which holds all of them, runs: for a stopped node (or one
    that stopped during the scan) the answer is empty rather than another node's processes."""
    if live_init(state) is None:
        return []
    wanted = state["ns"]
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if any(ns_inode(pid, k) == v for k, v in wanted.items()):
            found.append(pid)
    return found if live_init(state) is not None else []
