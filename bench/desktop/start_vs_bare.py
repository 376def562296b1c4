#!/usr/bin/env python3
"""Process start to page ready: the real window (the window check program, --ready-exit) against
the bare WebKitGTK program, started in turn (A B A B ...) under one display. Each run is timed from
the moment the process is started to the moment it prints "PAGE_READY"; prints every pair, the
medians, the median of the pair-by-pair ratios and the load average before and after. One home
folder is kept across the runs (as a user's is) and one warm-up run of each is not counted.

  xvfb-run -a -s "-screen 0 1280x800x24" bench/desktop/start_vs_bare.py [BUILD_DIR] [RUNS]
           [--env-a NAME=VALUE ...] [--env-b NAME=VALUE ...]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def start_once(argv, env, limit=60.0):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    ready = None
    for line in p.stdout:
        if b"PAGE_READY" in line:
            ready = time.perf_counter() - t0
            break
        if time.perf_counter() - t0 > limit:
            break
    p.stdout.close()
    try:
        p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    if ready is None:
        sys.exit(f"{argv[0]} did not report PAGE_READY")
    return ready


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("runs", nargs="?", type=int, default=9)
    ap.add_argument("--env-a", action="append", default=[], help="NAME=VALUE for the window only")
    ap.add_argument("--env-b", action="append", default=[], help="NAME=VALUE for the bare program only")
    a = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit('no display: run under xvfb-run -a -s "-screen 0 1280x800x24"')
    ours = os.path.join(a.build, "tests/e2e/solvaren-window-check")
    bare = os.path.join(a.build, "bench/desktop/desktop-bare-webkit")
    for b in (ours, bare):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b} (build the targets solvaren-window-check and desktop-bare-webkit)")
    home = tempfile.mkdtemp(prefix="solvaren-start-bench-")
    try:
        envs = []
        for extra in (a.env_a, a.env_b):
            e = dict(os.environ, HOME=home)
            e.update(kv.split("=", 1) for kv in extra)
            envs.append(e)
        cmds = [[ours, "--ready-exit", "--home", home], [bare]]
        print(f"cores={os.cpu_count()} load={os.getloadavg()[0]:.2f} runs={a.runs}", flush=True)
        for i, c in enumerate(cmds):
            start_once(c, envs[i])
        times = [[], []]
        for n in range(a.runs):
            pair = [start_once(c, envs[i]) for i, c in enumerate(cmds)]
            for i in range(2):
                times[i].append(pair[i])
            print(f"run {n + 1}: window {pair[0] * 1000:.0f} ms | bare {pair[1] * 1000:.0f} ms", flush=True)
        ratios = [x / y for x, y in zip(*times)]
        print(f"median start to page ready: window {statistics.median(times[0]) * 1000:.0f} ms, "
              f"bare {statistics.median(times[1]) * 1000:.0f} ms, ratio of pairs {statistics.median(ratios):.2f} "
              f"| load after {os.getloadavg()[0]:.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
