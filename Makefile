# Two entry points: `make run` and `make test`. Everything else is a helper.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run run-headless test ui bench fuzz clean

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
	@echo "== extraction against Readability.js"; bash bench/compare-extract/run $(BUILD)
	@echo "== article enrichment in the reader"; bash bench/enrichment/run $(BUILD)

# libFuzzer targets with ASan and UBSan, built by clang in their own folder.
FUZZ_BUILD ?= build-fuzz
fuzz:
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
