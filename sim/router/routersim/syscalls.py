"""The few system calls the router's init needs that the os module lacks."""

import ctypes
import os
import platform

MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2

_libc = ctypes.CDLL(None, use_errno=True)
_SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41}[platform.machine()]


def _check(rc, what, path):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)), path)


def _b(s):
    return None if s is None else os.fsencode(s)


def mount(source, target, fstype, flags=0, data=None):
    _check(_libc.mount(_b(source), _b(target), _b(fstype), ctypes.c_ulong(flags), _b(data)), "mount", target)


def bind(source, target, recursive=False):
    mount(source, target, None, MS_BIND | (MS_REC if recursive else 0))


def umount(target, flags=MNT_DETACH):
    _check(_libc.umount2(_b(target), flags), "umount", target)


def pivot_root_here():
    """Makes the current directory the root; the old root is stacked beneath it and detached."""
    _check(_libc.syscall(_SYS_PIVOT_ROOT, b".", b"."), "pivot_root", os.getcwd())
    umount(".")
