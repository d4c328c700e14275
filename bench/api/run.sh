#!/usr/bin/env bash
# The status API against nginx (Debian's nginx-light) under wrk, in one invocation.
#
#   bench/api/run.sh [bench.py options]   e.g. --duration 5 --rounds 1 --threads 1
#
# Builds api_serve (the API alone over a loaded state file) in a Release build folder of its
# own, or uses $API_SERVE when set, then runs bench.py: both servers pinned to the same CPUs
# with the same number of workers, wrk pinned to other CPUs, the same bytes served.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
for tool in nginx wrk taskset python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
if [[ -z "${API_SERVE:-}" ]]; then
  build="${BENCH_BUILD_DIR:-$root/build/bench-api}"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWELL_TESTS=ON \
    >/dev/null || { echo "run.sh: configuring $build failed" >&2; exit 1; }
  cmake --build "$build" --target api_serve >/dev/null ||
    { echo "run.sh: building api_serve failed (cmake --build $build --target api_serve)" >&2; exit 1; }
  API_SERVE="$build/tests/api/api_serve"
fi
exec python3 "$root/bench/api/bench.py" --server "$API_SERVE" "$@"
