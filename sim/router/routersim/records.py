"""Call records of the stand-ins inside a router: one JSON line per call in /tmp/standins/<tool>.log."""

import json
import os
import time

from routersim.state import RECORD_DIR


def record(tool, args, **extra):
    entry = {"args": list(args), "time": time.time()}
    entry.update(extra)
    # One write of one line to an O_APPEND file: concurrent callers never interleave.
    fd = os.open("%s/%s.log" % (RECORD_DIR, tool), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)


def settings(tool):
    """What the description or the test configured for a stand-in ({} when nothing)."""
    try:
        with open("%s/%s.json" % (RECORD_DIR, tool), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}
