#!/usr/bin/env python3
"""CPU time of the window's start by thread: each program (the window check program with
--ready-exit, the bare WebKitGTK program, or the window check programs of two builds) is started
in turn, left for a moment after it prints "PAGE_READY", and the user + system time of every
thread of it and of every process it started (WebKit's web and network processes) is read from
/proc before it ends. Threads are grouped by name (digits dropped, so the raster workers make one
group); prints the median of each group over the runs, the total, and the load average.

  xvfb-run -a -s "-screen 0 1280x800x24" bench/desktop/start_threads.py [--after SECONDS]
           [--runs N] A_BUILD_DIR [B_BUILD_DIR | bare]
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    out = [pid]
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/children") as f:
                for c in f.read().split():
                    out += tree(int(c))
    except OSError:
        pass
    return out


def threads_cpu(pid):
    """{(process name, thread group name): seconds} over the process tree of pid."""
    got = collections.Counter()
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                pname = f.read().strip()
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/stat") as f:
                    s = f.read()
                name = s[s.index("(") + 1:s.rindex(")")]
                fields = s[s.rindex(")") + 2:].split()
                cpu = (int(fields[11]) + int(fields[12])) / TICK
                got[(pname, re.sub(r"\d+", "#", name))] += cpu
        except (OSError, ValueError):
            pass
    return got


def one(argv, env, after):
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    t0 = time.perf_counter()
    ready = None
    for line in p.stdout:
        if b"PAGE_READY" in line:
            ready = time.perf_counter() - t0
            break
    if ready is None:
        p.kill()
        p.wait()
        sys.exit(f"{argv[0]} did not report PAGE_READY")
    time.sleep(after)
    cpu = threads_cpu(p.pid)
    p.kill()
    p.wait()
    p.stdout.close()
    return ready, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--after", type=float, default=1.5, help="seconds after PAGE_READY to read the times")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("a")
    ap.add_argument("b", nargs="?", default="bare")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit('no display: run under xvfb-run -a -s "-screen 0 1280x800x24"')
    home = tempfile.mkdtemp(prefix="solvaren-threads-bench-")
    stay = str(int(a.after) + 30)

    def cmd(build):
        if build == "bare":
            return [os.path.join(a.a, "bench/desktop/desktop-bare-webkit"), "--stay", stay]
        return [os.path.join(build, "tests/e2e/solvaren-window-check"), "--ready-exit", "--stay", stay, "--home", home]

    sides = [("A", cmd(a.a)), ("B", cmd(a.b))]
    env = dict(os.environ, HOME=home)
    print(f"cores={os.cpu_count()} load={os.getloadavg()[0]:.2f} runs={a.runs} after={a.after}s", flush=True)
    try:
        for _, c in sides:
            one(c, env, 0.1)
        res = {k: [] for k, _ in sides}
        for n in range(a.runs):
            line = []
            for k, c in sides:
                ready, cpu = one(c, env, a.after)
                res[k].append((ready, cpu))
                line.append(f"{k} ready {ready * 1000:.0f} ms cpu {sum(cpu.values()) * 1000:.0f} ms")
            print(f"run {n + 1}: " + " | ".join(line), flush=True)
        for k, c in sides:
            runs = res[k]
            keys = collections.Counter()
            for _, cpu in runs:
                keys.update(cpu)
            print(f"{k} = {' '.join(c[:1])}: ready {statistics.median(r for r, _ in runs) * 1000:.0f} ms, "
                  f"all threads {statistics.median(sum(cpu.values()) for _, cpu in runs) * 1000:.0f} ms")
            for key, _ in keys.most_common(12):
                med = statistics.median(cpu.get(key, 0.0) for _, cpu in runs)
                print(f"  {key[0]:>16} / {key[1]:<24} {med * 1000:7.0f} ms")
        print(f"load after {os.getloadavg()[0]:.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
