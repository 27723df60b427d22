#!/usr/bin/env bash
# Builds and runs every benchmark binary of the build folder given (e.g. build/bench).
set -euo pipefail
build=${1:?usage: bench.sh <builddir>}
cmake --build "$build" --target benchmarks -j "$(nproc)"
shopt -s nullglob
ran=0
for bin in "$build"/bench/*_bench; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin" --benchmark_counters_tabular=true
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "bench: no benchmark binaries in $build/bench" >&2
  exit 1
fi
