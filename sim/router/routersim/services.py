"""A router's services as procd's `service` object sees them: their instances (`service list`
through the router's `ubus` command) and the calls that changed them (the bus's call log)."""

import json


def instances(router, name):
    """INSTANCE -> {"running", "pid" (while running), "command", ...}; {} for an unknown service."""
    res = router.exec(["ubus", "call", "service", "list", json.dumps({"name": name})], check=True)
    return json.loads(res.stdout or "{}").get(name, {}).get("instances", {})


def pid(router, name, instance="instance1"):
    """The pid of a running instance, else None."""
    return instances(router, name).get(instance, {}).get("pid")


def changes(router):
    """(method, service name) of every set, delete and signal call so far, oldest first."""
    return [(c["method"], c["args"].get("name")) for c in router.calls("ubus")
            if c["object"] == "service" and c["method"] != "list"]
