# One entry point for building, running and testing corvane (see README.md).
JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
CTEST   = ctest -j$(JOBS) --output-on-failure --timeout 600
CONFIG  = -DCORVANE_WERROR=ON

.PHONY: all deps deps-mipsel build run test test-fast test-asan test-tsan \
        test-mipsel build-bench bench bench-smoke clean

all: build

deps:
	@./tools/deps.sh host

deps-mipsel:
	@./tools/deps.sh mipsel

build: deps
	$(CMAKE) -S . -B build $(CONFIG)
	$(CMAKE) --build build -j$(JOBS)

run: build
	./build/corvane

test: build
	cd build && $(CTEST)

test-fast: build
	cd build && $(CTEST) -LE slow

test-asan: deps
	CXX=clang++ CC=clang $(CMAKE) -S . -B build-asan $(CONFIG) -DCORVANE_SANITIZE=address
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

build-bench: deps
	$(CMAKE) -S . -B build-bench $(CONFIG) -DCMAKE_BUILD_TYPE=Release \
	  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=ON
	$(CMAKE) --build build-bench -j$(JOBS)

bench: build-bench
	./build-bench/bench/corvane_bench

bench-smoke: build-bench
	./build-bench/bench/corvane_bench --benchmark_min_time=0.01

clean:
	rm -rf build build-asan build-tsan build-mipsel build-bench
