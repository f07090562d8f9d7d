"""The router description: board facts and logical interfaces (format in sim/README.md).

Members this module does not know are left to other parts of the simulated
router and ignored here."""

import json
import re

NAME_RE = re.compile(r"[A-Za-z0-9_]+\Z")


class DescriptionError(Exception):
    pass


def _check(cond, msg):
    if not cond:
        raise DescriptionError(msg)


def _interface(entry):
    _check(isinstance(entry, dict), "interfaces: every entry must be an object")
    name = entry.get("name")
    _check(isinstance(name, str) and NAME_RE.match(name), "interfaces: invalid name %r" % (name,))
    proto = entry.get("proto", "none")
    device = entry.get("device")
    l3_device = entry.get("l3_device", device)
    metric = entry.get("metric", 0)
    dynamic = entry.get("dynamic", False)
    up = entry.get("up")
    _check(isinstance(proto, str), "interface %s: proto must be a string" % name)
    _check(device is None or isinstance(device, str), "interface %s: device must be a string" % name)
    _check(l3_device is None or isinstance(l3_device, str), "interface %s: l3_device must be a string" % name)
    _check(isinstance(metric, int) and not isinstance(metric, bool), "interface %s: metric must be an integer" % name)
    _check(isinstance(dynamic, bool), "interface %s: dynamic must be a boolean" % name)
    _check(up is None or isinstance(up, bool), "interface %s: up must be a boolean" % name)
    return {
        "name": name,
        "proto": proto,
        "device": device,
        "l3_device": l3_device,
        "metric": metric,
        "dynamic": dynamic,
        "up": up,
    }


def parse(doc):
    """Checked description: {"board": {...}, "interfaces": [...]}."""
    _check(isinstance(doc, dict), "the description must be a JSON object")
    board = doc.get("board", {})
    _check(isinstance(board, dict), "board must be an object")
    _check(isinstance(board.get("release", {}), dict), "board.release must be an object")
    interfaces = doc.get("interfaces", [])
    _check(isinstance(interfaces, list), "interfaces must be an array")
    parsed = [_interface(e) for e in interfaces]
    names = [i["name"] for i in parsed]
    _check(len(set(names)) == len(names), "interfaces: duplicate name")
    return {"board": board, "interfaces": parsed}


def load(path):
    if path is None:
        return parse({})
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise DescriptionError("%s: %s" % (path, e)) from None
    return parse(doc)
