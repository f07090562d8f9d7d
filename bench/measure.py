"""What the whole-process benchmarks (rss.py, fleetd_rest.py) share: a process's memory, threads
and their names from /proc, a reference program started in a router, stripped sizes, and the
JSON line of a figure that bench/run reads."""

import json
import os
import shutil
import subprocess
import time

MB = 1024 * 1024
TICKS = os.sysconf("SC_CLK_TCK")


def memory(pid):
    """VmRSS, RssAnon and RssFile of a process in bytes, its peak VmHWM, and its Threads."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                fields[name] = int(value.split()[0]) * (1024 if name != "Threads" else 1)
    return fields


def cpu_seconds(pid):
    """utime + stime of the process: all its threads, also those that have ended."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_names(pid):
    """The names of a process's threads as /proc shows them, "name xN" for repeated ones."""
    counts = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except FileNotFoundError:  # ended meanwhile
            continue
        counts[name] = counts.get(name, 0) + 1
    return ", ".join(name if n == 1 else "%s x%d" % (name, n) for name, n in sorted(counts.items()))


def median_memory(pid, samples=3):
    """memory() sampled a second apart, each field's median."""
    taken = []
    for i in range(samples):
        if i:
            time.sleep(1)
        taken.append(memory(pid))
    return {k: sorted(t[k] for t in taken)[samples // 2] for k in taken[0]}


def stripped_size(program, out_dir):
    copy = os.path.join(out_dir, os.path.basename(program) + ".stripped")
    shutil.copyfile(program, copy)
    subprocess.run(["strip", copy], check=True)
    return os.path.getsize(copy)


def figure(name, ours, reference, unit, goal, met, note):
    print(json.dumps({"figure": name, "ours": ours, "reference": reference, "unit": unit,
                      "goal": goal, "met": met, "note": note}), flush=True)


class Reference:
    """A reference program started in a router; it prints "ready" once set up, then waits for
    SIGTERM."""

    def __init__(self, router, argv):
        self.proc = router.spawn(argv, stdout=subprocess.PIPE)

    def pid(self):
        """Its host pid, once it is ready."""
        line = self.proc.stdout.readline().strip()
        assert line == b"ready", "reference not ready: %r (exit %s)" % (line, self.proc.poll())
        return self.proc._inner()

    def stop(self):
        self.proc.send_signal(15)
        self.proc.wait(5)
