#!/usr/bin/env bash
# scripts/ccache-launcher, sourced as scripts/build and scripts/sanitize source it (set -euo
# pipefail), on the machines a build meets: whenever there is no cache it can use (no home, a cache
# folder it cannot make or write, a name CMake would split, ccache missing or turned off) the build
# goes on without one and says why; a cache folder with a space in its name works, compiles
# included.
set -euo pipefail
src=$(cd "$1" && pwd)
# Under /tmp, with its own copy of the launcher: the user nobody cannot pass through a checkout
# or build folder in root's home (a clone in /root, mode 0700).
tmp=$(mktemp -d /tmp/solvaren-ccache-test.XXXXXX)
trap 'chmod -R u+rwx "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
cp "$src/scripts/ccache-launcher" "$tmp/ccache-launcher"
chmod 644 "$tmp/ccache-launcher"
launcher_script="$tmp/ccache-launcher"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# A run as root passes every permission; the cases about permissions run as the user nobody.
as_user() {
  if [ "$(id -u)" = 0 ]; then setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; else "$@"; fi
}

# Sources the launcher as the build does, in the folder $tmp with only the environment given;
# prints its launcher options one a line and what it said, then "status <n>".
cat >"$tmp/source.sh" <<'END'
#!/usr/bin/env bash
script=$1
shift
cd "$(dirname "$0")"
env -i PATH="$TEST_PATH" "$@" bash -c 'set -euo pipefail; . "$0"; printf "%s\n" "${launcher[@]}"' "$script" 2>&1
echo "status $?"
END
chmod 755 "$tmp/source.sh"

if ! command -v ccache >/dev/null 2>&1; then
  echo "ccache is not installed: only the cases without it run"
fi

# name | environment | expected: "cache" (launcher set) or "none:<words said>"
mkdir -p "$tmp/rohome" "$tmp/ro/.cache/solvaren-ccache" "$tmp/ok" "$tmp/nobin"
chmod 777 "$tmp/ok"
chmod 555 "$tmp/rohome" "$tmp/ro/.cache/solvaren-ccache"
ln -s "$(command -v env)" "$tmp/nobin/env"
ln -s "$(command -v bash)" "$tmp/nobin/bash"
run_case() {
  local name=$1 expect=$2
  shift 2
  local out
  out=$(as_user env TEST_PATH="${TEST_PATH:-$PATH}" "$tmp/source.sh" "$launcher_script" "$@" || true)
  if ! grep -q '^status 0$' <<<"$out"; then
    fail "$name: the build stops at the cache's set-up: $out"
    return
  fi
  case $expect in
    cache)
      grep -q -- '-DCMAKE_CXX_COMPILER_LAUNCHER=' <<<"$out" || fail "$name: no compiler cache: $out" ;;
    none:*)
      grep -q -- '-UCMAKE_CXX_COMPILER_LAUNCHER' <<<"$out" || fail "$name: a cache it cannot use is set: $out"
      grep -qF -- "${expect#none:}" <<<"$out" || fail "$name: does not say '${expect#none:}': $out" ;;
  esac
}
if command -v ccache >/dev/null 2>&1; then
  run_case "a home of its own" cache HOME="$tmp/ok"
  run_case "no home" "none:no compiler cache" 
  run_case "a home whose .cache cannot be made" "none:no compiler cache" HOME="$tmp/rohome"
  run_case "a cache folder that cannot be written" "none:no compiler cache" HOME="$tmp/ro"
  run_case "a cache folder whose name holds a semicolon" "none:no compiler cache" HOME="$tmp/ok" "SOLVAREN_CCACHE_DIR=$tmp/a;b"
  [ ! -e "$tmp/a" ] || fail "a name with a semicolon made the folder $tmp/a"
fi
run_case "turned off" "none:" HOME="$tmp/ok" SOLVAREN_CCACHE=0
TEST_PATH="$tmp/nobin" run_case "ccache not installed" "none:" HOME="$tmp/ok"

# A cache folder with a space in its name: a small project compiles through it, twice, the second
# time from the cache.
if command -v ccache >/dev/null 2>&1 && command -v cmake >/dev/null 2>&1; then
  proj="$tmp/a clone/proj"
  mkdir -p "$proj"
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(p CXX)\nadd_executable(p p.cpp)\n' >"$proj/CMakeLists.txt"
  printf 'int main() { return 0; }\n' >"$proj/p.cpp"
  for round in 1 2; do
    rm -rf "$proj/build"
    (cd "$proj" && HOME="$tmp/ok" SOLVAREN_CCACHE_DIR="$tmp/cache dir" bash -c '
        set -euo pipefail
        . "$0"
        cmake -S . -B build -G Ninja "${launcher[@]}" >/dev/null
        cmake --build build >/dev/null' "$launcher_script") || fail "a cache folder with a space: round $round does not build"
  done
  hits=$(CCACHE_DIR="$tmp/cache dir" ccache --print-stats 2>/dev/null | awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" {n += $2} END {print n + 0}')
  [ "$hits" -ge 1 ] || fail "a cache folder with a space: the second build was not served from the cache"
fi

exit $failed
