"""UCI configuration store: the files of the configuration directory plus the
staged (uncommitted) changes kept as one delta file per configuration in the
save directory.

The delta files are shared with the `uci` command stand-in, exactly as libuci
shares /tmp/.uci between the `uci` command and rpcd: whoever loads a
configuration sees the other's uncommitted changes, and either side's commit
writes all of them.

Public API:
    store = UciStore(confdir, savedir)
    with store.locked():            # optional: groups several steps
        pkg = store.load("network")  # file with the staged changes applied
        store.stage("network", [Change("set", "lan", "proto", "static")])
    store.changes("network")         # staged changes, in order
    store.commit("network") / store.revert("network")
    store.configs()
    export(pkg)                      # the file text a commit writes
"""

import contextlib
import fcntl
import os
import re
import tempfile
from dataclasses import dataclass, field

NAME_RE = re.compile(r"[A-Za-z0-9_]+\Z")
TYPE_RE = re.compile(r"[A-Za-z0-9_-]+\Z")
CONFIG_RE = re.compile(r"[A-Za-z0-9_-]+\Z")
# "@type[N]" addresses the N-th section of a type; negative N counts from the end.
EXTENDED_RE = re.compile(r"@([A-Za-z0-9_-]+)\[(-?[0-9]+)\]\Z")


class NotFound(Exception):
    pass


class ParseError(Exception):
    pass


def type_hash(section_type):
    """DJB hash of the type, as used in generated names of anonymous sections."""
    h = 5381
    for c in section_type.encode():
        h = (h * 33 + c) & 0x7FFFFFFF
    return h % 65536


def anonymous_name(position, section_type):
    """Name of an anonymous section at a 1-based position."""
    return "cfg%02x%04x" % (position, type_hash(section_type))


def valid_section_ref(ref):
    return bool(NAME_RE.match(ref) or EXTENDED_RE.match(ref))


def quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


@dataclass(frozen=True)
class Change:
    """One staged change, named as `uci changes` names them."""

    cmd: str  # "add", "set", "remove", "rename", "list-add"
    section: str
    option: str = None
    value: str = None

    def as_list(self):
        out = [self.cmd, self.section]
        if self.option is not None:
            out.append(self.option)
        if self.value is not None:
            out.append(self.value)
        return out


@dataclass
class Section:
    type: str
    name: str
    anonymous: bool
    options: dict = field(default_factory=dict)  # name -> str or list of str

    def add_list(self, option, value):
        old = self.options.get(option)
        if old is None:
            self.options[option] = [value]
        elif isinstance(old, list):
            old.append(value)
        else:
            self.options[option] = [old, value]

    def rename_option(self, option, new):
        renamed = {}
        for k, v in self.options.items():
            if k == option:
                renamed[new] = v
            elif k != new:
                renamed[k] = v
        self.options = renamed


@dataclass
class Package:
    name: str
    sections: list = field(default_factory=list)
    # Sections created so far (file plus staged additions); positions of new
    # anonymous sections continue from here, so a staged delete never makes a
    # generated name collide with an existing one.
    created: int = 0

    def find(self, ref):
        m = EXTENDED_RE.match(ref)
        if m:
            of_type = [s for s in self.sections if s.type == m.group(1)]
            index = int(m.group(2))
            if -len(of_type) <= index < len(of_type):
                return of_type[index]
            return None
        return self.named(ref)

    def named(self, name):
        """The section of exactly that name (no @type[N] look-up)."""
        return next((s for s in self.sections if s.name == name), None)

    def next_anonymous_name(self, section_type):
        return anonymous_name(self.created + 1, section_type)

    def append(self, section):
        self.sections.append(section)
        self.created += 1

    def apply(self, ch):
        """Applies one change; False when its target does not exist."""
        sec = self.find(ch.section)
        if ch.cmd == "add":
            self.append(Section(ch.value, ch.section, True))
            return True
        if ch.cmd == "set" and ch.option is None:
            if sec is None:
                self.append(Section(ch.value, ch.section, False))
            else:
                sec.type = ch.value
            return True
        if sec is None:
            return False
        if ch.cmd == "set":
            if ch.value == "":
                return sec.options.pop(ch.option, None) is not None
            sec.options[ch.option] = ch.value
        elif ch.cmd == "list-add":
            sec.add_list(ch.option, ch.value)
        elif ch.cmd == "remove":
            if ch.option is None:
                self.sections.remove(sec)
            elif sec.options.pop(ch.option, None) is None:
                return False
        elif ch.cmd == "rename":
            if ch.option is None:
                sec.name = ch.value
                sec.anonymous = False
            elif ch.option in sec.options:
                sec.rename_option(ch.option, ch.value)
            else:
                return False
        else:
            return False
        return True


