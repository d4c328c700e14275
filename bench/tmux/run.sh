#!/bin/sh
# Builds tmux_bench in the bench preset's folder (or the one given) and runs it; any further
# arguments go to the benchmark (--calls N --rounds R).
#   bench/tmux/run.sh [BUILD_DIR] [--calls N] [--rounds R]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/bench"
case "${1:-}" in
  --*|'') ;;
  *) build=$1; shift ;;
esac
cmake --preset bench -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target tmux_bench >/dev/null
exec "$build/bench/tmux/tmux_bench" "$@"
