#!/usr/bin/env bash
# scripts/demo in both modes leaves the user's own home alone. Libraries that find no XDG folder
# in the environment fall back to the home in the account entry, not to $HOME (the graphics
# library's shader cache, for one), so the demo must name every XDG_*_HOME inside its scratch
# folder. The check: in a mount namespace of its own, the password file is replaced by a copy in
# which this user's home is a folder of the test, and $HOME names that folder too; the demo runs,
# the started program's environment is read from /proc/<pid>/environ while it runs, and
# afterwards that home must hold exactly what it held before. Needs root (the mounts); skipped
# (77) otherwise.
#   usage: demo_home_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2

if [ "${DEMO_HOME_TEST_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for a mount namespace"
    exit 77
  fi
  if ! why=$(unshare -m true 2>&1); then
    # Root, but the machine gives no mount namespace (a chroot, a container without the right).
    echo "SKIP: no mount namespace can be made here: ${why:-unshare -m failed}"
    exit 77
  fi
  exec unshare -m --propagation private env DEMO_HOME_TEST_INSIDE=1 "$0" "$@"
fi

scratch=$(mktemp -d "$build/demo-home-test.XXXXXX")
demo=""
# shellcheck disable=SC2317  # run by the trap
ending() {
  if [ -n "$demo" ]; then
    pkill -TERM -P "$demo" 2>/dev/null || true
    kill "$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap ending EXIT
home=$scratch/account-home
mkdir -p "$home/.config" "$home/.cache"
echo mine >"$home/.config/kept.txt"
awk -F: -v OFS=: -v uid="$(id -u)" -v h="$home" '$3 == uid { $6 = h } { print }' /etc/passwd >"$scratch/passwd"
mount --bind "$scratch/passwd" /etc/passwd
[ "$(getent passwd "$(id -u)" | cut -d: -f6)" = "$home" ] || { echo "FAIL: the account's home was not replaced" >&2; exit 1; }
listing() { (cd "$home" && find . -printf '%p %y %s %TT\n' | sort); }
before=$(listing)

fail() {
  echo "FAIL: $1" >&2
  [ -f "$scratch/out" ] && cat "$scratch/out" >&2
  exit 1
}

# The process of the started program: the one whose executable is $1 and whose environment holds
# this run's mark. A child it forks is the same executable until it starts its own program, so a
# process whose parent is that executable too is passed over.
mark="DEMO_HOME_TEST_MARK=$scratch"
find_program() {
  local exe=$1 p parent
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$exe" ] || continue
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "$p/status" 2>/dev/null) || continue
    [ -n "$parent" ] && [ "/proc/$parent/exe" -ef "$exe" ] && continue
    if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "$mark"; then
      echo "${p#/proc/}"
      return 0
    fi
  done
  return 1
}

# Every XDG_*_HOME of the program's environment, and HOME, lie inside the demo's scratch folder.
check_environment() { # pid mode
  local env name
  env=$(tr '\0' '\n' <"/proc/$1/environ") || fail "$2: its environment cannot be read"
  for name in XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME HOME; do
    local value
    value=$(printf '%s\n' "$env" | sed -n "s/^$name=//p")
    case $value in
      "$scratch"/solvaren-demo.*/*) ;;
      *) fail "$2: $name is '${value}', not inside the demo's scratch folder" ;;
    esac
  done
}

wait_for() { # exe → pid
  local pid="" i
  for i in $(seq 300); do
    pid=$(find_program "$1") && break
    sleep 0.1
  done
  [ -n "$pid" ] || fail "the program $1 did not start"
  echo "$pid"
}

export DEMO_HOME_TEST_MARK=$scratch
# The user's own XDG folders, as a desktop session may set them, must not reach the program either.
run_env=(env HOME="$home" TMPDIR="$scratch" DEMO_BUILD_DIR="$build" XDG_CONFIG_HOME="$home/.config"
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state")

# ---- the console: it waits on its input while the environment is read ----
mkfifo "$scratch/in"
"${run_env[@]}" TERM=dumb timeout 120 "$src/scripts/demo" console <"$scratch/in" >"$scratch/out" 2>&1 &
demo=$!
exec 7>"$scratch/in"
pid=$(wait_for "$build/apps/console/solvaren-console")
check_environment "$pid" console
echo /exit >&7
exec 7>&-
status=0
wait "$demo" || status=$?
demo=""
[ "$status" = 0 ] || fail "console: the demo ended with $status"

# ---- the window, under a virtual display, up to its page drawn by the web process ----
if command -v xvfb-run >/dev/null 2>&1; then
  "${run_env[@]}" timeout 180 "$src/tests/support/xvfb-run" -a -s "-screen 0 1280x800x24" "$src/scripts/demo" window >"$scratch/out" 2>&1 &
  demo=$!
  pid=$(wait_for "$build/apps/desktop/solvaren-desktop")
  check_environment "$pid" window
  # The web view's own processes (network and web) live as long as the window. Other children
  # come and go: a fork that looks for a session bus at start is gone a moment later.
  webkit_children() {
    local c
    for c in $(pgrep -P "$pid"); do
      case $(readlink "/proc/$c/exe" 2>/dev/null) in */WebKitWebProcess | */WebKitNetworkProcess) echo "$c" ;; esac
    done
  }
  children=""
  for _ in $(seq 300); do
    children=$(webkit_children)
    [ "$(echo "$children" | wc -w)" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(echo "$children" | wc -w)" -ge 2 ] || fail "the window's web and network processes did not start"
  for child in $children; do check_environment "$child" "window's $(basename "$(readlink "/proc/$child/exe")")"; done
  sleep 5  # the page is drawn (and the shaders compiled) in these seconds
  kill "$pid"
  wait "$demo" || true
  demo=""
fi

after=$(listing)
[ "$before" = "$after" ] || fail "the demo changed the home:
$(diff <(echo "$before") <(echo "$after") || true)"
[ -z "$(ls -A "$scratch" | grep -vxE 'account-home|passwd|in|out')" ] ||
  fail "the demo left files behind: $(ls -A "$scratch")"
echo PASS
