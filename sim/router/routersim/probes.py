"""Small helpers for tests that drive programs inside simulated routers."""

import json
import time

# Run inside a node: one request line on a unix socket, the answer line on stdout.
_LINE_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\\n")
print(s.makefile("rb").readline().decode(), end="")
"""


def request_line(node, path, request):
    """Sends one JSON request line to the unix socket at path inside node; returns the decoded answer."""
    res = node.exec(["python3", "-c", _LINE_CLIENT, path, json.dumps(request)], check=True)
    return json.loads(res.stdout)


def wait_for(what, probe, timeout, interval=0.05):
    """Polls probe until it returns something true and returns that; fails the test after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > deadline:
            assert value, "no %s within %ss" % (what, timeout)
            return value
        time.sleep(interval)

