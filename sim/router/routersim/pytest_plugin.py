"""pytest fixtures for simulated routers. In a test file:

    import os, sys
    sys.path.insert(0, os.path.join(os.environ["ORSO_SOURCE_DIR"], "sim", "router"))
    from routersim.pytest_plugin import sim_lab, sim_router  # noqa: F401  (fixtures)

`sim_lab` is a routersim.lab.Lab: lab.router(model=..., description=...), lab.cloud(),
lab.attach(router, cloud), lab.wire(Link, Link). Everything it made is destroyed after
the test, whether the test passed or not. `sim_router` is one fresh ORSO-RX5 router.

`site = fleet_site_fixture(TENANT)` in a test module makes a `site` fixture: a
routersim.agent.FleetSite (cloud, dev controller with its HTTPS API and broker handing out that
tenant, routers with agents), closed after the test; `fleet_site_fixture(TENANT, "rabbitmq")`
runs that broker whatever ORSO_BROKER says. With RabbitMQ the sites of a module share the cloud
and cluster of `rabbit_cloud` (which the module must import), each test with its own controller
and routers and a cluster that knows no device of an earlier test."""

import pytest

from routersim.agent import FleetSite, RabbitCloud, default_broker
from routersim.lab import Lab


@pytest.fixture
def sim_lab():
    lab = Lab()
    try:
        yield lab
    finally:
        lab.close()


@pytest.fixture
def sim_router(sim_lab):
    return sim_lab.router()


@pytest.fixture(scope="module")
def rabbit_cloud(tmp_path_factory):
    lab = Lab()
    try:
        shared = RabbitCloud(lab, str(tmp_path_factory.mktemp("rabbitmq")))
        try:
            yield shared
        finally:
            shared.close()
    finally:
        lab.close()


def fleet_site_fixture(tenant, broker=None):
    @pytest.fixture
    def site(sim_lab, tmp_path, request):
        shared = request.getfixturevalue("rabbit_cloud") if (broker or default_broker()) == "rabbitmq" else None
        fleet = FleetSite(sim_lab, str(tmp_path), tenant, broker, shared)
        try:
            yield fleet
        finally:
            fleet.close()

    return site
