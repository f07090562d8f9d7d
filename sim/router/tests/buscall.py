#!/usr/bin/python3
"""One call on the bus at its default path, run inside a router by the tests:
buscall.py OBJECT METHOD [ARGS_JSON] prints {"status": S, "data": ...} (data null when absent)."""

import json
import socket
import sys

sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect("/var/run/ubus/ubus.sock")
args = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
request = {"op": "call", "seq": 1, "object": sys.argv[1], "method": sys.argv[2], "args": args, "timeout": 5000}
sock.sendall((json.dumps(request) + "\n").encode())
reply = json.loads(sock.makefile("rb").readline())
print(json.dumps({"status": reply["status"], "data": reply.get("data")}))
