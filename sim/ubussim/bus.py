"""The bus: built-in services, objects registered by clients, and the JSON-lines
connections of bus clients (see sim/README.md for the wire format)."""

import asyncio
import itertools
import json
import sys
import traceback

from . import status

DEFAULT_TIMEOUT_MS = 30000
# Largest accepted request line; whole configurations travel in one line.
LINE_LIMIT = 16 * 1024 * 1024


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def log(msg):
    print("ubusd: " + msg, file=sys.stderr, flush=True)


class Bus:
    def __init__(self, call_log=None):
        # object name -> {method name -> async handler(args) -> (status, data or None)}
        self.services = {}
        # object name -> (owning Connection, set of method names)
        self.registered = {}
        self.call_log = call_log
        self._invoke_seq = itertools.count(1)

    def add_service(self, name, methods):
        self.services[name] = methods

    def has_object(self, name):
        return name in self.services or name in self.registered

    async def call(self, obj, method, args, timeout_ms=DEFAULT_TIMEOUT_MS):
        """Routes one call; returns (status, data or None)."""
        st, data = await self._route(obj, method, args, timeout_ms)
        if self.call_log:
            with open(self.call_log, "a", encoding="utf-8") as f:
                f.write(dumps({"object": obj, "method": method, "args": args, "status": st}) + "\n")
        return st, data

    async def _route(self, obj, method, args, timeout_ms):
        if obj in self.services:
            handler = self.services[obj].get(method)
            if handler is None:
                return status.METHOD_NOT_FOUND, None
            try:
                return await handler(args)
            except Exception:
                log("%s %s failed:\n%s" % (obj, method, traceback.format_exc()))
                return status.UNKNOWN_ERROR, None
        if obj in self.registered:
            owner, methods = self.registered[obj]
            if method not in methods:
                return status.METHOD_NOT_FOUND, None
            return await owner.invoke(next(self._invoke_seq), obj, method, args, timeout_ms)
        return status.NOT_FOUND, None

    async def serve(self, reader, writer):
        await Connection(self, reader, writer).run()


class Connection:
    """One bus client."""

    def __init__(self, bus, reader, writer):
        self.bus = bus
        self.reader = reader
        self.writer = writer
        self.objects = []
        self.pending = {}  # invoke seq -> future of (status, data)
        self.tasks = set()

    def send(self, msg):
        if not self.writer.is_closing():
            self.writer.write((dumps(msg) + "\n").encode())

    def reply(self, seq, st, data=None):
        msg = {"op": "reply", "seq": seq, "status": st}
        if data is not None:
            msg["data"] = data
        self.send(msg)

    async def invoke(self, seq, obj, method, args, timeout_ms):
        fut = asyncio.get_running_loop().create_future()
        self.pending[seq] = fut
        self.send({"op": "invoke", "seq": seq, "object": obj, "method": method, "args": args})
        try:
            return await asyncio.wait_for(fut, timeout_ms / 1000)
        except asyncio.TimeoutError:
            return status.TIMEOUT, None
        finally:
            self.pending.pop(seq, None)

    async def run(self):
        try:
            while True:
                try:
                    line = await self.reader.readline()
                except (ValueError, asyncio.LimitOverrunError, ConnectionError):
                    break
                if not line:
                    break
                self.handle(line)
        finally:
            self.close()

    def close(self):
        for name in self.objects:
            self.bus.registered.pop(name, None)
        # Calls waiting on this client's objects would never be answered.
        for fut in self.pending.values():
            if not fut.done():
                fut.set_result((status.TIMEOUT, None))
        self.writer.close()

    def handle(self, line):
        try:
            msg = json.loads(line)
        except ValueError:
            log("ignoring a line that is not JSON")
            return
        if not isinstance(msg, dict):
            log("ignoring a line that is not a JSON object")
            return
        seq = msg.get("seq")
        op = msg.get("op")
        if op == "result":
            fut = self.pending.get(seq)
            if fut is not None and not fut.done():
                st = msg.get("status", status.OK)
                fut.set_result((st if isinstance(st, int) else status.UNKNOWN_ERROR, msg.get("data")))
        elif op == "lookup":
            obj = msg.get("object")
            if not isinstance(obj, str):
                self.reply(seq, status.INVALID_ARGUMENT)
            else:
                self.reply(seq, status.OK if self.bus.has_object(obj) else status.NOT_FOUND)
        elif op == "add_object":
            self.add_object(seq, msg.get("object"), msg.get("methods"))
        elif op == "call":
            task = asyncio.ensure_future(self.call(seq, msg))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
        else:
            self.reply(seq, status.INVALID_COMMAND)

    def add_object(self, seq, name, methods):
        if (
            not isinstance(name, str)
            or not name
            or not isinstance(methods, list)
            or not all(isinstance(m, str) for m in methods)
            or self.bus.has_object(name)
        ):
            self.reply(seq, status.INVALID_ARGUMENT)
            return
        self.bus.registered[name] = (self, set(methods))
        self.objects.append(name)
        self.reply(seq, status.OK)

    async def call(self, seq, msg):
        obj, method = msg.get("object"), msg.get("method")
        args = msg.get("args", {})
        timeout = msg.get("timeout")
        if not isinstance(obj, str) or not isinstance(method, str) or not isinstance(args, dict):
            self.reply(seq, status.INVALID_ARGUMENT)
            return
        if not isinstance(timeout, int) or isinstance(timeout, bool) or timeout <= 0:
            timeout = DEFAULT_TIMEOUT_MS
        st, data = await self.bus.call(obj, method, args, timeout)
        self.reply(seq, st, data)
