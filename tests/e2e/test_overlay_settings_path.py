"""The whole path of the overlay daemon's controller settings in one router running both daemons:
the controller publishes "vantra_conf" on MQTT, the agent writes and commits vantrad's settings
(with the device's MAC address and enrolled tenant) and tells the daemon over the bus, and the
daemon moves its Socket.IO connection to the new endpoint, where it acknowledges its network."""

import os
import sys


sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim.daemon import Daemon, configure  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.overlay import DAEMON_ENV, key_pair, wg_dump  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-settings"
MAC = "02:52:58:35:5c:01"


def network():
    return {"interfaces": {"wg0": {"if_name": "wg0", "source_if": "wan", "listen_port": 51830,
                                   "private_key": key_pair()[0], "addresses": ["10.98.0.1/24"], "peers": {}}}}


site = fleet_site_fixture(TENANT)


def uci_globals(router):
    out = router.exec(["uci", "show", "vantrad.globals"], check=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def test_vantra_conf_moves_the_daemon_to_the_new_endpoint(site, tmp_path):
    old = site.controller  # Socket.IO beside its HTTPS API and broker
    os.makedirs(str(tmp_path / "new"))
    new = DevController(site.cloud, "4", str(tmp_path / "new"))
    daemon = None
    try:
        router = site.router("ORSO-RX5", MAC)
        # The daemon starts with settings pointing at the old endpoint and a stale tenant.
        configure(router, old.url, "02:00:00:00:00:99", "tenant-stale")
        daemon = Daemon(router, str(tmp_path), "vantrad", DAEMON_ENV)
        wait_for("daemon connected to the old endpoint", lambda: old.devices("02:00:00:00:00:99"), 10)
        agent = site.agent(router)
        agent.wait_message("Connected to broker successfully.", 20)

        old.publish(MAC, site.topic("control", MAC, "vantra_conf"),
                    {"sio_url": new.url, "tls_skip_verify": False, "mac_address": "forged", "tenant_id": "forged"})
        agent.wait_message("vantra_conf: Updated 'vantrad' config for section 'globals'.", 15)
        # Committed with the agent's own identity, whatever the payload carried beside the settings.
        assert uci_globals(router) == {
            "vantrad.globals": "globals", "vantrad.globals.sio_url": "'%s'" % new.url,
            "vantrad.globals.tls_skip_verify": "'0'", "vantrad.globals.mac_address": "'%s'" % MAC,
            "vantrad.globals.tenant_id": "'%s'" % TENANT}
        assert not [m for m in agent.messages() if m.startswith("vantra_conf: rpc-bridge runtime.updated failed")]

        # Told over the bus, the daemon re-reads its settings at once and connects to the new
        # endpoint as the device the agent named.
        (device,) = wait_for("daemon connected to the new endpoint", lambda: new.devices(MAC), 10)
        assert device["tenant_id"] == TENANT
        wait_for("old connection closed", lambda: not old.devices("02:00:00:00:00:99"), 10)

        new.push(MAC, "network:cold-start", {"spec": "v1", "msg_id": "cs-new", "config_id": "c1", "gen": 1,
                                             "desired": network()})
        assert new.answer("network:cold-start:ack", "cs-new") == {"msg_id": "cs-new", "success": True}
        wait_for("wg0 configured", lambda: (wg_dump(router) or {}).get("listen_port") == 51830, 10)
        assert agent.stop() == 0
    finally:
        if daemon:
            daemon.stop()
        new.close()
