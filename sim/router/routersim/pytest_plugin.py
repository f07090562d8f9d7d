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
runs that broker whatever ORSO_BROKER says."""

import pytest

from routersim.agent import FleetSite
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


def fleet_site_fixture(tenant, broker=None):
    @pytest.fixture
    def site(sim_lab, tmp_path):
        fleet = FleetSite(sim_lab, str(tmp_path), tenant, broker)
        try:
            yield fleet
        finally:
            fleet.close()

    return site
