#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan+UBSan) in build/fuzz
# and runs each one for a fixed time, starting from its seeds in
# tests/fuzz/corpus/<name>/ and the corpus it grew in earlier runs
# (build/fuzz/corpus/<name>/). A finding is saved under build/fuzz/artifacts/
# and fails the run.
#
#   FUZZ_TIME=600   seconds per target
#   FUZZ_JOBS=1     fuzzing processes per target (libFuzzer -fork)
#   FUZZ_TARGETS=   names to run (default: every tests/fuzz/*_fuzz.cpp)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
fuzz_time=${FUZZ_TIME:-600}
fuzz_jobs=${FUZZ_JOBS:-1}
jobs=${JOBS:-$(nproc)}

# libFuzzer needs clang; libstdc++'s std::expected needs clang 16 or later.
cxx=""
for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  if command -v "$c" >/dev/null 2>&1; then
    major=$("$c" -dumpversion | cut -d. -f1)
    if [ "$major" -ge 16 ]; then cxx=$c; break; fi
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ 16 or later found (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 1
fi
cc=${cxx/clang++/clang}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_FUZZ=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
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

failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/${t}_fuzz"
  seeds="$root/tests/fuzz/corpus/$t"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  args=(-max_total_time="$fuzz_time" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$artifacts/")
  [ -f "$root/tests/fuzz/$t.dict" ] && args+=(-dict="$root/tests/fuzz/$t.dict")
  [ -f "$root/tests/fuzz/$t.flags" ] && read -r -a extra <"$root/tests/fuzz/$t.flags" && args+=("${extra[@]}")
  [ "$fuzz_jobs" -gt 1 ] && args+=(-fork="$fuzz_jobs")
  echo "fuzz: $t for ${fuzz_time}s (log: ${log#"$root"/})"
  start=$(date +%s)
  rc=0
  "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  secs=$(( $(date +%s) - start ))
  # One process prints final stats; -fork prints "#<total runs>: cov: ..." lines.
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  [ -z "$execs" ] && execs=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -1 || true)
  line="$t: ${execs:-0} executions in ${secs}s, $cov, corpus files $(find "$work" -type f | wc -l)"
  if [ "$rc" -ne 0 ]; then
    failed+=("$t")
    line="$line: FINDING (exit $rc)"
    grep -E 'ERROR: |invariant broken|SUMMARY|Test unit written|runtime error' "$log" | head -20 >&2 || true
  fi
  echo "  $line"
  summary+=("$line")
done

echo "fuzz summary:"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs in ${artifacts%/*}/, logs in $build/logs/" >&2
  exit 1
fi
