"""procd's `system` bus object: `board` from the description (live kernel facts
where it says nothing) and `info` from /proc and the file systems."""

import os
import time

from . import status

DEFAULT_BOARD = {
    "model": "Simulated router",
    "board_name": "sim,router",
    "rootfs_type": "squashfs",
    "release": {
        "distribution": "OpenWrt",
        "version": "23.05.5",
        "revision": "r24106-10cc5fcd00",
        "codename": "",
        "target": "x86/64",
        "description": "OpenWrt 23.05.5 r24106-10cc5fcd00",
        "builddate": "1727000000",
    },
}


def _read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def _cpu_model():
    for line in _read("/proc/cpuinfo").splitlines():
        key, _, value = line.partition(":")
        if key.strip() in ("model name", "system type"):
            return value.strip()
    return "unknown"


def _meminfo():
    """/proc/meminfo in bytes."""
    out = {}
    for line in _read("/proc/meminfo").splitlines():
        key, _, rest = line.partition(":")
        fields = rest.split()
        if fields and fields[0].isdigit():
            out[key] = int(fields[0]) * 1024
    return out


def _fs(path):
    try:
        st = os.statvfs(path)
    except OSError:
        return {"total": 0, "free": 0, "used": 0, "avail": 0}
    total = st.f_blocks * st.f_frsize // 1024
    free = st.f_bfree * st.f_frsize // 1024
    return {"total": total, "free": free, "used": total - free, "avail": st.f_bavail * st.f_frsize // 1024}


class SystemService:
    def __init__(self, board):
        self.board = board

    def methods(self):
        return {"board": self.board_info, "info": self.info}

    async def board_info(self, args):
        given = self.board
        release = dict(DEFAULT_BOARD["release"], **given.get("release", {}))
        out = {
            "kernel": given.get("kernel", os.uname().release),
            "hostname": given.get("hostname", _read("/proc/sys/kernel/hostname").strip()),
            "system": given.get("system", _cpu_model()),
        }
        for key in ("model", "board_name", "rootfs_type"):
            out[key] = given.get(key, DEFAULT_BOARD[key])
        out["release"] = release
        return status.OK, out

    async def info(self, args):
        now = time.time()
        mem = _meminfo()
        load = _read("/proc/loadavg").split()[:3]
        return status.OK, {
            "localtime": int(now) + time.localtime(now).tm_gmtoff,
            "uptime": int(float((_read("/proc/uptime").split() or ["0"])[0])),
            "load": [int(float(x) * 65536) for x in load],
            "memory": {
                "total": mem.get("MemTotal", 0),
                "free": mem.get("MemFree", 0),
                "shared": mem.get("Shmem", 0),
                "buffered": mem.get("Buffers", 0),
                "available": mem.get("MemAvailable", 0),
                "cached": mem.get("Cached", 0),
            },
            "root": _fs("/"),
            "tmp": _fs("/tmp"),
            "swap": {"total": mem.get("SwapTotal", 0), "free": mem.get("SwapFree", 0)},
        }
