"""The `ubus` command of a router, as far as init scripts and tests use it:
`ubus [-s SOCKET] [-t SECONDS] call OBJECT METHOD [JSON]`. The reply is printed as indented
JSON; a failure prints "Command failed: <status text>" on stderr and exits with the status."""

import json
import os
import socket
import sys

from routersim.state import SIM_DIR

sys.path.insert(0, SIM_DIR)
from ubussim import status  # noqa: E402

DEFAULT_SOCKET = "/var/run/ubus/ubus.sock"
USAGE = "Usage: ubus [-s <socket>] [-t <timeout>] call <path> <method> [<message>]\n"


def _options(args):
    sock, timeout = os.environ.get("UBUS_SOCKET") or DEFAULT_SOCKET, 30
    while len(args) >= 2 and args[0] in ("-s", "-t"):
        if args[0] == "-s":
            sock = args[1]
        else:
            timeout = int(args[1])
        args = args[2:]
    return sock, timeout, args


def _call(path, obj, method, args, timeout):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(path)
    except OSError:
        return None, None
    request = {"op": "call", "seq": 1, "object": obj, "method": method, "args": args, "timeout": timeout * 1000}
    with conn, conn.makefile("rb") as replies:
        conn.sendall((json.dumps(request) + "\n").encode())
        for line in replies:
            reply = json.loads(line)
            if reply.get("op") == "reply" and reply.get("seq") == 1:
                return reply["status"], reply.get("data")
    return status.NO_DATA, None


def main(args):
    try:
        path, timeout, args = _options(args)
    except ValueError:
        args = []
    if len(args) not in (3, 4) or args[0] != "call":
        sys.stderr.write(USAGE)
        return 1
    try:
        message = json.loads(args[3]) if len(args) == 4 else {}
    except ValueError:
        message = None
    if not isinstance(message, dict):
        sys.stderr.write("Command failed: %s\n" % status.text(status.PARSE_ERROR))
        return status.PARSE_ERROR
    st, data = _call(path, args[1], args[2], message, timeout)
    if st is None:
        sys.stderr.write("Failed to connect to ubus\n")
        return 255
    if st != status.OK:
        sys.stderr.write("Command failed: %s\n" % status.text(st))
        return st
    if data is not None:
        sys.stdout.write(json.dumps(data, indent="\t", ensure_ascii=False) + "\n")
    return 0
