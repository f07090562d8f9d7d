"""The router description: the bus daemon's description (board, interfaces) plus what
the simulated router itself places: files, LEDs, SIM cards, stand-in behaviour and
modems. The format is documented in sim/router/README.md."""

import os
import re
import sys

from routersim.state import SIM_DIR, SimError

sys.path.insert(0, SIM_DIR)
from ubussim import description as bus_description  # noqa: E402

STANDINS = ("uci", "opkg", "nlbw", "swconfig", "sysupgrade", "reboot")
# Top-level entries of the router's /dev that init makes itself; modem names stay clear of them.
DEV_ENTRIES = ("null", "zero", "full", "random", "urandom", "tty", "net", "pts", "ptmx", "shm", "fd", "stdin",
               "stdout", "stderr")
MODEM_RE = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9_.-]*(/[A-Za-z0-9_-][A-Za-z0-9_.-]*)?\Z")
# Paths that live on a tmpfs inside the router and so are lost at every reboot.
VOLATILE = ("/tmp/", "/run/", "/var/run/", "/dev/")


def is_volatile(path):
    return path.startswith(VOLATILE)


def _check(cond, msg):
    if not cond:
        raise SimError("description: " + msg)


def _text_map(doc, what):
    _check(isinstance(doc, dict) and all(isinstance(v, str) for v in doc.values()),
           "%s must be an object of texts" % what)
    return doc


def _file(path, spec):
    _check(os.path.isabs(path) and os.path.normpath(path) == path and not path.startswith(("/proc/", "/sys/")),
           "files: %r is not a plain absolute path" % path)
    if isinstance(spec, str):
        spec = {"content": spec}
    _check(isinstance(spec, dict) and isinstance(spec.get("content"), str), "files: %s needs a content text" % path)
    mode = spec.get("mode", "0644")
    _check(isinstance(mode, str) and re.match(r"0?[0-7]{3,4}\Z", mode), "files: %s: mode must be octal text" % path)
    return {"content": spec["content"], "mode": int(mode, 8)}


def _reply(spec, what):
    """A stand-in's answer: what it prints and its exit status."""
    _check(isinstance(spec, dict), "%s must be an object" % what)
    for key in ("stdout", "stderr"):
        _check(isinstance(spec.get(key, ""), str), "%s.%s must be a text" % (what, key))
    code = spec.get("exit", 0)
    _check(isinstance(code, int) and not isinstance(code, bool) and 0 <= code <= 255,
           "%s.exit must be an integer 0..255" % what)


def check_standin(tool, spec):
    what = "standins." + tool
    _check(tool in STANDINS, "unknown stand-in %r (known: %s)" % (tool, ", ".join(STANDINS)))
    _reply(spec, what)
    for i, case in enumerate(spec.get("when", [])):
        _reply(case, "%s.when[%d]" % (what, i))
        _check(isinstance(case.get("args"), list) and all(isinstance(a, str) for a in case["args"]),
               "%s.when[%d].args must be an array of texts" % (what, i))
    _check(isinstance(spec.get("reboot", True), bool), what + ".reboot must be a boolean")
    return spec


def _modems(names):
    _check(isinstance(names, list), "modems must be an array of names below /dev")
    for name in names:
        _check(isinstance(name, str) and MODEM_RE.match(name) and name.split("/")[0] not in DEV_ENTRIES,
               "modems: %r is not a free name below /dev (one directory level at most)" % (name,))
    _check(len(set(names)) == len(names), "modems: names repeat")
    return names


def parse(doc):
    try:
        parsed = bus_description.parse(doc)
    except bus_description.DescriptionError as e:
        raise SimError("description: %s" % e) from None
    leds = doc.get("leds", {})
    _check(isinstance(leds, dict), "leds must be an object")
    for name, brightness in leds.items():
        _check(name and "/" not in name and name not in (".", ".."), "leds: invalid name %r" % name)
        _check(isinstance(brightness, int) and not isinstance(brightness, bool) and brightness >= 0,
               "leds.%s must be a brightness >= 0" % name)
    sims = doc.get("sims", [])
    _check(isinstance(sims, list), "sims must be an array (slot 1 first)")
    standins = doc.get("standins", {})
    _check(isinstance(standins, dict), "standins must be an object")
    files = doc.get("files", {})
    _check(isinstance(files, dict), "files must be an object")
    parsed.update(
        files={path: _file(path, spec) for path, spec in files.items()},
        leds=leds,
        sims=[_text_map(s, "sims[%d]" % i) for i, s in enumerate(sims)],
        standins={tool: check_standin(tool, spec) for tool, spec in standins.items()},
        modems=_modems(doc.get("modems", [])),
    )
    return parsed

