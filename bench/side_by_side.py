#!/usr/bin/env python3
"""Times two commands as whole processes, in turn (A B A B ...), and prints each one's median
wall and CPU time, the median of the pair-by-pair ratios A/B, and the load average before and
after, so a figure is read against how busy the machine was.

  bench/side_by_side.py [-n RUNS] [--warmup N] [--label TEXT] [--env-a NAME=VALUE ...] [--env-b ...]
                        -- 'COMMAND A' 'COMMAND B'

Each command is one string split as a shell splits words (no shell runs it); its output is read
and thrown away. A run that exits non-zero is reported and stops the comparison, unless
--any-exit is given (a start-up floor measured with a program's usage message, for example).
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import time


ANY_EXIT = False


def run_once(argv, env):
    t0 = time.perf_counter_ns()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter_ns() - t0) / 1e6
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0 and not ANY_EXIT:
        sys.exit(f"{shlex.join(argv)} exited with {p.returncode}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=11, help="counted runs of each command")
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--label", default="")
    ap.add_argument("--env-a", action="append", default=[], help="NAME=VALUE set for command A only")
    ap.add_argument("--env-b", action="append", default=[], help="NAME=VALUE set for command B only")
    ap.add_argument("--any-exit", action="store_true", help="accept any exit status")
    ap.add_argument("commands", nargs=2)
    a = ap.parse_args()
    global ANY_EXIT
    ANY_EXIT = a.any_exit
    cmds = [shlex.split(c) for c in a.commands]
    envs = []
    for extra in (a.env_a, a.env_b):
        e = dict(os.environ)
        e.update(kv.split("=", 1) for kv in extra)
        envs.append(e)
    load0 = os.getloadavg()[0]
    for _ in range(a.warmup):
        for i, c in enumerate(cmds):
            run_once(c, envs[i])
    walls = [[], []]
    cpus = [[], []]
    for _ in range(a.n):
        for i, c in enumerate(cmds):
            w, u = run_once(c, envs[i])
            walls[i].append(w)
            cpus[i].append(u)
    load1 = os.getloadavg()[0]
    wr = statistics.median(x / y for x, y in zip(*walls))
    cr = statistics.median(x / y if y else float("inf") for x, y in zip(*cpus))
    med = lambda v: statistics.median(v)
    label = f"{a.label}: " if a.label else ""
    show = lambda extra, c: " ".join(extra + [c])
    print(f"{label}A={show(a.env_a, a.commands[0])}")
    print(f"{' ' * len(label)}B={show(a.env_b, a.commands[1])}")
    print(f"{label}runs={a.n} cores={os.cpu_count()} load={load0:.1f}->{load1:.1f}  "
          f"A wall {med(walls[0]):.1f} ms cpu {med(cpus[0]):.1f} ms | B wall {med(walls[1]):.1f} ms cpu {med(cpus[1]):.1f} ms"
          f" | A/B wall {wr:.2f} cpu {cr:.2f}")


if __name__ == "__main__":
    main()
