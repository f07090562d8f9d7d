"""Runs the simulated bus daemon as a subprocess and talks to it over its sockets."""

import json
import os
import signal
import socket
import subprocess
import time
import uuid
from pathlib import Path

import pytest

UBUSD = Path(__file__).resolve().parents[1] / "ubusd"
PYTHON = "/usr/bin/python3"


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class BusClient:
    """A bus client speaking the daemon's JSON-lines wire format."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.buf = b""
        self.seq = 0
        self.replies = {}
        self.invokes = []

    def close(self):
        self.sock.close()

    def send(self, msg):
        self.sock.sendall((json.dumps(msg) + "\n").encode())

    def recv(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError("no message from the daemon")
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("daemon closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def _pump(self, timeout):
        msg = self.recv(timeout)
        if msg.get("op") == "invoke":
            self.invokes.append(msg)
        else:
            self.replies[msg.get("seq")] = msg

    def submit(self, msg):
        """Sends a request and returns its seq without waiting."""
        self.seq += 1
        self.send(dict(msg, seq=self.seq))
        return self.seq

    def reply(self, seq, timeout=5.0):
        deadline = time.monotonic() + timeout
        while seq not in self.replies:
            self._pump(deadline - time.monotonic())
        return self.replies.pop(seq)

    def call(self, obj, method, args=None, timeout_ms=5000):
        seq = self.submit({"op": "call", "object": obj, "method": method, "args": args or {}, "timeout": timeout_ms})
        msg = self.reply(seq, timeout_ms / 1000 + 5)
        return msg["status"], msg.get("data")

    def lookup(self, obj):
        return self.reply(self.submit({"op": "lookup", "object": obj}))["status"]

    def add_object(self, obj, methods):
        return self.reply(self.submit({"op": "add_object", "object": obj, "methods": methods}))["status"]

    def next_invoke(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not self.invokes:
            self._pump(deadline - time.monotonic())
        return self.invokes.pop(0)


class Daemon:
    def __init__(self, root, description=None, env=None, netns=None):
        self.root = Path(root)
        self.confdir = self.root / "config"
        self.savedir = self.root / "uci-save"
        self.socket = self.root / "run" / "ubus.sock"
        self.bridge_socket = self.root / "run" / "bridge.sock"
        self.call_log = self.root / "calls.log"
        self.description = description
        self.env = env or {}
        self.netns = netns
        self.proc = None
        self.clients = []
        self.confdir.mkdir(parents=True, exist_ok=True)

    def start(self):
        cmd = [PYTHON, str(UBUSD), "--socket", str(self.socket), "--confdir", str(self.confdir),
               "--savedir", str(self.savedir), "--bridge-socket", str(self.bridge_socket),
               "--call-log", str(self.call_log)]  # fmt: skip
        if self.description is not None:
            path = self.root / "description.json"
            path.write_text(json.dumps(self.description))
            cmd += ["--description", str(path)]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        env = dict(os.environ, **self.env)
        self.proc = subprocess.Popen(cmd, env=env)
        wait_for(lambda: self._accepts() or self.proc.poll() is not None, what="the bus socket")
        assert self.proc.poll() is None, "ubusd exited with %s" % self.proc.returncode
        return self

    def _accepts(self):
        # A stale socket file of a killed daemon exists but refuses connections.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(str(self.socket))
                return True
            except OSError:
                return False

    def stop(self):
        for c in self.clients:
            c.close()
        self.clients = []
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                rc = self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise
            assert rc == 0
        self.proc = None

    def client(self):
        c = BusClient(self.socket)
        self.clients.append(c)
        return c

    def calls(self):
        if not self.call_log.exists():
            return []
        return [json.loads(line) for line in self.call_log.read_text().splitlines()]

    def bridge_raw(self, payload, timeout=10.0):
        """Sends raw bytes on the bridge socket, returns everything it answers."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(str(self.bridge_socket))
            s.sendall(payload)
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out

    def bridge(self, obj, method, params=None):
        request = {"id": 1, "object": obj, "method": method, "params": params if params is not None else {}}
        return self.bridge_raw((compact(request) + "\n").encode())


@pytest.fixture
def make_daemon(tmp_path):
    """Factory of started daemons, each in its own directory; all are stopped at the end."""
    daemons = []

    def make(name="d", **kw):
        d = Daemon(tmp_path / name, **kw)
        daemons.append(d)
        return d

    yield make
    for d in daemons:
        d.stop()


@pytest.fixture
def netns():
    """A fresh network namespace, removed afterwards even when the test fails."""
    name = "ubsim-%s" % uuid.uuid4().hex[:10]
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], check=False)
