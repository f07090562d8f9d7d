"""vantrad in a simulated router: it reads its settings from UCI through the bus bridge, re-reads
them when the agent's way of telling it (rpc-bridge "call" of "runtime.updated") is used, serves
them on its RPC socket, and ends cleanly on SIGTERM."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.probes import request_line, wait_for  # noqa: E402
from routersim.pytest_plugin import sim_lab, sim_router  # noqa: E402,F401  (fixtures)

VANTRAD = os.path.join(os.environ["ORSO_BUILD_DIR"], "bin", "vantrad")
SOCKET = "/var/run/vantra.sock"

def bus_call(router, obj, method, args):
    request = {"op": "call", "seq": 1, "object": obj, "method": method, "args": args, "timeout": 5000}
    return request_line(router, "/var/run/ubus/ubus.sock", request)


def uci_set(router, **options):
    for name, value in options.items():
        router.exec(["uci", "set", "vantrad.globals.%s=%s" % (name, value)], check=True)
    router.exec(["uci", "commit", "vantrad"], check=True)


def runtime_get(router):
    answer = request_line(router, SOCKET, {"spec": "vantra.rpc.v1", "id": 1, "method": "runtime.get"})
    assert answer["spec"] == "vantra.rpc.v1" and answer["id"] == 1
    return answer["result"]


def runtime_where(router, pred):
    """The result of runtime.get once pred holds for it, else None."""
    result = runtime_get(router)
    return result if pred(result) else None


def malloc_heaps(pid):
    """glibc's extra malloc heaps of a process: anonymous mappings that start on a 64 MiB
    boundary and, with their reserved tail, fill it."""
    heap = 64 << 20
    spans = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 5:  # no file name
                start, end = (int(x, 16) for x in fields[0].split("-"))
                spans.append((start, end, fields[1]))
    return [s for s, e, perm in spans if perm == "rw-p" and s % heap == 0 and
            (e == s + heap or any(s2 == e and e2 == s + heap and p2 == "---p" for s2, e2, p2 in spans))]


def test_settings_from_uci_follow_runtime_updated(sim_lab):
    r = sim_lab.router("ORSO-RX5")
    uci_set(r, sio_url="https://203.0.113.1:8443/a", mac_address="02:52:58:35:00:01",
            tenant_id="tenant-1", tls_skip_verify="1")
    daemon = r.spawn([VANTRAD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for("socket", lambda: r.exec(["test", "-S", SOCKET]).returncode == 0, 10)
        assert r.exec(["stat", "-c", "%a", SOCKET]).stdout.strip() == "600"
        first = wait_for("first sync", lambda: runtime_where(r, lambda res: res["gen"] == 1), 5)
        config = first["config"]
        # Its threads have allocated by now (the bus, the socket, the transport): one heap for all.
        assert malloc_heaps(daemon._inner()) == []
        assert list(config) == ["sio_url", "mac_id", "tenant_id", "tls_skip_verify", "gen", "updated_at"]
        assert (config["sio_url"], config["mac_id"], config["tenant_id"], config["tls_skip_verify"]) == (
            "https://203.0.113.1:8443/a", "02:52:58:35:00:01", "tenant-1", True)

        uci_set(r, sio_url="https://203.0.113.1:8443/b")
        reply = bus_call(r, "rpc-bridge", "call", {"method": "runtime.updated"})
        assert reply["status"] == 0
        told = time.monotonic()
        second = wait_for("re-read settings",
                          lambda: runtime_where(r, lambda res: res["config"]["sio_url"].endswith("/b")), 1)
        assert time.monotonic() - told < 1
        assert second["gen"] == first["gen"] + 1 == second["config"]["gen"]
        assert second["config"]["tenant_id"] == "tenant-1"

        # The daemon asked the uci service over this router's bus.
        calls = [(c["object"], c["method"], c["args"], c["status"]) for c in r.calls("ubus")]
        assert ("uci", "get", {"config": "vantrad"}, 0) in calls
        assert ("rpc-bridge", "call", {"method": "runtime.updated"}, 0) in calls
    finally:
        daemon.send_signal(signal.SIGTERM)
        out, err = daemon.communicate(timeout=15)

    assert daemon.returncode == 0, err
    messages = [line.split(" ", 2)[2] for line in err.splitlines()]
    assert messages[0].startswith("Starting daemon version=1.0.1 pid=")
    assert "rpc listening: socket=/var/run/vantra.sock" in messages
    # The transport boot ends (it stops the connection) between the two shutdown lines.
    shutdown = messages.index("shutting down Vantra daemon")
    assert "transport stopped" in messages[shutdown:]
    assert messages[-1] == "daemon exit"
    banner = out.splitlines()
    assert banner[0].startswith("╔") and banner[1].strip("║ ") == "" and banner[7].startswith("╟")
    assert banner[8].strip("║ ") == "Version: 1.0.1" and banner[9].startswith("╚")
    assert any(line.endswith("[rpc] listening on /var/run/vantra.sock") for line in banner)
    assert r.exec(["test", "-e", SOCKET]).returncode == 1


def test_startup_failure_ends_with_status_1(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    sock = blocker / "vantra.sock"
    env = dict(os.environ, VANTRA_SOCK=str(sock))
    res = subprocess.run([VANTRAD], env=env, capture_output=True, text=True, timeout=30)
    assert res.returncode == 1
    messages = [line.split(" ", 2)[2] for line in res.stderr.splitlines()]
    assert "startup failed: err=listen: listen unix %s: bind: not a directory" % sock in messages
    assert "shutting down" not in res.stderr and not sock.exists()
