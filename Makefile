# The commands the README shows. The build lives in build/ (ignored).
BUILD ?= build/main
JOBS ?= $(shell nproc)
# Many tests spend their time waiting (time-outs, paced audio, services that
# answer late), so twice as many run at once as there are cores: on 2 cores
# the suite takes 140 s instead of 190 s.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
# Line tables are enough for backtraces; full debug information made every
# compile a quarter slower (measured on the heaviest files).
BUILD_FLAGS = -O2 -g1 -DNDEBUG
# Related sources compiled as one translation unit per group (cmake/unity.cmake):
# a build on two cores in half the time. UNITY=OFF recompiles less after an edit.
UNITY ?= ON
export UNITY

.PHONY: deps build test demo bench sanitize fuzz clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEX_UNITY=$(UNITY) \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(BUILD_FLAGS)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(BUILD_FLAGS)" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: deps
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash scripts/bench.sh build/bench

# The suite under ASan+UBSan (build/sanitize, clang, which also links the fuzz
# targets) and its threaded part under TSan (build/tsan); SANITIZE=asan or
# SANITIZE=tsan runs one of them.
sanitize: deps
	@JOBS=$(JOBS) bash scripts/sanitize.sh

# Each libFuzzer target for FUZZ_TIME seconds (built in build/sanitize), JOBS
# cores' worth side by side; FUZZ_JOBS runs that many fuzzing processes per
# target, FUZZ_TARGETS picks targets by name.
FUZZ_TIME ?= 600
FUZZ_JOBS ?= 1
fuzz: deps
	@JOBS=$(JOBS) FUZZ_TIME=$(FUZZ_TIME) FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh

clean:
	rm -rf build/main build/bench build/sanitize build/tsan build/fuzz
