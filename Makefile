# Two entry points: `make run` and `make test`. Everything else is a helper.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run run-headless test ui bench asan-configure test-asan fuzz fuzz-ci clean

all: build

setup:
	@bash scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt | setup
	cmake -S . -B $(BUILD) -G Ninja

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Opens the reader on the default data directory; without a display the headless shell serves it.
run: build
	@if [ -x $(BUILD)/corvella ] && { [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; }; then \
	  exec $(BUILD)/corvella; \
	else \
	  exec $(BUILD)/corvella-headless; \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if [ -f apps/desktop/ui/package.json ] && grep -q '"test"' apps/desktop/ui/package.json; then \
	  cd apps/desktop/ui && npm test --silent; \
	fi
	@if [ -f apps/desktop/tests/e2e/run ]; then bash apps/desktop/tests/e2e/run $(BUILD); fi

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done
	@echo "== feeds against feedparser"; bash bench/compare-feeds $(BUILD)
	@echo "== extraction against Readability.js"; bash bench/compare-extract/run $(BUILD)
	@echo "== article enrichment in the reader"; bash bench/enrichment/run $(BUILD)

# The sanitized tree: clang with ASan and UBSan on all our code, for the unit tests and the
# libFuzzer targets alike. The core carries the fuzzer's coverage counters too, so one build of
# it serves both.
ASAN_BUILD ?= build-asan
SANITIZE = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
asan-configure: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVELLA_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_CXX_FLAGS="-O1 $(SANITIZE) -fsanitize=fuzzer-no-link" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)"

test-asan: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target corvella_tests cv_id_tests corvella-headless
	cd $(ASAN_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

fuzz: asan-configure
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_targets

# Each target for a short while from its seeds and the inputs of past findings.
FUZZ_SECONDS ?= 20
fuzz-ci: fuzz
	bash fuzz/run $(ASAN_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
