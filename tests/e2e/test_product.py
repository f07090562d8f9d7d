"""The whole product in two routers (routersim.product, which scripts/demo shows and the soak run
drives) once it has converged: what it reports about a router's MQTT session follows a broker
outage and a killed agent, and every new session's configuration request is answered again with
the overlay daemon's settings."""

import os
import sys
import time


sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim import agent  # noqa: E402
from routersim.probes import wait_for  # noqa: E402
from routersim.product import Product  # noqa: E402
from routersim.pytest_plugin import sim_lab  # noqa: E402,F401  (fixture)


def session_when(router, connected):
    """The agent's session (connected, since) once it is in that state, else None."""
    state = agent.session(router)
    return state if state[0] == connected else None


def test_session_state_follows_a_broker_outage_and_a_killed_agent(sim_lab, tmp_path):
    system = Product(sim_lab, str(tmp_path))
    try:
        system.start()
        assert system.converge(time.monotonic() + 60) == {}
        site = system.r1
        vantra_conf = system.fleet.topic("control", site.mac, "vantra_conf")
        assert [e["payload"] for e in system.controller.mqtt_messages(vantra_conf)] == [system.vantra_conf()]
        connected, since = agent.session(site.router)
        assert connected and since <= time.time()

        stopped = int(time.time())  # the log has whole seconds
        system.controller.stop_broker()
        _, down_since = wait_for("session down", lambda: session_when(site.router, False), 15)
        assert down_since >= stopped
        system.controller.start_broker()
        _, up_since = wait_for("session up again", lambda: session_when(site.router, True), 30)
        assert up_since >= down_since
        # The new session asks for the configuration again, and gets the settings again.
        wait_for("second answer", lambda: system.answer_config_requests()[site.name] == 2, 15)
        assert [e["payload"] for e in system.controller.mqtt_messages(vantra_conf)] == [system.vantra_conf()] * 2

        # Between a killed run and the next one's connection there is no session, whatever the
        # killed run's last line said.
        killed = int(time.time())
        site.agent.kill()
        assert agent.session(site.router) == (False, None)
        site.agent.wait_respawn(15)
        connected, since = agent.session(site.router)
        assert not connected or since >= killed
        _, since = wait_for("session of the next run", lambda: session_when(site.router, True), 30)
        assert since >= killed
        assert system.converge(time.monotonic() + 30) == {}
    finally:
        exits = system.stop()
    assert exits == {"r1/fleetd": 0, "r1/vantrad": 0, "hub/fleetd": 0, "hub/vantrad": 0}
