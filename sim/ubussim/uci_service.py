"""The `uci` bus object, answering as rpcd's uci plugin does (no sessions: every
caller shares the save directory, like the `uci` command)."""

from . import status
from .ucimodel import NAME_RE, TYPE_RE, Change, NotFound, ParseError, valid_section_ref


def format_value(value):
    """Option text of a JSON scalar as rpcd stores it, or None when it has none."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        if -(2**31) <= value < 2**31:
            return str(value & 0xFFFFFFFF)
        return str(max(-(2**63), min(value, 2**63 - 1)) & 0xFFFFFFFFFFFFFFFF)
    if isinstance(value, str):
        return value
    return None


def section_json(pkg, sec, with_index):
    out = {".anonymous": sec.anonymous, ".type": sec.type, ".name": sec.name}
    if with_index:
        out[".index"] = pkg.sections.index(sec)
    for opt, value in sec.options.items():
        out[opt] = list(value) if isinstance(value, list) else value
    return out


def matches(sec, match):
    for opt, wanted in match.items():
        text = format_value(wanted)
        value = sec.options.get(opt)
        if text is None or value is None:
            return False
        if text not in (value if isinstance(value, list) else [value]):
            return False
    return True


def value_changes(sec, values):
    """Changes that set `values` on a section; None when a name or value is invalid."""
    for opt, value in values.items():
        if not NAME_RE.match(opt) or not (isinstance(value, list) or format_value(value) is not None):
            return None
    changes = []
    for opt, value in values.items():
        if isinstance(value, list):
            if opt in sec.options:
                changes.append(Change("remove", sec.name, opt))
            for element in value:
                text = format_value(element)
                if text is not None:
                    changes.append(Change("list-add", sec.name, opt, text))
        elif format_value(value) == "":
            if opt in sec.options:
                changes.append(Change("remove", sec.name, opt))
        else:
            changes.append(Change("set", sec.name, opt, format_value(value)))
    return changes


class UciService:
    def __init__(self, store, on_reload=None):
        self.store = store
        # Called by reload_config: procd's reload triggers.
        self.on_reload = on_reload

    def methods(self):
        return {
            "get": self.get,
            "set": self.set,
            "add": self.add,
            "rename": self.rename,
            "delete": self.delete,
            "commit": self.commit,
            "revert": self.revert,
            "changes": self.changes,
            "configs": self.configs,
            "reload_config": self.reload_config,
        }

    def _load(self, config):
        """(status, package): the package with staged changes, or a failure status."""
        try:
            return status.OK, self.store.load(config)
        except NotFound:
            return status.NOT_FOUND, None
        except ParseError:
            return status.UNKNOWN_ERROR, None

    async def get(self, args):
        config, section, option = args.get("config"), args.get("section"), args.get("option")
        if not isinstance(config, str):
            return status.INVALID_ARGUMENT, None
        st, pkg = self._load(config)
        if st:
            return st, None
        if isinstance(section, str):
            sec = pkg.find(section)
            if sec is None:
                return status.OK, None
            if isinstance(option, str):
                value = sec.options.get(option)
                if value is None:
                    return status.OK, None
                return status.OK, {"value": list(value) if isinstance(value, list) else value}
            return status.OK, {"values": section_json(pkg, sec, False)}
        of_type, match = args.get("type"), args.get("match")
        values = {}
        for sec in pkg.sections:
            if isinstance(of_type, str) and sec.type != of_type:
                continue
            if isinstance(match, dict) and not matches(sec, match):
                continue
            values[sec.name] = section_json(pkg, sec, True)
        return status.OK, {"values": values}

    async def set(self, args):
        config, section, values = args.get("config"), args.get("section"), args.get("values")
        if not isinstance(config, str) or not isinstance(section, str) or not isinstance(values, dict):
            return status.INVALID_ARGUMENT, None
        if not valid_section_ref(section):
            return status.INVALID_ARGUMENT, None
        with self.store.locked():
            st, pkg = self._load(config)
            if st:
                return st, None
            sec = pkg.find(section)
            if sec is None or not values:
                return status.NOT_FOUND, None
            changes = value_changes(sec, values)
            if changes is None:
                return status.INVALID_ARGUMENT, None
            self.store.stage(config, changes)
        return status.OK, None

    async def add(self, args):
        config, of_type, name = args.get("config"), args.get("type"), args.get("name")
        values = args.get("values", {})
        if not isinstance(config, str) or not isinstance(of_type, str) or not TYPE_RE.match(of_type):
            return status.INVALID_ARGUMENT, None
        if name is not None and not (isinstance(name, str) and NAME_RE.match(name)):
            return status.INVALID_ARGUMENT, None
        if not isinstance(values, dict):
            return status.INVALID_ARGUMENT, None
        with self.store.locked():
            st, pkg = self._load(config)
            if st:
                return st, None
            if name is None:
                name = pkg.next_anonymous_name(of_type)
                creation = [Change("add", name, None, of_type)]
            else:
                existing = pkg.find(name)
                same = existing is not None and existing.type == of_type
                creation = [] if same else [Change("set", name, None, of_type)]
            for ch in creation:
                pkg.apply(ch)
            options = value_changes(pkg.find(name), values)
            if options is None:
                return status.INVALID_ARGUMENT, None
            self.store.stage(config, creation + options)
        return status.OK, {"section": name}

    async def rename(self, args):
        config, section, option, name = (args.get(k) for k in ("config", "section", "option", "name"))
        if not isinstance(config, str) or not isinstance(section, str) or not isinstance(name, str):
            return status.INVALID_ARGUMENT, None
        if not NAME_RE.match(name) or (option is not None and not isinstance(option, str)):
            return status.INVALID_ARGUMENT, None
        with self.store.locked():
            st, pkg = self._load(config)
            if st:
                return st, None
            # rpcd passes the name to libuci as it is: "@rule[0]" names no section here.
            sec = pkg.named(section)
            if sec is None or (option is not None and option not in sec.options):
                return status.OK, None
            self.store.stage(config, [Change("rename", sec.name, option, name)])
        return status.OK, None

    async def delete(self, args):
        config, section = args.get("config"), args.get("section")
        option, options = args.get("option"), args.get("options")
        if not isinstance(config, str) or not isinstance(section, str):
            return status.INVALID_ARGUMENT, None
        with self.store.locked():
            st, pkg = self._load(config)
            if st:
                return st, None
            sec = pkg.find(section)
            if sec is None:
                return status.NOT_FOUND, None
            if isinstance(option, str):
                names = [option]
            elif isinstance(options, list):
                names = [o for o in options if isinstance(o, str)]
            else:
                names = None
            if names is None:
                changes = [Change("remove", sec.name)]
            else:
                changes = [Change("remove", sec.name, o) for o in dict.fromkeys(names) if o in sec.options]
                if not changes:
                    return status.NOT_FOUND, None
            self.store.stage(config, changes)
        return status.OK, None

    def _existing_config(self, args):
        config = args.get("config")
        if not isinstance(config, str):
            return status.INVALID_ARGUMENT, None
        if not self.store.exists(config):
            return status.NOT_FOUND, None
        return status.OK, config

    async def commit(self, args):
        st, config = self._existing_config(args)
        if st:
            return st, None
        try:
            self.store.commit(config)
        except ParseError:
            return status.UNKNOWN_ERROR, None
        return status.OK, None

    async def revert(self, args):
        st, config = self._existing_config(args)
        if st:
            return st, None
        self.store.revert(config)
        return status.OK, None

    async def changes(self, args):
        if "config" not in args:
            every = {}
            for config in self.store.configs():
                staged = self.store.changes(config)
                if staged:
                    every[config] = [ch.as_list() for ch in staged]
            return status.OK, {"changes": every}
        st, config = self._existing_config(args)
        if st:
            return st, None
        return status.OK, {"changes": [ch.as_list() for ch in self.store.changes(config)]}

    async def configs(self, args):
        return status.OK, {"configs": self.store.configs()}

    async def reload_config(self, args):
        if self.on_reload:
            self.on_reload()
        return status.OK, None
