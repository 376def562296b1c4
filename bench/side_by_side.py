#!/usr/bin/env python3
"""Times two commands as whole processes, in turn (A B A B ...), and prints each one's median
wall and CPU time, the median of the pair-by-pair ratios A/B, and the load average before and
after, so a figure is read against how busy the machine was.

  bench/side_by_side.py [-n RUNS] [--warmup N] [--label TEXT] [--env-a NAME=VALUE ...] [--env-b ...]
                        -- 'COMMAND A' 'COMMAND B' ['COMMAND C' ...]

Given more than two commands (a build before a change, the build after it, the yardstick), they
run in turn (A B C A B C ...) and each is set against the last, round by round.

Each command is one string split as a shell splits words (no shell runs it); its output is read
and thrown away. A run that exits non-zero is reported and stops the comparison, unless
--any-exit is given (a start-up floor measured with a program's usage message, for example).

With --peak each command runs under `/usr/bin/time -f %M` and the median of its peak resident
memory is printed too. The kernel counts the memory of the process that started a program into
the program's peak (it is the same process until the exec), so a command started straight from
this script would never show less than the script's own 15 MB; `time` is a small program. Its
own start (about a millisecond) is in both sides' wall and CPU time alike.
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time


ANY_EXIT = False
PEAK = False


def run_once(argv, env):
    peak_file = None
    if PEAK:
        fd, peak_file = tempfile.mkstemp(prefix="side-by-side-peak-")
        os.close(fd)
        argv = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv
    t0 = time.perf_counter_ns()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter_ns() - t0) / 1e6
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0 and not ANY_EXIT:
        sys.exit(f"{shlex.join(argv)} exited with {p.returncode}")
    peak = 0.0
    if peak_file:
        with open(peak_file) as f:
            peak = int(f.read().split()[-1]) / 1024
        os.unlink(peak_file)
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=11, help="counted runs of each command")
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--label", default="")
    ap.add_argument("--env-a", action="append", default=[], help="NAME=VALUE set for command A only")
    ap.add_argument("--env-b", action="append", default=[], help="NAME=VALUE set for command B only")
    ap.add_argument("--any-exit", action="store_true", help="accept any exit status")
    ap.add_argument("--peak", action="store_true", help="measure peak resident memory with /usr/bin/time")
    ap.add_argument("commands", nargs="+")
    a = ap.parse_args()
    if len(a.commands) < 2:
        ap.error("two commands or more")
    global ANY_EXIT
    ANY_EXIT = a.any_exit
    global PEAK
    PEAK = a.peak
    cmds = [shlex.split(c) for c in a.commands]
    envs = []
    for i in range(len(cmds)):
        extra = a.env_a if i == 0 else a.env_b if i == 1 else []
        e = dict(os.environ)
        e.update(kv.split("=", 1) for kv in extra)
        envs.append(e)
    load0 = os.getloadavg()[0]
    for _ in range(a.warmup):
        for i, c in enumerate(cmds):
            run_once(c, envs[i])
    walls = [[] for _ in cmds]
    cpus = [[] for _ in cmds]
    peaks = [[] for _ in cmds]
    for _ in range(a.n):
        for i, c in enumerate(cmds):
            w, u, m = run_once(c, envs[i])
            walls[i].append(w)
            cpus[i].append(u)
            peaks[i].append(m)
    load1 = os.getloadavg()[0]
    med = lambda v: statistics.median(v)
    label = f"{a.label}: " if a.label else ""
    show = lambda extra, c: " ".join(extra + [c])
    if len(cmds) == 2:
        wr = statistics.median(x / y for x, y in zip(*walls))
        cr = statistics.median(x / y if y else float("inf") for x, y in zip(*cpus))
        print(f"{label}A={show(a.env_a, a.commands[0])}")
        print(f"{' ' * len(label)}B={show(a.env_b, a.commands[1])}")
        print(f"{label}runs={a.n} cores={os.cpu_count()} load={load0:.1f}->{load1:.1f}  "
              f"A wall {med(walls[0]):.1f} ms cpu {med(cpus[0]):.1f} ms | B wall {med(walls[1]):.1f} ms cpu {med(cpus[1]):.1f} ms"
              f" | A/B wall {wr:.2f} cpu {cr:.2f}")
        if PEAK:
            print(f"{' ' * len(label)}peak RSS: A {med(peaks[0]):.1f} MiB | B {med(peaks[1]):.1f} MiB"
                  f" | A/B {med(peaks[0]) / med(peaks[1]):.2f}")
        return
    names = [chr(ord("A") + i) for i in range(len(cmds))]
    last = names[-1]
    for i, c in enumerate(a.commands):
        extra = a.env_a if i == 0 else a.env_b if i == 1 else []
        print(f"{label if i == 0 else ' ' * len(label)}{names[i]}={show(extra, c)}")
    print(f"{label}runs={a.n} cores={os.cpu_count()} load={load0:.1f}->{load1:.1f}")
    for i in range(len(cmds)):
        line = f"  {names[i]} wall {med(walls[i]):.1f} ms cpu {med(cpus[i]):.1f} ms"
        if PEAK:
            line += f" peak {med(peaks[i]):.1f} MiB"
        if i < len(cmds) - 1:
            wr = statistics.median(x / y for x, y in zip(walls[i], walls[-1]))
            cr = statistics.median(x / y if y else float("inf") for x, y in zip(cpus[i], cpus[-1]))
            line += f" | {names[i]}/{last} wall {wr:.2f} cpu {cr:.2f}"
            if PEAK:
                line += f" peak {med(peaks[i]) / med(peaks[-1]):.2f}"
        print(line)

if __name__ == "__main__":
    main()
