#!/usr/bin/env bash
# The performance report in one command (`make bench` runs it): builds the daemon and the
# benchmark drivers with the bench preset, then runs bench/report.py, which measures every
# row beside its reference, prints the table and writes bench/results/latest.md and
# bench/results/latest.png.
#
#   bench/run.sh [report.py options]     e.g. --duration 1 --rounds 1 for a quick look
#
# Before and after in one run: --compare LABEL=BINARY (repeatable) runs another tarnwell
# binary beside ours and nginx in the same alternating rounds of every HTTP row (`/health`,
# `/status`), each with its own column and per-round ratios; build the older commit apart:
#
#   git worktree add --detach /tmp/old COMMIT
#   cmake --preset bench -S /tmp/old -B /tmp/old/build/bench
#   cmake --build /tmp/old/build/bench --target tarnwell
#   bench/run.sh --sections health,status --compare old=/tmp/old/build/bench/cmd/tarnwell/tarnwell
#
# BENCH_BUILD_DIR picks the build folder (default build/bench, the preset's own).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for tool in cmake nginx wrk taskset tmux gnuplot python3; do
  command -v "$tool" >/dev/null ||
    { echo "bench/run.sh: $tool is not installed (scripts/deps bench)" >&2; exit 1; }
done
build="${BENCH_BUILD_DIR:-$root/build/bench}"
cmake --preset bench -S "$root" -B "$build" >/dev/null ||
  { echo "bench/run.sh: configuring $build failed" >&2; exit 1; }
targets=(tarnwell bench_api_serve tmux_bench reconcile_bench)
cmake --build "$build" --target "${targets[@]}" >/dev/null ||
  { echo "bench/run.sh: building failed (cmake --build $build --target ${targets[*]})" >&2
    exit 1; }
exec python3 "$root/bench/report.py" --build "$build" "$@"
