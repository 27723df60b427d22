#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in the clang ASan+UBSan build that
# make sanitize runs the suite in (build/sanitize, scripts/asan_build.sh; after
# make sanitize nothing is left to build) and runs each one for a fixed time,
# starting from its seeds in tests/fuzz/corpus/<name>/ and the corpus it grew
# in earlier runs (<build>/fuzz/corpus/<name>/). A finding is saved under
# <build>/fuzz/artifacts/ and fails the run.
#
#   FUZZ_TIME=600   seconds per target
#   FUZZ_JOBS=1     fuzzing processes per target (libFuzzer -fork)
#   FUZZ_TARGETS=   names to run (default: every tests/fuzz/*_fuzz.cpp)
#   FUZZ_BUILD=     the build folder (default build/sanitize)
# Targets run side by side, as many at once as JOBS allows with FUZZ_JOBS
# processes each, so every target has a core of its own for its whole time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/sanitize}
fuzz_time=${FUZZ_TIME:-600}
fuzz_jobs=${FUZZ_JOBS:-1}
jobs=${JOBS:-$(nproc)}
. "$root/scripts/asan_build.sh"

configure_asan_build "$root" "$build"
cmake --build "$build" -j "$jobs" --target tarvex_fuzz_targets -- --no-print-directory

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$src" .cpp)
    targets+=("${n%_fuzz}")
  done
fi

# Use-after-return checks stay with make sanitize: the command reader reports
# failures by exception, and after each throw ASan sweeps its whole fake stack,
# which here costs more than half of the fuzzing time.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
asan_export_symbolizer

work_root="$build/fuzz"
run_target() {  # name: fuzzes it, then writes its summary line to <work_root>/logs/<name>.summary
  local t=$1
  local bin="$build/tests/fuzz/${t}_fuzz"
  local seeds="$root/tests/fuzz/corpus/$t"
  local work="$work_root/corpus/$t"
  local artifacts="$work_root/artifacts/$t"
  local log="$work_root/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local args=(-max_total_time="$fuzz_time" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix="$artifacts/")
  local extra=()
  [ -f "$root/tests/fuzz/$t.dict" ] && args+=(-dict="$root/tests/fuzz/$t.dict")
  [ -f "$root/tests/fuzz/$t.flags" ] && read -r -a extra <"$root/tests/fuzz/$t.flags" && args+=("${extra[@]}")
  [ "$fuzz_jobs" -gt 1 ] && args+=(-fork="$fuzz_jobs")
  echo "fuzz: $t for ${fuzz_time}s (log: ${log#"$root"/})"
  local start rc=0 secs execs cov line
  start=$(date +%s)
  "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  secs=$(( $(date +%s) - start ))
  # One process prints final stats; -fork prints "#<total runs>: cov: ..." lines.
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  [ -z "$execs" ] && execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -1 || true)
  line="$t: ${execs:-0} executions in ${secs}s, $cov, corpus files $(find "$work" -type f | wc -l)"
  if [ "$rc" -ne 0 ]; then
    line="$line: FINDING (exit $rc)"
    grep -E 'ERROR: |invariant broken|SUMMARY|Test unit written|runtime error' "$log" | head -20 >&2 || true
  fi
  echo "  $line"
  echo "$line" >"$work_root/logs/$t.summary"
}

at_once=$(( jobs / fuzz_jobs ))
[ "$at_once" -ge 1 ] || at_once=1
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$at_once" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$work_root/logs/$t.summary"
  run_target "$t" &
  running=$((running + 1))
done
wait || true

failed=()
echo "fuzz summary:"
for t in "${targets[@]}"; do
  line=$(cat "$work_root/logs/$t.summary" 2>/dev/null || echo "$t: ended without a summary")
  echo "  $line"
  [[ $line == *"executions in"* && $line != *FINDING* ]] || failed+=("$t")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs in $work_root/artifacts/, logs in $work_root/logs/" >&2
  exit 1
fi
