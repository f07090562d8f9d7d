"""A router's services as procd's `service` object sees them: their instances (`service list`
through the router's `ubus` command), the calls that changed them (the bus's call log), the ends
of their instances, and the daemons of the packages started by their own init scripts."""

import json
import os
import shutil

from routersim.probes import wait_for
from routersim.state import write_json

# Files of the router's record directory (/tmp/standins) that the simulated procd reads and writes.
ENV_FILE = "service-env.json"
EXITS = "service-exits"


def instances(router, name):
    """INSTANCE -> {"running", "pid" (while running), "command", ...}; {} for an unknown service."""
    res = router.exec(["ubus", "call", "service", "list", json.dumps({"name": name})], check=True)
    return json.loads(res.stdout or "{}").get(name, {}).get("instances", {})


def pid(router, name, instance="instance1"):
    """The pid of a running instance, else None."""
    return instances(router, name).get(instance, {}).get("pid")


def changes(router):
    """(method, service name) of every set, delete and signal call so far, oldest first."""
    return [(c["method"], c["args"].get("name")) for c in router.calls("ubus")
            if c["object"] == "service" and c["method"] != "list"]


def exits(router, name):
    """The ends of the service's instances, oldest first: {"instance", "pid", "status" (exit code,
    or minus the signal), "output" (where its output in <name>.out ends), "time"}."""
    return [e for e in router.calls(EXITS) if e["service"] == name]


def current_output(router, name):
    """The output since the service's last run ended: the current run's while one runs."""
    ended = exits(router, name)
    try:
        with open(os.path.join(router.dir, "standins", name + ".out"), "rb") as f:
            f.seek(ended[-1]["output"] if ended else 0)
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def set_env(router, name, env):
    """Variables procd adds to the service's instances from their next start on: the test
    settings of a build (never in the packages' init scripts)."""
    path = os.path.join(router.dir, "standins", ENV_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        doc = {}
    doc[name] = env
    write_json(path, doc)


def set_program(router, path, program):
    """Points the router's program path (/usr/sbin/fleetd) at another build of it."""
    router.exec(["ln", "-sfn", program, path], check=True)


class Service:
    """A package's daemon started in a router as an operator starts it (`/etc/init.d/NAME start`);
    procd runs it, respawns it when its init script asks for that, and appends its standard output
    and error to /tmp/standins/NAME.out. The object follows one run (one process) at a time: its
    pid, its output, its exit status. stop() saves that output as out_dir/<label>.out."""

    def __init__(self, router, name, out_dir, label):
        self.router, self.name = router, name
        self.saved = os.path.join(out_dir, label + ".out")
        self.path = os.path.join(router.dir, "standins", name + ".out")
        self.offset = os.path.getsize(self.path) if os.path.exists(self.path) else 0
        seen = len(exits(router, name))
        router.exec(["/etc/init.d/" + name, "start"], check=True)
        # An instance may end before `list` shows it running: its end record names it then.
        self.pid = wait_for("%s started" % name, lambda: pid(router, name) or next(
            (e["pid"] for e in exits(router, name)[seen:]), None), 10)

    def _end(self):
        return next((e for e in exits(self.router, self.name) if e["pid"] == self.pid), None)

    def text(self):
        """The output of this run."""
        end = self._end()
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read(end["output"] - self.offset) if end else f.read()
        return data.decode("utf-8", errors="replace")

    def running(self):
        """True while this run's process runs."""
        return pid(self.router, self.name) == self.pid

    def host_pid(self):
        """This run's pid on the host, where it is measured from outside; None once it ended."""
        namespace = os.readlink("/proc/%d/ns/pid" % self.router.pid)
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/ns/pid" % entry) != namespace:
                    continue
                with open("/proc/%s/status" % entry, encoding="utf-8") as f:
                    nspid = next(line for line in f if line.startswith("NSpid:")).split()
            except OSError:  # ended meanwhile, or not ours to look into
                continue
            if int(nspid[-1]) == self.pid:
                return int(entry)
        return None

    def wait_exit(self, timeout):
        """The exit status (minus the signal) once this run ended."""
        return wait_for("the end of %s (pid %d)" % (self.name, self.pid), self._end, timeout)["status"]

    def wait_respawn(self, timeout):
        """Once this run ended: waits until procd started the service again and follows that run."""
        self.wait_exit(timeout)
        self.offset = self._end()["output"]
        self.pid = wait_for("%s started again" % self.name, lambda: pid(self.router, self.name), timeout)

    def kill(self):
        """SIGKILL (no clean-up) to this run; returns once procd saw it end."""
        self.router.exec(["kill", "-KILL", str(self.pid)], check=True)
        return self.wait_exit(10)

    def stop(self):
        """`/etc/init.d/NAME stop` (answers once the instances ended); saves the output and returns
        this run's exit status."""
        if self.router.running:
            self.router.exec(["/etc/init.d/" + self.name, "stop"], check=True)
        if os.path.exists(self.path):
            shutil.copyfile(self.path, self.saved)
        end = self._end()
        return end["status"] if end else None
