"""fleetd's session tests of test_fleetd_core against RabbitMQ with its MQTT plugin, run as a
two-node cluster (routersim.rabbitmq): the agents use one node, the controller's watcher the
other, so every message crosses the cluster. One cluster serves the whole module (see
routersim.pytest_plugin.rabbit_cloud). The tests of enrollment alone stay with mosquitto."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
from routersim import rabbitmq  # noqa: E402
from routersim.pytest_plugin import fleet_site_fixture, rabbit_cloud, sim_lab  # noqa: E402,F401  (fixtures)
from test_fleetd_core import (  # noqa: E402,F401  (collected here against this module's site)
    TENANT,
    test_a_frozen_agent_is_given_up_after_its_keep_alive,
    test_a_second_session_of_a_device_takes_over,
    test_enrolls_holds_its_session_and_runs_commands,
    test_survives_a_broker_restart,
    test_waits_for_an_unreachable_broker,
)

pytestmark = pytest.mark.skipif(not rabbitmq.installed(), reason="rabbitmq-server is not installed")

site = fleet_site_fixture(TENANT, "rabbitmq")
