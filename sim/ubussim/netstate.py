"""Live network state of the namespace the daemon runs in: addresses and routes
through `ip -j` (netlink), device facts from /sys/class/net.

/sys/class/net shows the devices of the network namespace sysfs was mounted
in; `ip netns exec` and the simulated routers mount it inside the router's
namespace."""

import asyncio
import json
import os

SYS_NET = "/sys/class/net"
IP_TIMEOUT_S = 5
IFF_UP = 0x1

# The kernel's per-device counters, in the order netifd reports them.
COUNTERS = [
    "collisions", "rx_frame_errors", "tx_compressed", "multicast", "rx_length_errors",
    "tx_dropped", "rx_bytes", "rx_missed_errors", "tx_errors", "rx_compressed",
    "rx_over_errors", "tx_fifo_errors", "rx_crc_errors", "rx_packets", "tx_heartbeat_errors",
    "rx_dropped", "tx_aborted_errors", "tx_packets", "rx_errors", "tx_bytes",
    "tx_window_errors", "rx_fifo_errors", "tx_carrier_errors",
]  # fmt: skip

# Link types (ARPHRD_*) of devices whose uevent names no DEVTYPE.
LINK_TYPES = {1: "ethernet", 512: "ppp", 772: "loopback"}


async def ip_json(*args):
    """Parsed output of `ip -j ARGS`; an empty list when ip fails."""
    proc = await asyncio.create_subprocess_exec(
        "ip", "-j", *args, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL
    )
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), IP_TIMEOUT_S)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        return []
    if proc.returncode != 0:
        return []
    try:
        return json.loads(out or b"[]")
    except ValueError:
        return []


def _route(route, v6):
    """A main-table route as netifd reports it, or None for kernel-made routes."""
    if route.get("protocol") == "kernel" or "type" in route or "dev" not in route:
        return None
    anywhere, full = ("::", 128) if v6 else ("0.0.0.0", 32)
    dst = route.get("dst", "default")
    if dst == "default":
        target, mask = anywhere, 0
    elif "/" in dst:
        target, mask = dst.split("/")[0], int(dst.split("/")[1])
    else:
        target, mask = dst, full
    out = {"target": target, "mask": mask, "nexthop": route.get("gateway", anywhere)}
    if "metric" in route:
        out["metric"] = route["metric"]
    if "from" in route:
        out["source"] = route["from"]
    elif "prefsrc" in route:
        out["source"] = "%s/%d" % (route["prefsrc"], full)
    else:
        out["source"] = "%s/0" % anywhere
    return out


class Snapshot:
    """Addresses and routes of every device, taken at once."""

    def __init__(self, links, routes4, routes6):
        self.addresses = {link.get("ifname"): link.get("addr_info", []) for link in links}
        self.routes = {}
        for v6, routes in ((False, routes4), (True, routes6)):
            for route in routes:
                converted = _route(route, v6)
                if converted:
                    self.routes.setdefault(route["dev"], []).append(converted)

    def ipv4(self, dev):
        return [
            {"address": a["local"], "mask": a["prefixlen"]}
            for a in self.addresses.get(dev, [])
            if a.get("family") == "inet"
        ]

    def ipv6(self, dev):
        return [
            {"address": a["local"], "mask": a["prefixlen"]}
            for a in self.addresses.get(dev, [])
            if a.get("family") == "inet6" and a.get("scope") == "global"
        ]

    def routes_of(self, dev):
        return self.routes.get(dev, [])


async def snapshot():
    links, routes4, routes6 = await asyncio.gather(
        ip_json("addr", "show"),
        ip_json("-4", "route", "show", "table", "main"),
        ip_json("-6", "route", "show", "table", "main"),
    )
    return Snapshot(links, routes4, routes6)


def _read(dev, name):
    try:
        with open(os.path.join(SYS_NET, dev, name), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def _read_int(dev, name, base=10):
    text = _read(dev, name)
    try:
        return int(text, base)
    except (TypeError, ValueError):
        return None


def present(dev):
    # Names come from bus callers: never let one climb out of the directory.
    return dev not in ("", ".", "..") and "/" not in dev and os.path.isdir(os.path.join(SYS_NET, dev))


def device_names():
    try:
        return sorted(os.listdir(SYS_NET))
    except OSError:
        return []


def is_up(dev):
    return bool((_read_int(dev, "flags", 16) or 0) & IFF_UP)


def has_carrier(dev):
    return _read(dev, "carrier") == "1"


def _devtype(dev):
    for line in (_read(dev, "uevent") or "").splitlines():
        if line.startswith("DEVTYPE="):
            return line[len("DEVTYPE=") :]
    return LINK_TYPES.get(_read_int(dev, "type"), "unknown")


def device_status(dev):
    """netifd's `network.device` `status` of one device."""
    bridge = os.path.isdir(os.path.join(SYS_NET, dev, "bridge"))
    out = {"external": False, "present": present(dev), "type": "bridge" if bridge else "Network device"}
    if not out["present"]:
        return out
    out["up"] = is_up(dev)
    out["carrier"] = has_carrier(dev)
    out["auth_status"] = False
    speed = _read_int(dev, "speed")
    if speed is not None and speed > 0:
        out["speed"] = "%d%s" % (speed, "F" if _read(dev, "duplex") == "full" else "H")
    out["mtu"] = _read_int(dev, "mtu")
    try:
        with open("/proc/sys/net/ipv6/conf/%s/mtu" % dev, encoding="utf-8") as f:
            out["mtu6"] = int(f.read())
    except (OSError, ValueError):
        pass
    out["macaddr"] = _read(dev, "address")
    out["txqueuelen"] = _read_int(dev, "tx_queue_len")
    out["devtype"] = _devtype(dev)
    out["statistics"] = {
        name: value for name in COUNTERS if (value := _read_int(dev, "statistics/" + name)) is not None
    }
    if bridge:
        try:
            out["bridge-members"] = sorted(os.listdir(os.path.join(SYS_NET, dev, "brif")))
        except OSError:
            out["bridge-members"] = []
    return out
