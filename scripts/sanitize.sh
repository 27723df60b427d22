#!/usr/bin/env bash
# The test suite under the sanitizers (make sanitize):
# - build/sanitize: everything built by clang with AddressSanitizer (with leak
#   checks) and UndefinedBehaviorSanitizer, every test run; the same build
#   links the libFuzzer targets that make fuzz runs (scripts/asan_build.sh);
# - build/tsan: everything built by g++ with ThreadSanitizer, the tests of the
#   threaded modules run (tests/CMakeLists.txt selects them by folder).
# Every report, from a test binary or from a recorder process a test started,
# is written to <build>/sanitizer-reports/ and fails the run. Suppressions, for
# third-party libraries only, are in tests/sanitizer/ (docs/hardening.md).
#
#   SANITIZE=asan,tsan   which of the two runs to do
#   JOBS, TEST_JOBS      compile jobs, tests at once (default twice JOBS)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$((jobs * 2))}
which=${SANITIZE:-asan,tsan}
. "$root/scripts/asan_build.sh"

configure() {  # build-dir sanitizers
  if [ "$2" = address,undefined ]; then
    configure_asan_build "$root" "$1"
  else
    # -O1 and line tables only, as for the ASan build (scripts/asan_build.sh).
    cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_SANITIZE="$2" -DTARVEX_UNITY="${UNITY:-ON}" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
      >/dev/null
  fi
}

run() {  # name build-dir sanitizers
  local name=$1 build=$2 sanitizers=$3
  local reports="$build/sanitizer-reports"
  echo "sanitize: $name build in ${build#"$root"/}"
  local start=$SECONDS
  configure "$build" "$sanitizers" || return 1
  cmake --build "$build" -j "$jobs" -- --no-print-directory || return 1
  echo "sanitize: $name build took $((SECONDS - start)) s"
  start=$SECONDS
  rm -rf "$reports"
  mkdir -p "$reports"
  local rc=0
  (
    cd "$build"
    asan_export_symbolizer
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    # Accesses that libc interceptors make for uninstrumented libraries (ONNX
    # Runtime's worker threads at exit) are not ours to judge; TSan sees none of
    # those libraries' other accesses anyway. docs/hardening.md.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/tests/sanitizer/tsan.supp:log_path=$reports/tsan"
    # Two tests per core, as in the main suite: with one per core the suite
    # kept two cores only two thirds busy (most tests wait on time-outs and
    # paced audio), and on two cores two per core took the ASan run from 287 s
    # to 210 s and the TSan run from 425 s to 291 s. A test that fails its
    # timing is run once more; any sanitizer report still fails the run
    # (below), so no memory or thread error is hidden.
    ctest --output-on-failure -j "$test_jobs" --timeout 900 --repeat until-pass:2
  ) || rc=$?
  echo "sanitize: $name tests took $((SECONDS - start)) s"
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
