#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target for SECONDS seconds each.
#
#   tests/fuzz/run.sh SECONDS [TARGET...]
#
# Each target first replays its regression inputs (tests/fuzz/regressions/TARGET/), then
# fuzzes a copy of its seed corpus (tests/fuzz/corpus/TARGET/) in a temporary folder, so the
# seeds in the tree never change. Any finding (a failed property, a sanitizer report, a crash,
# an input slower than the per-input timeout, memory past the limit) fails the run; the input
# is kept under build/fuzz/findings/TARGET/ and the report is printed.
#
# Environment: TARNWELL_FUZZ_BUILD overrides the build folder (default build/fuzz);
# FUZZ_TIMEOUT is the per-input time limit in seconds (default 10).
set -euo pipefail

usage() { echo "usage: tests/fuzz/run.sh SECONDS [TARGET...]" >&2; exit 2; }
[[ $# -ge 1 && $1 =~ ^[0-9]+$ && $1 -gt 0 ]] || usage
seconds=$1
shift

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
all=(fuzz_cli fuzz_quote fuzz_duration fuzz_config fuzz_state fuzz_http)
targets=("${@:-${all[@]}}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "run.sh: unknown target $t (${all[*]})" >&2; exit 2; }
done

build=${TARNWELL_FUZZ_BUILD:-build/fuzz}
timeout=${FUZZ_TIMEOUT:-10}

scripts/deps fuzz
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwell-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings="$build/findings"

# Symbolised stacks in the reports: clang-16's own symbolizer, else the default llvm's.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

passed=0
failed=0
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/$t"
  log="$work/$t.log"
  mkdir -p "$work/$t/corpus" "$work/$t/tmp" "$findings/$t"
  cp -R "tests/fuzz/corpus/$t/." "$work/$t/corpus/"
  flags=(-timeout="$timeout" -rss_limit_mb=2048 -artifact_prefix="$findings/$t/"
         -print_final_stats=1)
  # Requests may grow past the 8 KiB header limit, so that the 431 path is fuzzed too.
  [[ $t == fuzz_http ]] && flags+=(-max_len=16384)

  regressions=()
  if [[ -d tests/fuzz/regressions/$t ]]; then
    mapfile -t regressions < <(find "tests/fuzz/regressions/$t" -type f ! -name '*.md' | sort)
  fi
  ok=1
  if [[ ${#regressions[@]} -gt 0 ]] &&
     ! TMPDIR="$work/$t/tmp" "$bin" "${flags[@]}" "${regressions[@]}" >"$log" 2>&1; then
    echo "fuzz: $t FAILED on a regression input" >&2
    ok=0
  fi
  if [[ $ok -eq 1 ]] &&
     ! TMPDIR="$work/$t/tmp" "$bin" "${flags[@]}" -max_total_time="$seconds" \
         "$work/$t/corpus" >"$log" 2>&1; then
    echo "fuzz: $t FAILED; inputs kept in $findings/$t/" >&2
    ok=0
  fi
  if [[ $ok -eq 0 ]]; then
    tail -n 60 "$log" >&2
    failed=$((failed + 1))
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  units=$(find "$work/$t/corpus" -type f | wc -l)
  echo "fuzz: $t ok: ${runs:-?} runs in ${seconds}s, ${#regressions[@]} regression inputs," \
       "corpus $(find "tests/fuzz/corpus/$t" -type f | wc -l) -> $units"
  passed=$((passed + 1))
done

echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
