#!/usr/bin/env python3
"""The first Read of a 100 MB file in a fresh process: files_bench's FirstOfProcess benchmark run
alone, one process per sample, so the count starts its readers as a program's first large Read
does. With two programs, they run in turn (A B A B ...) and the medians are compared.
  bench/files/first_read.py [-n RUNS] FILES_BENCH [FILES_BENCH_B]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def sample(program):
    out = subprocess.run(
        [program, "--benchmark_filter=FirstOfProcess", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or "error_message" in runs[0]:
        sys.exit(f"{program}: no sample ({runs[0].get('error_message') if runs else 'no run'})")
    return runs[0]["real_time"]  # milliseconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=9)
    ap.add_argument("programs", nargs="+")
    a = ap.parse_args()
    if len(a.programs) > 2:
        ap.error("one or two programs")
    load0 = os.getloadavg()[0]
    times = {p: [] for p in a.programs}
    for p in a.programs:  # one warm-up each (page cache, the file generated on the first run)
        sample(p)
    for _ in range(a.n):
        for p in a.programs:
            times[p].append(sample(p))
    load1 = os.getloadavg()[0]
    line = f"first Read in a fresh process: runs={a.n} cores={os.cpu_count()} load={load0:.1f}->{load1:.1f}"
    meds = [statistics.median(times[p]) for p in a.programs]
    for label, p, m in zip("AB", a.programs, meds):
        line += f" | {label} {m:.2f} ms"
    if len(meds) == 2:
        ratios = [x / y for x, y in zip(times[a.programs[0]], times[a.programs[1]])]
        line += f" | A/B {statistics.median(ratios):.2f}"
    print(line)


if __name__ == "__main__":
    main()
