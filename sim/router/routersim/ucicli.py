"""The `uci` command on the bus daemon's UCI store: the same configuration directory and
the same staged changes (save directory) as the bus's `uci` object, so each sees the
other's uncommitted changes and either side's commit commits both.

Forms: [-q] get|set|add|delete|commit|show, as OpenWrt's uci prints and exits for them."""

import sys

from routersim.state import SIM_DIR

sys.path.insert(0, SIM_DIR)
from ubussim.ucimodel import NAME_RE, TYPE_RE, Change, NotFound, UciStore, quote  # noqa: E402

CONFDIR = "/etc/config"
SAVEDIR = "/tmp/.uci"
USAGE = "Usage: uci [-q] <get|set|add|delete|commit|show> [<config>[.<section>[.<option>]]][=<value>]\n"


class UciError(Exception):
    """Ends the command with status 1 and "uci: <message>" (unless -q)."""


NOT_FOUND = "Entry not found"
INVALID = "Invalid argument"


def _split(key, parts):
    """config.section[.option] into its words; `parts` is the accepted range of word counts."""
    words = key.split(".")
    if not parts[0] <= len(words) <= parts[1] or not all(words):
        raise UciError(INVALID)
    return words + [None] * (parts[1] - len(words))


def _load(store, config):
    try:
        return store.load(config)
    except NotFound:
        raise UciError(NOT_FOUND) from None


def _section(pkg, ref):
    sec = pkg.find(ref)
    if sec is None:
        raise UciError(NOT_FOUND)
    return sec


def _value_text(value):
    return " ".join(value) if isinstance(value, list) else value


def get(store, out, key):
    config, ref, option = _split(key, (2, 3))
    sec = _section(_load(store, config), ref)
    if option is None:
        out.append(sec.type)
    elif option in sec.options:
        out.append(_value_text(sec.options[option]))
    else:
        raise UciError(NOT_FOUND)


def set_(store, out, assignment):
    key, eq, value = assignment.partition("=")
    if not eq:
        raise UciError(INVALID)
    config, ref, option = _split(key, (2, 3))
    pkg = _load(store, config)
    if option is None:
        # config.section=type creates a named section or changes its type.
        if not NAME_RE.match(ref) or not TYPE_RE.match(value):
            raise UciError(INVALID)
        sec = pkg.find(ref)
        store.stage(config, [Change("set", sec.name if sec else ref, None, value)])
        return
    if not NAME_RE.match(option):
        raise UciError(INVALID)
    sec = _section(pkg, ref)
    if value == "":
        if option in sec.options:
            store.stage(config, [Change("remove", sec.name, option)])
        return
    store.stage(config, [Change("set", sec.name, option, value)])


def add(store, out, config, section_type):
    if not TYPE_RE.match(section_type):
        raise UciError(INVALID)
    name = _load(store, config).next_anonymous_name(section_type)
    store.stage(config, [Change("add", name, None, section_type)])
    out.append(name)


def delete(store, out, key):
    config, ref, option = _split(key, (2, 3))
    sec = _section(_load(store, config), ref)
    if option is not None and option not in sec.options:
        raise UciError(NOT_FOUND)
    store.stage(config, [Change("remove", sec.name, option)])


def commit(store, out, config=None):
    for name in [config] if config else store.configs():
        if not store.exists(name):
            raise UciError(NOT_FOUND)
        store.commit(name)


def _show_section(out, config, pkg, sec, option=None):
    if sec.anonymous:
        of_type = [s for s in pkg.sections if s.type == sec.type]
        path = "%s.@%s[%d]" % (config, sec.type, of_type.index(sec))
    else:
        path = "%s.%s" % (config, sec.name)
    if option is None:
        out.append("%s=%s" % (path, sec.type))
    for opt, value in sec.options.items():
        if option in (None, opt):
            values = value if isinstance(value, list) else [value]
            out.append("%s.%s=%s" % (path, opt, " ".join(quote(v) for v in values)))


def show(store, out, key=None):
    if key is None:
        for config in store.configs():
            show(store, out, config)
        return
    config, ref, option = _split(key, (1, 3))
    pkg = _load(store, config)
    if ref is None:
        for sec in pkg.sections:
            _show_section(out, config, pkg, sec)
        return
    sec = _section(pkg, ref)
    if option is not None and option not in sec.options:
        raise UciError(NOT_FOUND)
    _show_section(out, config, pkg, sec, option)


# Command: (handler, least and most arguments).
COMMANDS = {
    "get": (get, 1, 1),
    "set": (set_, 1, 1),
    "add": (add, 2, 2),
    "delete": (delete, 1, 1),
    "commit": (commit, 0, 1),
    "show": (show, 0, 1),
}


def main(args):
    quiet = False
    while args and args[0] == "-q":
        quiet, args = True, args[1:]
    if not args or args[0] not in COMMANDS:
        sys.stderr.write(USAGE)
        return 255
    handler, least, most = COMMANDS[args[0]]
    if not least <= len(args) - 1 <= most:
        sys.stderr.write(USAGE)
        return 255
    store = UciStore(CONFDIR, SAVEDIR)
    out = []
    try:
        with store.locked():
            handler(store, out, *args[1:])
    except UciError as e:
        if not quiet:
            sys.stderr.write("uci: %s\n" % e)
        return 1
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0
