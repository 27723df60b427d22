#!/usr/bin/env bash
# Builds and runs the benchmarks: scripts/bench.sh <build dir> [benchmark arguments]
set -euo pipefail
build=${1:?usage: scripts/bench.sh <build dir> [benchmark arguments]}
shift
cmake --build "$build" --target tarvex_bench -j "$(nproc)"
exec "$build/bench/tarvex_bench" "$@"
