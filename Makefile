# One entry point for building, running and testing corvane (see README.md).
SHELL   := /bin/bash
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
CTEST   = ctest -j$(JOBS) --output-on-failure --timeout 600
CONFIG  = -DCORVANE_WERROR=ON

.PHONY: all deps deps-mipsel configure configure-asan build run test test-fast test-asan test-tsan \
        test-mipsel test-usb build-bench bench bench-smoke frame-cost idle-cost pause-cost fuzz soak soak-asan format format-check clean

all: build

deps:
	@./tools/deps.sh host

deps-mipsel:
	@./tools/deps.sh mipsel

configure: deps
	$(CMAKE) -S . -B build $(CONFIG)

build: configure
	$(CMAKE) --build build -j$(JOBS)

# The light server in the foreground; its pipe device prints the channel
# values in the terminal. Stop it with Ctrl-C. Builds the daemon only, and
# installs socat for the README's control-socket examples.
run: configure
	@./tools/deps.sh run
	$(CMAKE) --build build -j$(JOBS) --target corvane
	./build/corvane -m 0 -c examples/corvane.conf

test: build
	cd build && $(CTEST)

test-fast: build
	cd build && $(CTEST) -LE slow

configure-asan: deps
	CXX=clang++ CC=clang $(CMAKE) -S . -B build-asan $(CONFIG) -DCORVANE_SANITIZE=address

test-asan: configure-asan
	$(CMAKE) --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

test-tsan: deps
	$(CMAKE) -S . -B build-tsan $(CONFIG) -DCORVANE_SANITIZE=thread
	$(CMAKE) --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST)

test-mipsel: deps-mipsel
	$(CMAKE) -S . -B build-mipsel $(CONFIG) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mipsel-linux-gnu.cmake
	$(CMAKE) --build build-mipsel -j$(JOBS)
	cd build-mipsel && $(CTEST)

# The USB drivers against a real Linux USB stack in a qemu VM (TCG): gadgets
# stand in for the controllers; the last line says "N passed, M failed".
test-usb:
	@./tools/deps.sh usb
	./tools/usb-vm-test.sh build-usb

build-bench: deps
	$(CMAKE) -S . -B build-bench $(CONFIG) -DCMAKE_BUILD_TYPE=Release \
	  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON
	$(CMAKE) --build build-bench -j$(JOBS)

bench: build-bench
	./build-bench/bench/corvane_bench

bench-smoke: build-bench
	./build-bench/bench/corvane_bench --benchmark_min_time=0.01

# Instructions of one frame of the whole frame road, counted with callgrind.
frame-cost: build-bench
	python3 tools/frame-cost.py build-bench/bench/corvane_framecost 100

# CPU, wake-ups and memory of the idle daemon in modes 0 and 100, 30 s each.
idle-cost: build
	python3 tools/idle-cost.py build/corvane 30 build/tests/corvane_idlefloor

# The main thread's wake-ups while it waits for a mode change, and a remote
# run's connections in a mode without an effect, 5 s each.
pause-cost: build
	python3 tools/pause-figures.py build/corvane 5

# Each fuzz target runs FUZZ_SECONDS under AddressSanitizer; a finding fails.
# A target named in FUZZ_SEEDS also reads the files of its seed directory.
FUZZ_SECONDS ?= 60
FUZZ_SEEDS   = ConfigurationFuzz=examples
fuzz: deps
	CXX=clang++ CC=clang $(CMAKE) -S . -B build-fuzz $(CONFIG) -DCORVANE_TESTS=OFF -DCORVANE_FUZZ=ON
	$(CMAKE) --build build-fuzz -j$(JOBS)
	@set -e; for target in build-fuzz/fuzz/*Fuzz; do \
	  [ -x "$$target" ] || continue; \
	  name=$$(basename $$target); mkdir -p build-fuzz/corpus/$$name; \
	  seeds=""; for seed in $(FUZZ_SEEDS); do [ "$${seed%%=*}" = $$name ] && seeds="$$seeds $${seed#*=}"; done; \
	  echo "=== $$name ($(FUZZ_SECONDS) s)"; \
	  $$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus/$$name $$seeds 2>&1 | \
	    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|ERROR|SUMMARY' ; \
	  test $${PIPESTATUS[0]} -eq 0; \
	done

# The daemon on the simulated receiver for SOAK_SECONDS under clients, mode
# switches and device and receiver faults, then its closing checks (see
# tests/soak/Soak.cpp); the last line says "N passed, M failed". It uses the
# fixed /tmp/corvane.info and /tmp/corvane.sock like the binary tests
# (Main*Test): never run it while they run.
SOAK_SECONDS ?= 60
soak: build
	./build/tests/corvane_soak --seconds $(SOAK_SECONDS) --keep build/soak-daemon.log

# The same on the AddressSanitizer build. Every sanitizer report goes to a
# file under SOAK_SANITIZER_LOG, and any such file fails the run. The leaks
# left on purpose at exit (devices live as long as the process) are
# suppressed by name in tests/soak/lsan.supp; any other leak is reported.
SOAK_SANITIZER_LOG = $(CURDIR)/build-asan/soak-sanitizer
soak-asan: configure-asan
	$(CMAKE) --build build-asan -j$(JOBS) --target corvane_soak corvane_simulated
	rm -f $(SOAK_SANITIZER_LOG).*
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:log_path=$(SOAK_SANITIZER_LOG) \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/soak/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SOAK_SANITIZER_LOG) \
	  ./build-asan/tests/corvane_soak --seconds $(SOAK_SECONDS) --sanitizer-log $(SOAK_SANITIZER_LOG) \
	    --keep build-asan/soak-daemon.log

# Every C++ file in the style of .clang-format; format-check only tells.
FORMAT_FILES = git ls-files '*.cpp' '*.h'
format: deps
	$(FORMAT_FILES) | xargs clang-format -i

format-check: deps
	$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-tsan build-mipsel build-bench build-fuzz build-usb
