#!/bin/sh
# Runs the file and search benchmarks and prints the ratios the targets are stated in:
# built-in Grep / ripgrep (bound 3), Glob / find (bound 2), and Read's time (bound 10 ms; and the
# first read of the file, when every line is counted).
# Usage: bench/files/compare.sh [build-folder]
set -eu
build=${1:-build}
bin="$build/bench/files/files_bench"
[ -x "$bin" ] || { echo "build $bin first: cmake --build $build --target files_bench" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if "error_occurred" not in b}
def ms(name):
    b = runs.get(name)
    return b["real_time"] if b else None
def ratio(label, a, b, bound):
    x, y = ms(a), ms(b)
    if x is None or y is None:
        print(f"{label}: skipped")
        return
    r = x / y
    print(f"{label}: {x:.1f} ms vs {y:.1f} ms  ratio={r:.2f}  bound {bound}  {'ok' if r <= bound else 'OVER'}")
ratio("grep built-in / rg (generated 50k files)", "BM_GrepBuiltIn_Generated", "BM_GrepRipgrep_Generated", 3)
ratio("grep built-in / rg (/usr/include)", "BM_GrepBuiltIn_UsrInclude", "BM_GrepRipgrep_UsrInclude", 3)
ratio("glob **/*.cpp / find -name '*.cpp' (generated)", "BM_GlobCpp_Generated", "BM_FindCpp_Generated", 2)
ratio("glob **/*.h / find -name '*.h' (/usr/include)", "BM_GlobHeaders_UsrInclude", "BM_FindHeaders_UsrInclude", 2)
t = ms("BM_ReadFirst2000Lines_100MB")
print(f"read first 2,000 lines of 100 MB: {t:.2f} ms  bound 10 ms  {'ok' if t is not None and t < 10 else 'OVER'}")
f = ms("BM_ReadFirst2000Lines_100MB_Uncounted")
if f is not None:
    print(f"the same, first read (every line counted): {f:.2f} ms  goal < 5 ms  {'ok' if f < 5 else 'OVER'}")
PY
