"""The ubus JSON bridge: one bus call per connection on the bridge socket, and
the bus object "rpc-bridge" that hands a call to the overlay daemon's RPC
socket. Protocols in sim/README.md."""

import asyncio
import json

from . import status
from .bus import dumps

REQUEST_TIMEOUT_S = 5
# Below the 5 s that bridge clients wait for an answer, so that a hanging
# object is reported as a timeout instead of a silent connection.
CALL_TIMEOUT_MS = 4000
RPC_CONNECT_TIMEOUT_S = 1
RPC_WRITE_TIMEOUT_S = 1
# How long the answer of the RPC socket is read (and dropped) before closing.
RPC_ANSWER_TIMEOUT_S = 2


class Bridge:
    def __init__(self, bus, rpc_socket):
        self.bus = bus
        self.rpc_socket = rpc_socket
        self.tasks = set()

    async def serve(self, reader, writer):
        """One request line, one answer line, close."""
        try:
            line = await asyncio.wait_for(reader.readline(), REQUEST_TIMEOUT_S)
            if line:
                writer.write((dumps(await self.answer(line)) + "\n").encode())
                await writer.drain()
        except (asyncio.TimeoutError, ValueError, ConnectionError):
            pass
        finally:
            writer.close()

    async def answer(self, line):
        try:
            req = json.loads(line)
        except ValueError:
            req = None
        if not isinstance(req, dict):
            return {"id": None, "result": None, "error": status.PARSE_ERROR}
        obj, method, params = req.get("object"), req.get("method"), req.get("params", {})
        if params is None:
            params = {}
        if not isinstance(obj, str) or not isinstance(method, str) or not isinstance(params, dict):
            st, data = status.INVALID_ARGUMENT, None
        else:
            st, data = await self.bus.call(obj, method, params, CALL_TIMEOUT_MS)
        if st:
            return {"id": req.get("id"), "result": None, "error": st}
        return {"id": req.get("id"), "result": data if data is not None else {}, "error": None}

    def methods(self):
        return {"call": self.rpc_call}

    async def rpc_call(self, args):
        """Hands {"method", "params"} to the RPC socket; status 0 once written."""
        method = args.get("method")
        if not isinstance(method, str) or not method:
            return status.INVALID_ARGUMENT, None
        request = {"spec": "vantra.rpc.v1", "id": 1, "method": method, "params": args.get("params", {})}
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_unix_connection(self.rpc_socket), RPC_CONNECT_TIMEOUT_S
            )
        except (OSError, asyncio.TimeoutError):
            return status.CONNECTION_FAILED, None
        try:
            writer.write((dumps(request) + "\n").encode())
            await asyncio.wait_for(writer.drain(), RPC_WRITE_TIMEOUT_S)
        except (OSError, asyncio.TimeoutError):
            writer.close()
            return status.CONNECTION_FAILED, None
        task = asyncio.ensure_future(self._drop_answer(reader, writer))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return status.OK, None

    async def _drop_answer(self, reader, writer):
        """Lets the RPC server write its answer before the connection closes."""
        try:
            await asyncio.wait_for(reader.readline(), RPC_ANSWER_TIMEOUT_S)
        except (asyncio.TimeoutError, ValueError, ConnectionError):
            pass
        finally:
            writer.close()
