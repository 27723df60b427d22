#!/usr/bin/env bash
# The test suite under the sanitizers (make sanitize):
# - build/sanitize: everything built with AddressSanitizer (with leak checks)
#   and UndefinedBehaviorSanitizer, every test run;
# - build/tsan: everything built with ThreadSanitizer, the tests of the
#   threaded modules run (tests/CMakeLists.txt selects them by folder).
# Every report, from a test binary or from a recorder process a test started,
# is written to <build>/sanitizer-reports/ and fails the run. Suppressions, for
# third-party libraries only, are in tests/sanitizer/ (docs/hardening.md).
#
#   SANITIZE=asan,tsan   which of the two runs to do
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
which=${SANITIZE:-asan,tsan}

run() {  # name build-dir sanitizers
  local name=$1 build=$2 sanitizers=$3
  local reports="$build/sanitizer-reports"
  echo "sanitize: $name build in ${build#"$root"/}"
  # -O1 and line tables only: what the sanitizers need for fast runs and full
  # stack traces, and much quicker to build than -O2 with full debug info.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE="$sanitizers" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    >/dev/null || return 1
  cmake --build "$build" -j "$jobs" -- --no-print-directory || return 1
  rm -rf "$reports"
  mkdir -p "$reports"
  local rc=0
  (
    cd "$build"
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    # Accesses that libc interceptors make for uninstrumented libraries (ONNX
    # Runtime's worker threads at exit) are not ours to judge; TSan sees none of
    # those libraries' other accesses anyway. docs/hardening.md.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/tests/sanitizer/tsan.supp:log_path=$reports/tsan"
    # One test per core: under the sanitizers the tests are busy, not waiting,
    # and twice as many at once (as the main suite runs) made CI's timed tests
    # fail. A test that fails its timing is run once more; any sanitizer report
    # still fails the run (below), so no memory or thread error is hidden.
    ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2
  ) || rc=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize: $name reports:" >&2
    for f in "$reports"/*; do
      echo "==== ${f#"$root"/}" >&2
      cat "$f" >&2
    done
    rc=1
  fi
  return $rc
}

status=0
case ",$which," in *,asan,*) run "ASan+UBSan" "$root/build/sanitize" address,undefined || status=1 ;; esac
case ",$which," in *,tsan,*) run "TSan" "$root/build/tsan" thread || status=1 ;; esac
exit $status
