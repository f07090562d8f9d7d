"""The simulated nodes of one test (or one demo run): unique names, wiring to a cloud,
and removal of everything it made."""

import secrets

from routersim import models, node
from routersim.state import SimError

# Each router attached to a cloud gets its own /30 of this range on its link.
ATTACH_NET = "198.51.100.%d"
# Every cloud also answers on this address (on its loopback), reachable from every attached
# router through its default route: one address for services all routers use.
CLOUD_ADDRESS = "203.0.113.1"


class Lab:
    def __init__(self):
        self.prefix = "t" + secrets.token_hex(3)
        self.nodes = []
        self.attached = 0

    def _name(self, role):
        return "%s-%s%d" % (self.prefix, role, len(self.nodes))

    def _add(self, created):
        self.nodes.append(created)
        return created

    def router(self, model="ORSO-RX5", description=None):
        """A fresh router: the sample description of `model`, or `description` (a dict)."""
        doc = description if description is not None else models.description(model)
        return self._add(node.create_router(self._name("r"), doc))

    def cloud(self):
        cloud = self._add(node.create_cloud(self._name("c")))
        cloud.exec(["ip", "address", "add", CLOUD_ADDRESS + "/32", "dev", "lo"], check=True)
        return cloud

    def wire(self, a, b):
        node.wire(a, b)

    def attach(self, router, cloud, ifname="wan"):
        """Wires the router's `ifname` to the cloud with addresses and a default route through
        the cloud; returns (router address, cloud address) on that link."""
        n = self.attached
        if n >= 64:
            raise SimError("no more than 64 attached routers per lab")
        self.attached += 1
        cloud_ip, router_ip = ATTACH_NET % (4 * n + 1), ATTACH_NET % (4 * n + 2)
        node.wire(node.Link(router.name, ifname, router_ip + "/30", gateway=cloud_ip),
                  node.Link(cloud.name, "v%d" % n, cloud_ip + "/30"))
        return router_ip, cloud_ip

    def close(self):
        """Destroys every node of the lab, also those that failed half-way; raises the first error after trying all."""
        errors = []
        for created in reversed(self.nodes):
            try:
                node.destroy(created.name)
            except Exception as e:  # keep removing the others
                errors.append(e)
        self.nodes = []
        if errors:
            raise errors[0]
