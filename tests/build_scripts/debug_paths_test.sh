#!/usr/bin/env bash
# The debug information of the objects a build makes names the checkout as "." (its build folder
# as ./<folder>), never by a checkout's absolute path: with the compiler cache shared between
# clones (CCACHE_NOHASHDIR), an object served from the cache would otherwise name the folder of
# the clone that compiled it first. Arguments: the checkout, its build folder, then object files.
set -euo pipefail
src=$(cd "$1" && pwd -P)
build=$(cd "$2" && pwd -P)
shift 2
case $build/ in
  "$src"/*) want=./${build#"$src"/} ;;
  *) echo "the build folder is outside the checkout: its debug information names it in full"; exit 0 ;;
esac
failed=0
for obj in "$@"; do
  dirs=$(readelf --debug-dump=info "$obj" | sed -n 's/.*DW_AT_comp_dir *: \(([^)]*): \)\{0,1\}//p' | sort -u)
  if [ "$dirs" != "$want" ]; then
    echo "FAIL: $obj names its compile folder as '$dirs', not '$want'" >&2
    failed=1
  fi
done
exit $failed
