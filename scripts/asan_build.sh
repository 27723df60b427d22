# Sourced by sanitize.sh and fuzz.sh: the one ASan+UBSan build (clang) that
# runs the suite and links the libFuzzer targets, configured the same way by
# both so that each reuses what the other built.

# The clang for it: libFuzzer is clang's, and libstdc++'s std::expected needs
# clang 16 or later.
asan_find_clang() {
  local c major
  for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if command -v "$c" >/dev/null 2>&1; then
      major=$("$c" -dumpversion | cut -d. -f1)
      if [ "$major" -ge 16 ]; then
        ASAN_CXX=$c
        ASAN_CC=${c/clang++/clang}
        return 0
      fi
    fi
  done
  echo "no clang++ 16 or later found (apt-get install clang-16 libclang-rt-16-dev)" >&2
  return 1
}

# clang's sanitizer runtimes symbolize through llvm-symbolizer (LSan also to
# match its suppressions). Left to itself the clang 16 runtime settles on a
# llvm-symbolizer-16 that only Debian's llvm-16 installs, and then every leak
# check writes a warning to the report folder; Debian's clang brings
# llvm-symbolizer (llvm 14), which reads clang 16's line tables.
asan_export_symbolizer() {
  local s
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then
      ASAN_SYMBOLIZER_PATH=$(command -v "$s")
      export ASAN_SYMBOLIZER_PATH
      return 0
    fi
  done
}

# configure_asan_build ROOT BUILD_DIR
# -O1 and line tables only: what the sanitizers need for fast runs and full
# stack traces, and much quicker to build than -O2 with full debug info.
configure_asan_build() {
  local root=$1 build=$2
  asan_find_clang || return 1
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$ASAN_CC" -DCMAKE_CXX_COMPILER="$ASAN_CXX" \
    -DTARVEX_SANITIZE=address,undefined -DTARVEX_FUZZ=ON -DTARVEX_UNITY="${UNITY:-ON}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    >/dev/null
}
