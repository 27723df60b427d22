#!/usr/bin/env bash
# Line coverage that each fuzz target's corpus (its seeds and what make fuzz
# grew in build/sanitize/fuzz/corpus/) reaches in the code it fuzzes, measured with gcov
# on a g++ --coverage build of the replay binaries in build/fuzz-coverage.
#
#   scripts/fuzz_coverage.sh [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz-coverage
jobs=${JOBS:-$(nproc)}

# The files each target fuzzes, and the functions in them that it reaches on
# purpose (the rest of such a file is other code).
sources_of() {
  case $1 in
    open_line) echo src/rpc/sealed.cpp ;;
    env_file) echo src/env_file.cpp ;;
    log_filter) echo src/logging.cpp ;;
    command) echo src/json/reader.cpp src/rpc/command.cpp ;;
    *) echo "" ;;
  esac
}
functions_of() {
  case $1 in
    open_line) echo 'base64|open_line_with|seal_line_with|utf8_error_at|sextet' ;;
    env_file) echo 'apply_env_text|EnvLineParser|is_valid_utf8|unicode_space_at|skip_space|is_key|env_utf8' ;;
    log_filter) echo 'parse_filter|filter_allows|parse_level|valid_target|lower_ascii' ;;
    *) echo '' ;;  # the whole file
  esac
}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do n=$(basename "$src" .cpp); targets+=("${n%_fuzz}"); done
fi

# Each file compiled alone: gcov reads a source's counts from its own object.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=--coverage -DTARVEX_UNITY=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz_replay}" -- --no-print-directory >/dev/null

objdir="$build/CMakeFiles/tarvex_core.dir"
for t in "${targets[@]}"; do
  find "$build" -name '*.gcda' -delete
  corpora=("$root/tests/fuzz/corpus/$t")
  [ -d "$root/build/sanitize/fuzz/corpus/$t" ] && corpora+=("$root/build/sanitize/fuzz/corpus/$t")
  inputs=$(find "${corpora[@]}" -type f | wc -l)
  "$build/tests/${t}_fuzz_replay" "${corpora[@]}" >/dev/null 2>&1
  echo "$t ($inputs inputs):"
  for s in $(sources_of "$t"); do
    (cd "$build" && gcov -n -f -m -o "$objdir/$s.o" "$root/$s" 2>/dev/null) |
      awk -v f="$s" -v pat="$(functions_of "$t")" '
        /^Function / { fn = substr($0, 11, length($0) - 11); next_is_fn = 1; next }
        /^File / { in_file = index($0, f) > 0; next_is_fn = 0; next }
        /^Lines executed/ {
          split($2, a, ":"); pct = a[2] + 0; n = $4 + 0
          if (next_is_fn && pat != "" && fn ~ pat) { lines += n; hit += pct * n / 100 }
          if (!next_is_fn && in_file) whole = $0
          next_is_fn = 0
        }
        END {
          sub(/^Lines executed:/, "", whole)
          if (pat == "") printf "  %s: %s lines\n", f, whole
          else printf "  %s: fuzzed functions %d of %d lines (%.1f%%); whole file %s lines\n", f, hit + 0.5, lines, 100 * hit / lines, whole
        }'
  done
done
