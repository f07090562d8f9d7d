"""netifd's bus objects: `network.interface` (dump), `network.interface.<name>`
(status) for the described logical interfaces, and `network.device` (status)."""

import time

from . import netstate, status

EMPTY_LISTS = ["ipv4-address", "ipv6-address", "route", "dns-server", "dns-search", "neighbors"]


class NetworkService:
    def __init__(self, interfaces):
        self.interfaces = interfaces
        self.started = time.monotonic()

    def register(self, bus):
        bus.add_service("network.interface", {"dump": self.dump})
        for iface in self.interfaces:
            bus.add_service("network.interface." + iface["name"], {"status": self._status_of(iface)})
        bus.add_service("network.device", {"status": self.device_status})

    def _status_of(self, iface):
        async def handler(args):
            return status.OK, self.interface_status(iface, await netstate.snapshot())

        return handler

    def interface_status(self, iface, snap):
        l3 = iface["l3_device"]
        up = iface["up"] if iface["up"] is not None else bool(l3) and netstate.is_up(l3) and netstate.has_carrier(l3)
        out = {
            "up": up,
            "pending": False,
            "available": netstate.present(l3) if l3 else True,
            "autostart": True,
            "dynamic": iface["dynamic"],
        }
        if up:
            out["uptime"] = int(time.monotonic() - self.started)
            out["l3_device"] = l3
        out["proto"] = iface["proto"]
        if iface["device"]:
            out["device"] = iface["device"]
        if up:
            out["metric"] = iface["metric"]
            out["dns_metric"] = 0
            out["delegation"] = True
            out["ipv4-address"] = snap.ipv4(l3)
            out["ipv6-address"] = snap.ipv6(l3)
            out["ipv6-prefix"] = []
            out["ipv6-prefix-assignment"] = []
            out["route"] = snap.routes_of(l3)
            out["dns-server"] = []
            out["dns-search"] = []
            out["neighbors"] = []
            out["inactive"] = {key: [] for key in EMPTY_LISTS}
        out["data"] = {}
        return out

    async def dump(self, args):
        snap = await netstate.snapshot()
        return status.OK, {
            "interface": [dict(interface=i["name"], **self.interface_status(i, snap)) for i in self.interfaces]
        }

    def _described_devices(self):
        return [d for i in self.interfaces for d in (i["device"], i["l3_device"]) if d]

    async def device_status(self, args):
        name = args.get("name")
        if name is not None:
            if not isinstance(name, str):
                return status.INVALID_ARGUMENT, None
            if not netstate.present(name) and name not in self._described_devices():
                return status.NOT_FOUND, None
            return status.OK, netstate.device_status(name)
        names = dict.fromkeys(netstate.device_names() + self._described_devices())
        return status.OK, {dev: netstate.device_status(dev) for dev in names}
