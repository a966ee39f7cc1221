# Thin front over CMake. Every target runs scripts/setup first, so a fresh
# Debian 12 machine needs nothing else.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
CMAKE_FLAGS ?=
GENERATOR ?= Ninja
# Batched (unity) compilation halves the CPU time of a clean build.
UNITY ?= ON
# Seconds per fuzz target in `make test`: 10 targets x 20 s, two at a time
# on 2 cores.
FUZZ_SECONDS ?= 20

.PHONY: setup check-layers check-format build package demo test test-release test-package test-asan test-tsan bench bench-ci fuzz fuzz-smoke clean

setup:
	@bash scripts/setup

CONFIGURE_RELEASE = cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DKORVANTA_WERROR=ON -DKORVANTA_UNITY=$(UNITY) $(CMAKE_FLAGS) >/dev/null

build: setup
	@$(CONFIGURE_RELEASE)
	@cmake --build $(BUILD) -j $(JOBS)

# The Debian package of the release build,
# $(BUILD)/korvanta-reader_{version}_amd64.deb (packaging/build-deb).
package: build
	@bash packaging/build-deb $(BUILD)

# The program's main job: the desktop face in demo mode, until real Telegram
# credentials are configured, beside a local stand-in of the Korvanta service
# that it links to (scripts/demo). With a display it opens its window (and
# tray item); without one it runs headless and serves the same window on its
# local HTTP port. Only the program (with its window document) and the
# stand-in are built. DEMO_DIR keeps the application's data in that folder;
# by default every run starts afresh.
DEMO_PORT ?= 8787
DEMO_DIR ?=
demo: setup
	@$(CONFIGURE_RELEASE)
	@cmake --build $(BUILD) -j $(JOBS) --target korvanta-reader korvanta-fake-service
	@DEMO_PORT="$(DEMO_PORT)" DEMO_DIR="$(DEMO_DIR)" bash scripts/demo \
	  $(BUILD)/main/korvanta-reader $(BUILD)/tests/fakes/service/korvanta-fake-service

# Everything: the include directions and the format, a short fuzzing run, the unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the reading loop's tests
# under ThreadSanitizer, the Debian package installed into a fresh Debian 12
# root, then every test of the release build but the heavy load tests (its
# summary line closes the run).
test: check-layers check-format fuzz-smoke test-asan test-tsan test-package test-release

# No include climbs the layers, and every C++ file is as clang-format writes
# it; both take seconds, so they run before the long builds.
check-layers:
	@bash scripts/check-layers

check-format: setup
	@bash scripts/check-format

test-release: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 -LE '^heavy$$'

# The package of the release build: lintian, then apt-get install into a
# fresh Debian 12 root (kept in $(BUILD)/package-test/cache between runs)
# and the program, its window and its user service checked there as a user
# would have them (tests/package/run.sh; needs root, or sudo).
test-package: package
	@bash tests/package/run.sh $(BUILD)

# Tests known to fail under the sanitizers (a ctest regular expression);
# keep it empty.
ASAN_KNOWN ?=

# Built with clang: on this code (Asio and Beast coroutines) GCC takes about
# 2.3 times as long to compile with these sanitizers, and the sanitizer
# build is the largest part of the CI's time. The short fuzzing run of
# `make test` builds its targets here too, on these instrumented libraries,
# instead of building the project once more on its own.
ASAN_CC ?= clang
ASAN_CXX ?= clang++
CONFIGURE_ASAN = cmake -S . -B $(ASAN_BUILD) -G $(GENERATOR) -DCMAKE_C_COMPILER=$(ASAN_CC) -DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" -DKORVANTA_WERROR=ON -DKORVANTA_SANITIZE=ON -DKORVANTA_FUZZ=ON -DKORVANTA_BENCHMARKS=OFF -DKORVANTA_UNITY=$(UNITY) $(CMAKE_FLAGS) >/dev/null
test-asan: setup
	@$(CONFIGURE_ASAN)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -L '^(unit|detect|e2e)$$' --timeout 600 -E '$(ASAN_KNOWN)'

# The reading loop's tests and the runtime under them under ThreadSanitizer.
# Only these targets are built (the whole tree would double the CI time), so
# ctest finds only their tests; the unbuilt ones show up as *_NOT_BUILT and
# are left out, as are the process tests that are registered without a build.
TSAN_TARGETS ?= korvanta_loop_tests korvanta_runtime_tests
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DKORVANTA_WERROR=ON -DKORVANTA_TSAN=ON -DKORVANTA_BENCHMARKS=OFF -DKORVANTA_UNITY=$(UNITY) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) --timeout 600 -L '^unit$$' -E '_NOT_BUILT$$'

bench: build
	@bash benchmarks/run.sh $(BUILD)

# The CI's own time, on two cores with the other cores busy (about 40
# minutes, so not part of `make bench`).
bench-ci: setup
	@bash benchmarks/ci_time.sh

fuzz: setup
	@bash fuzz/run.sh build-fuzz

fuzz-smoke: setup
	@$(CONFIGURE_ASAN)
	@FUZZ_CONFIGURED=1 FUZZ_JOBS=$(JOBS) bash fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
