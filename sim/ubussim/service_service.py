"""procd's `service` object: the instances that init scripts describe with `service set` are
started, respawned by their respawn rules, signalled and stopped (`delete`); `list` shows them.
Reload triggers on UCI configurations run the init script's reload when `reload_config` finds
the configuration changed."""

import asyncio
import hashlib
import json
import os
import re
import signal
import time

from . import status
from .bus import log

# threshold (s), timeout (s), retry (failures before giving up; 0: never give up)
RESPAWN_DEFAULTS = (3600, 5, 5)
TERM_TIMEOUT = 5
NAME_RE = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*\Z")


def _texts(value):
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def _number(value):
    return isinstance(value, int) and not isinstance(value, bool) or isinstance(value, str) and value.isdigit()


def _valid_instance(spec):
    return (isinstance(spec, dict) and _texts(spec.get("command")) and len(spec["command"]) > 0
            and isinstance(spec.get("respawn", []), list) and all(_number(v) for v in spec.get("respawn", []))
            and _number(spec.get("term_timeout", TERM_TIMEOUT)) and isinstance(spec.get("env", {}), dict))


class Instance:
    """One instance: a task that starts the command and restarts it while the respawn rules allow."""

    def __init__(self, service, name, spec, records):
        self.service = service
        self.name = name
        self.spec = spec
        self.records = records
        self.proc = None
        self.exit_code = None
        self.stopping = asyncio.Event()
        self.task = asyncio.ensure_future(self._supervise())

    @property
    def respawn(self):
        if "respawn" not in self.spec:
            return None
        given = [int(v) for v in self.spec["respawn"]]
        return tuple(given[:3]) + RESPAWN_DEFAULTS[len(given):]

    @property
    def running(self):
        return self.proc is not None and self.proc.returncode is None

    def _stream(self, which):
        path = self.records.output(self.service)
        if not self.spec.get(which) or not path:
            return os.open(os.devnull, os.O_WRONLY)
        return os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    async def _spawn(self):
        env = dict(os.environ)
        env.update({k: str(v) for k, v in self.spec.get("env", {}).items()})
        env.update(self.records.extra_env(self.service))
        out, err = self._stream("stdout"), self._stream("stderr")
        try:
            # A session of its own, so that signals reach the instance alone, never its caller.
            return await asyncio.create_subprocess_exec(
                *self.spec["command"], stdin=asyncio.subprocess.DEVNULL, stdout=out, stderr=err,
                cwd="/", env=env, start_new_session=True)
        except OSError as e:
            log("service %s instance %s: cannot start %s: %s" % (self.service, self.name, self.spec["command"][0], e))
            return None
        finally:
            os.close(out)
            os.close(err)

    async def _stopped_within(self, awaitable, timeout=None):
        """True when told to stop before awaitable finished (or the timeout passed)."""
        stop = asyncio.ensure_future(self.stopping.wait())
        work = asyncio.ensure_future(awaitable)
        await asyncio.wait({stop, work}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
        for task in (stop, work):
            task.cancel()
        return self.stopping.is_set()

    async def _terminate(self, proc):
        try:
            proc.send_signal(signal.SIGTERM)
        except ProcessLookupError:  # it ended by itself meanwhile
            return
        try:
            await asyncio.wait_for(proc.wait(), int(self.spec.get("term_timeout", TERM_TIMEOUT)))
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()

    async def _supervise(self):
        failures = 0
        while True:
            started = time.monotonic()
            self.proc = await self._spawn()
            if self.proc is not None:
                if await self._stopped_within(self.proc.wait()):
                    await self._terminate(self.proc)
                    await self.proc.wait()
                    self.records.ended(self.service, self.name, self.proc)
                    return
                self.exit_code = self.proc.returncode
                self.records.ended(self.service, self.name, self.proc)
            if self.respawn is None or self.stopping.is_set():
                return
            threshold, timeout, retry = self.respawn
            failures = failures + 1 if time.monotonic() - started < threshold else 0
            if retry and failures >= retry:
                log("service %s instance %s: failed %d times, not started again" % (self.service, self.name, failures))
                return
            if await self._stopped_within(asyncio.sleep(timeout)):
                return

    async def stop(self):
        self.stopping.set()
        await self.task

    def describe(self):
        info = {"running": self.running}
        if self.running:
            info["pid"] = self.proc.pid
        elif self.exit_code is not None:
            info["exit_code"] = self.exit_code
        info["command"] = self.spec["command"]
        info["term_timeout"] = int(self.spec.get("term_timeout", TERM_TIMEOUT))
        if self.respawn is not None:
            info["respawn"] = dict(zip(("threshold", "timeout", "retry"), self.respawn))
        return info


class Records:
    """What the simulation adds around procd, each optional: output_dir, where each service's
    standard output and error go (<service>.out); env_file, JSON {SERVICE: {NAME: VALUE}} added to
    the instances' environment at each start (tests give a build its test settings there, never
    through the packages' init scripts); exits_file, one JSON line per ended instance, so that a
    test sees an end that a respawn hides from `list`."""

    def __init__(self, output_dir=None, env_file=None, exits_file=None):
        self.output_dir, self.env_file, self.exits_file = output_dir, env_file, exits_file

    def output(self, service):
        return os.path.join(self.output_dir, service + ".out") if self.output_dir else None

    def extra_env(self, service):
        if not self.env_file:
            return {}
        try:
            with open(self.env_file, encoding="utf-8") as f:
                env = json.load(f).get(service, {})
        except FileNotFoundError:
            return {}
        except (OSError, ValueError, AttributeError) as e:
            log("service env %s: %s" % (self.env_file, e))
            return {}
        return {str(k): str(v) for k, v in env.items()} if isinstance(env, dict) else {}

    def ended(self, service, instance, proc):
        """Appends {"service", "instance", "pid", "status" (exit code, or minus the signal),
        "output" (the size of <service>.out then: where its output ends), "time"}."""
        if not self.exits_file:
            return
        path = self.output(service)
        record = {"service": service, "instance": instance, "pid": proc.pid, "status": proc.returncode,
                  "output": os.path.getsize(path) if path and os.path.exists(path) else 0, "time": time.time()}
        with open(self.exits_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


class ServiceService:
    def __init__(self, store, records):
        self.store = store
        self.records = records
        self.services = {}  # name -> {"script", "instances": {name: Instance}, "triggers"}
        self.digests = self._config_digests()

    def methods(self):
        return {"set": self.set, "delete": self.delete, "list": self.list, "signal": self.signal}

    async def set(self, args):
        name, instances = args.get("name"), args.get("instances", {})
        # The name becomes a file name (<name>.out).
        if not isinstance(name, str) or not NAME_RE.match(name) or not isinstance(instances, dict):
            return status.INVALID_ARGUMENT, None
        if not all(_valid_instance(spec) for spec in instances.values()):
            return status.INVALID_ARGUMENT, None
        service = self.services.setdefault(name, {"instances": {}})
        service.update(script=args.get("script"), triggers=args.get("triggers", []))
        old = service["instances"]
        keep = {i: inst for i, inst in old.items()
                if instances.get(i) == inst.spec and not inst.task.done()}
        await asyncio.gather(*(inst.stop() for i, inst in old.items() if i not in keep))
        service["instances"] = {
            i: keep.get(i) or Instance(name, i, spec, self.records) for i, spec in instances.items()}
        return status.OK, None

    async def delete(self, args):
        name, which = args.get("name"), args.get("instance")
        service = self.services.get(name)
        if service is None or (which is not None and which not in service["instances"]):
            return status.NOT_FOUND, None
        names = [which] if which is not None else list(service["instances"])
        await asyncio.gather(*(service["instances"][i].stop() for i in names))
        for i in names:
            del service["instances"][i]
        if which is None:
            del self.services[name]
        return status.OK, None

    async def list(self, args):
        name = args.get("name")
        names = [name] if name in self.services else [] if name is not None else sorted(self.services)
        return status.OK, {
            n: {"instances": {i: inst.describe() for i, inst in self.services[n]["instances"].items()}}
            for n in names}

    async def signal(self, args):
        name, which, sig = args.get("name"), args.get("instance"), args.get("signal", signal.SIGHUP)
        service = self.services.get(name)
        if service is None or (which is not None and which not in service["instances"]):
            return status.NOT_FOUND, None
        if not isinstance(sig, int) or isinstance(sig, bool):
            return status.INVALID_ARGUMENT, None
        for i, inst in service["instances"].items():
            if (which is None or i == which) and inst.running:
                inst.proc.send_signal(sig)
        return status.OK, None

    def _config_digests(self):
        digests = {}
        for config in self.store.configs():
            with open(os.path.join(self.store.confdir, config), "rb") as f:
                digests[config] = hashlib.sha256(f.read()).hexdigest()
        return digests

    def config_reloaded(self):
        """After `uci reload_config`: each configuration changed since the last one fires the
        reload triggers naming it (["config.change", ["if", ["eq", "package", CONFIG],
        ["run_script", SCRIPT, ARGS...]], DELAY]), run in the background."""
        digests = self._config_digests()
        changed = {c for c in set(digests) | set(self.digests) if digests.get(c) != self.digests.get(c)}
        self.digests = digests
        for service in self.services.values():
            for trigger in service.get("triggers") or []:
                try:
                    event, (_, (_, _, config), (action, *argv)), *_ = trigger
                except (TypeError, ValueError):
                    continue
                if event == "config.change" and action == "run_script" and config in changed and _texts(argv):
                    asyncio.ensure_future(self._run_script(argv))

    async def _run_script(self, argv):
        try:
            proc = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.DEVNULL, cwd="/")
        except OSError as e:
            log("reload trigger %s: %s" % (argv, e))
            return
        await proc.wait()