def _tokens(text):
    """Splits UCI text into commands: yields (line number, [words]).

    Words may be unquoted (backslash escapes the next character), single-quoted
    (literal) or double-quoted (backslash escapes); adjacent pieces form one
    word, so 'it'\\''s' is "it's". A '#' at the start of a word comments out the
    rest of the line; a backslash before a newline continues the line.
    """
    i, n, line = 0, len(text), 1
    words, cur, start = [], None, 1

    def finish():
        nonlocal cur
        if cur is not None:
            words.append("".join(cur))
            cur = None

    while i < n:
        c = text[i]
        if c == "\\" and text.startswith("\n", i + 1):
            i += 2
            line += 1
            continue
        if c == "\n":
            finish()
            if words:
                yield start, words
                words = []
            line += 1
            i += 1
            continue
        if c in " \t\r":
            finish()
            i += 1
            continue
        if c == "#" and cur is None:
            while i < n and text[i] != "\n":
                i += 1
            continue
        if cur is None:
            cur = []
            if not words:
                start = line
        if c == "'":
            end = text.find("'", i + 1)
            if end < 0:
                raise ParseError("unterminated quote at line %d" % line)
            chunk = text[i + 1 : end]
            line += chunk.count("\n")
            cur.append(chunk)
            i = end + 1
        elif c == '"':
            i += 1
            while True:
                if i >= n:
                    raise ParseError("unterminated quote at line %d" % line)
                c = text[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\" and i + 1 < n:
                    if text[i + 1] == "\n":
                        line += 1
                    else:
                        cur.append(text[i + 1])
                    i += 2
                    continue
                if c == "\n":
                    line += 1
                cur.append(c)
                i += 1
        elif c == "\\":
            if i + 1 < n:
                cur.append(text[i + 1])
            i += 2
        else:
            cur.append(c)
            i += 1
    finish()
    if words:
        yield start, words


def parse(name, text):
    """Reads a configuration file's text into a Package."""
    pkg = Package(name)
    sec = None
    for line, words in _tokens(text):
        kw, args = words[0], words[1:]
        if kw == "package" and len(args) == 1:
            continue
        if kw == "config" and len(args) in (1, 2):
            if not TYPE_RE.match(args[0]):
                raise ParseError("invalid section type at line %d" % line)
            if len(args) == 2 and args[1]:
                if not NAME_RE.match(args[1]):
                    raise ParseError("invalid section name at line %d" % line)
                sec = Section(args[0], args[1], False)
            else:
                sec = Section(args[0], anonymous_name(len(pkg.sections) + 1, args[0]), True)
            pkg.append(sec)
        elif kw in ("option", "list") and len(args) == 2:
            if sec is None:
                raise ParseError("%s outside of a section at line %d" % (kw, line))
            if not NAME_RE.match(args[0]):
                raise ParseError("invalid option name at line %d" % line)
            if kw == "option":
                sec.options[args[0]] = args[1]
            else:
                sec.add_list(args[0], args[1])
        else:
            raise ParseError("invalid command at line %d" % line)
    return pkg


def export(pkg):
    """The file text of a package as a commit writes it."""
    out = []
    for sec in pkg.sections:
        out.append("\nconfig " + sec.type)
        if not sec.anonymous:
            out.append(" " + quote(sec.name))
        out.append("\n")
        for opt, value in sec.options.items():
            if isinstance(value, list):
                out.extend("\tlist %s %s\n" % (opt, quote(v)) for v in value)
            else:
                out.append("\toption %s %s\n" % (opt, quote(value)))
    out.append("\n")
    return "".join(out)


# Delta file lines, as libuci writes them:
#   +cfg.sec='type'        add an anonymous section
#   cfg.sec='type'         create a named section (or change its type)
#   cfg.sec.opt='value'    set an option
#   -cfg.sec / -cfg.sec.opt           remove a section / an option
#   @cfg.sec='new' / @cfg.sec.opt='new'  rename a section / an option
#   |cfg.sec.opt='value'   append to a list option
_PREFIX = {"add": "+", "set": "", "remove": "-", "rename": "@", "list-add": "|"}
_CMD = {p: c for c, p in _PREFIX.items() if p}


def delta_line(config, ch):
    text = _PREFIX[ch.cmd] + config + "." + ch.section
    if ch.option is not None:
        text += "." + ch.option
    if ch.value is not None:
        text += "=" + quote(ch.value)
    return text + "\n"


def parse_delta_line(config, text):
    """The Change of one delta line, or None when the line is not for config or malformed."""
    cmd = _CMD.get(text[:1], "set")
    if cmd != "set":
        text = text[1:]
    key, eq, rest = text.partition("=")
    parts = key.split(".")
    if len(parts) not in (2, 3) or parts[0] != config or not all(parts):
        return None
    value = None
    if eq:
        try:
            words = [w for _, ws in _tokens(rest) for w in ws]
        except ParseError:
            return None
        if len(words) != 1:
            return None
        value = words[0]
    option = parts[2] if len(parts) == 3 else None
    well_formed = {
        "add": option is None and value is not None,
        "set": value is not None,
        "remove": value is None,
        "rename": value is not None,
        "list-add": option is not None and value is not None,
    }[cmd]
    return Change(cmd, parts[1], option, value) if well_formed else None


class UciStore:
    def __init__(self, confdir, savedir):
        self.confdir = confdir
        self.savedir = savedir
        self._lock_fd = None
        self._lock_depth = 0

    @contextlib.contextmanager
    def locked(self):
        """Exclusive access to the store, also against other processes using the same save directory."""
        if self._lock_depth == 0:
            os.makedirs(self.savedir, mode=0o700, exist_ok=True)
            fd = os.open(self.savedir, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(fd, fcntl.LOCK_EX)
            self._lock_fd = fd
        self._lock_depth += 1
        try:
            yield
        finally:
            self._lock_depth -= 1
            if self._lock_depth == 0:
                os.close(self._lock_fd)
                self._lock_fd = None

    def _config_path(self, config):
        if not CONFIG_RE.match(config):
            raise NotFound(config)
        return os.path.join(self.confdir, config)

    def exists(self, config):
        try:
            return os.path.isfile(self._config_path(config))
        except NotFound:
            return False

    def configs(self):
        try:
            names = os.listdir(self.confdir)
        except OSError:
            return []
        return sorted(n for n in names if self.exists(n))

    def load(self, config):
        """The configuration with its staged changes applied."""
        path = self._config_path(config)
        with self.locked():
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
                raise NotFound(config) from None
            pkg = parse(config, text)
            for ch in self.changes(config):
                pkg.apply(ch)
            return pkg

    def changes(self, config):
        path = os.path.join(self.savedir, config)
        self._config_path(config)
        with self.locked():
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines = f.read().splitlines()
            except FileNotFoundError:
                return []
        return [ch for ch in (parse_delta_line(config, line) for line in lines) if ch]

    def stage(self, config, changes):
        if not changes:
            return
        self._config_path(config)
        with self.locked():
            fd = os.open(os.path.join(self.savedir, config), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            try:
                os.fchmod(fd, 0o600)
                os.write(fd, "".join(delta_line(config, ch) for ch in changes).encode())
            finally:
                os.close(fd)

    def commit(self, config):
        path = self._config_path(config)
        with self.locked():
            if not self.changes(config):
                return
            text = export(self.load(config))
            mode = os.stat(path).st_mode & 0o7777
            fd, tmp = tempfile.mkstemp(dir=self.confdir, prefix="." + config + ".uci-")
            try:
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    f.write(text)
                    f.flush()
                    os.fsync(f.fileno())
                os.chmod(tmp, mode)
                os.rename(tmp, path)
            except BaseException:
                os.unlink(tmp)
                raise
            self.revert(config)

    def revert(self, config):
        self._config_path(config)
        with self.locked():
            try:
                os.unlink(os.path.join(self.savedir, config))
            except FileNotFoundError:
                pass
