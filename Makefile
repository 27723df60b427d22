# The commands the README shows. The build lives in build/ (ignored).
BUILD ?= build/main
JOBS ?= $(shell nproc)

.PHONY: deps build test demo bench sanitize clean

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: deps
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash scripts/bench.sh build/bench

clean:
	rm -rf build/main build/bench build/sanitize
