"""The overlay daemon (vantrad) inside a simulated router: its UCI settings, the daemon started by
its init script, its local RPC socket and its log."""

from routersim import services
from routersim.probes import request_line
from routersim.services import Service

RPC_SOCKET = "/var/run/vantra.sock"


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


class Daemon(Service):
    """vantrad started by its init script in a router (see routersim.services.Service); env:
    variables procd adds to its environment (VANTRA_WG_USERSPACE, for example)."""

    def __init__(self, router, out_dir, label="vantrad", env=None):
        services.set_env(router, "vantrad", env or {})
        super().__init__(router, "vantrad", out_dir, label)

    def messages(self):
        """The log lines written so far, without their date and time."""
        return [line.split(" ", 2)[2] if line.count(" ") >= 2 else line for line in self.text().splitlines()]
