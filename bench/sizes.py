"""Stripped sizes of the deliverables built for the router's CPU (mipsel, cmake/mipsel-linux-gnu.cmake,
-Os) against the same deliverables of the x86-64 build (the project's default flags, -O2). Prints one
JSON line per figure (bench/run reads them).

    sizes.py X86_BUILD_DIR MIPSEL_BUILD_DIR OUT_DIR

Both build trees must hold the deliverables already (bench/run builds them)."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import MB, figure  # noqa: E402

# Deliverable, its file in a build tree, goal in bytes for mipsel (None: no goal).
DELIVERABLES = [
    ("vantrad", "bin/vantrad", 1.2 * MB),
    ("fleetd", "bin/fleetd", 0.6 * MB),
    ("liborsolog", "lib/liborsolog.so", None),
    ("libucilink", "lib/libucilink.so", None),
    ("libmodel", "lib/libmodel.so", None),
    ("updater", "bin/updater", None),
]


def stripped(path, strip, out_dir, tag):
    copy = os.path.join(out_dir, "%s.%s.stripped" % (os.path.basename(path), tag))
    shutil.copyfile(path, copy)
    subprocess.run([strip, "--strip-all", copy], check=True)
    return os.path.getsize(copy)


def main(x86_dir, mipsel_dir, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name, rel, goal in DELIVERABLES:
        mipsel = stripped(os.path.join(mipsel_dir, rel), "mipsel-linux-gnu-strip", out_dir, "mipsel")
        x86 = stripped(os.path.join(x86_dir, rel), "strip", out_dir, "x86-64")
        note = "reference: the x86-64 build's (-O2), stripped"
        if name == "fleetd":
            note += ("; liborsolog, libucilink, libmodel and the system libraries (libcurl, libssl, "
                     "libmosquitto, net-snmp, ...) are shared objects, not counted")
        elif name == "vantrad":
            note += "; libstdc++, libssl, libcrypto and libmnl are shared objects, not counted"
        figure("%s stripped size, mipsel (-Os, MIPS16e)" % name, mipsel / MB, x86 / MB, "MB",
               "<= %g MB" % (goal / MB) if goal else "", mipsel <= goal if goal else None, note)


if __name__ == "__main__":
    main(*sys.argv[1:4])
