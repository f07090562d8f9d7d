"""The overlay daemon (vantrad) inside a simulated router: its UCI settings, the process with
its output in files, its local RPC socket and its log."""

import os
import signal
import subprocess

from routersim.probes import request_line

RPC_SOCKET = "/var/run/vantra.sock"
STOP_TIMEOUT = 15


def configure(router, sio_url, mac, tenant):
    """Writes and commits the daemon's controller settings ("vantrad"."globals")."""
    for name, value in (("sio_url", sio_url), ("mac_address", mac), ("tenant_id", tenant)):
        router.exec(["uci", "set", "vantrad.globals.%s=%s" % (name, value)], check=True)
    router.exec(["uci", "commit", "vantrad"], check=True)


def rpc(router, method):
    """Calls one method on the daemon's RPC socket and returns its result."""
    answer = request_line(router, RPC_SOCKET, {"spec": "vantra.rpc.v1", "id": 1, "method": method})
    assert answer.get("id") == 1 and "result" in answer, "%s: %s" % (method, answer.get("error", answer))
    return answer["result"]


class Daemon:
    """vantrad started in a router; standard output and error go to <name>.out and <name>.err
    in out_dir. env: extra environment (for example VANTRA_WG_USERSPACE)."""

    def __init__(self, router, program, out_dir, name="vantrad", env=None):
        self.router = router
        self.out = open(os.path.join(out_dir, name + ".out"), "w+")
        self.err = open(os.path.join(out_dir, name + ".err"), "w+")
        self.proc = router.spawn([program], env=env, stdout=self.out, stderr=self.err)

    @property
    def err_path(self):
        return self.err.name

    def messages(self):
        """The log lines written so far, without their date and time."""
        with open(self.err.name, encoding="utf-8", errors="replace") as f:
            return [line.split(" ", 2)[2] if line.count(" ") >= 2 else line for line in f.read().splitlines()]

    def stop(self):
        """SIGTERM, then waits for the exit (SIGKILL after STOP_TIMEOUT); returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.err.close()
        return self.proc.returncode
