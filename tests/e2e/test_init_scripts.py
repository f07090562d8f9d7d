"""The packages' own init scripts in simulated routers: /etc/init.d/vantrad and /etc/init.d/fleetd
start the build's daemons under the simulated procd, which restarts a killed agent; a changed
"vantrad" UCI configuration reloads the overlay daemon, which moves to the new endpoint."""

import os
import sys

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim import services  # noqa: E402
from routersim.agent import parse_log  # noqa: E402
from routersim.daemon import configure  # noqa: E402
from routersim.devcontroller import DevController  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, sim_lab  # noqa: E402,F401  (fixture)

TENANT = "tenant-init"
MAC = "02:52:58:35:1f:01"

site = fleet_site_fixture(TENANT)


def init(router, name, action):
    res = router.exec(["/etc/init.d/" + name, action])
    return res.returncode, res.stdout, res.stderr


def service_output(router, name):
    return router.exec(["cat", "/tmp/standins/%s.out" % name]).stdout


def test_vantrad_runs_from_its_init_script_and_reloads_on_a_settings_change(site, tmp_path):
    first = site.controller  # Socket.IO beside the HTTPS API
    os.makedirs(str(tmp_path / "second"))
    second = DevController(site.cloud, "4", str(tmp_path / "second"))
    try:
        router = site.router("ORSO-RX5", MAC)
        configure(router, first.url, MAC, TENANT)
        # Settings written before the daemon runs: seen now, so they do not count as a change later.
        router.exec(["ubus", "call", "uci", "reload_config"], check=True)
        assert init(router, "vantrad", "start") == (0, "", "")
        wait_for("the daemon at the first endpoint", lambda: first.devices(MAC), 15)
        pid = services.pid(router, "vantrad")
        assert router.read_file("/proc/%d/cmdline" % pid) == "/usr/sbin/vantrad\0"

        # What the agent does for a new endpoint, but told through procd's reload trigger.
        router.exec(["uci", "set", "vantrad.globals.sio_url=" + second.url], check=True)
        router.exec(["uci", "commit", "vantrad"], check=True)
        router.exec(["ubus", "call", "uci", "reload_config"], check=True)
        wait_for("the daemon at the second endpoint", lambda: second.devices(MAC), 15)
        assert services.pid(router, "vantrad") == pid  # reloaded, not restarted
        assert ("rpc-bridge", "call") in [(c["object"], c["method"]) for c in router.calls("ubus")]

        assert init(router, "vantrad", "stop") == (0, "", "")
        assert router.exec(["test", "-d", "/proc/%d" % pid]).returncode == 1
        assert "daemon exit" in service_output(router, "vantrad")
        assert init(router, "vantrad", "status") == (3, "inactive\n", "")
    finally:
        second.close()


def test_fleetd_runs_from_its_init_script_and_is_restarted_when_it_dies(site):
    router = site.router("ORSO-RX5", MAC)
    assert init(router, "fleetd", "start") == (0, "", "")
    wait_for("the agent's config request", lambda: site.messages("config_request", MAC), 40)
    pid = services.pid(router, "fleetd")
    assert router.read_file("/proc/%d/cmdline" % pid) == "/usr/sbin/fleetd\0"
    assert init(router, "fleetd", "status") == (0, "running\n", "")

    # The watchdog's exit or a crash alike: procd starts the agent again, with no retry limit.
    router.exec(["kill", "-KILL", str(pid)], check=True)
    wait_for("the agent started again", lambda: services.pid(router, "fleetd") not in (None, pid), 15)
    wait_for("the second config request", lambda: len(site.messages("config_request", MAC)) >= 2, 40)
    assert ("INFO", "Connected to broker successfully.") in parse_log(service_output(router, "fleetd"))
    assert services.instances(router, "fleetd")["instance1"]["respawn"] == {"threshold": 3600, "timeout": 5,
                                                                            "retry": 0}


def test_fleetd_is_not_started_without_a_controller(sim_lab):
    router = sim_lab.router("ORSO-RX5")
    assert init(router, "fleetd", "start") == (
        1, "", "fleetd: no controller_domain in /etc/controller.cfg, not started\n")
    assert init(router, "fleetd", "status") == (3, "inactive\n", "")
