BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Line tables only (backtraces keep files and lines, compiles and links are faster) and
# unity builds, the test folders' files batched too (a cold build on two cores then fits in
# twenty minutes). Configure build/ yourself (cmake -S . -B build) for full debug information.
BUILD_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DQIV_UNITY=ON -DQIV_UNITY_TESTS=ON -DQIV_TEST_FLAGS=-O0

# The sanitizer builds (GCC) and the fuzz build (clang) live beside build/.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz harness runs in `make fuzz`.
FUZZ_TIME ?= 60
SAN_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQIV_UNITY=ON -DQIV_UNITY_TESTS=ON -DQIV_TEST_FLAGS=-O0
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp"

.PHONY: all configure test bench install deps clean demo demo-mesh test-asan test-tsan fuzz fuzz-deps

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(BUILD_FLAGS) $(CMAKE_FLAGS)

deps:
	./scripts/install-deps

test: deps
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Every test under AddressSanitizer (leaks included) and UndefinedBehaviorSanitizer, or
# only the test executables named in ASAN_TESTS (say qiv_net_tests qiv_proto_tests).
ASAN_TESTS ?=
empty :=
space := $(empty) $(empty)
test-asan: deps
	@test -f $(ASAN_BUILD)/build.ninja || cmake -S . -B $(ASAN_BUILD) -G Ninja $(SAN_FLAGS) -DQIV_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS) $(if $(ASAN_TESTS),--target qiv $(ASAN_TESTS))
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) $(if $(ASAN_TESTS),-L '^($(subst $(space),|,$(strip $(ASAN_TESTS))))$$')

# The tests where the threads are under ThreadSanitizer: the daemon's, the network's and
# the terminal's (a session's output reader and deliverer), and the live output's, which
# those feed.
test-tsan: deps
	@test -f $(TSAN_BUILD)/build.ninja || cmake -S . -B $(TSAN_BUILD) -G Ninja $(SAN_FLAGS) -DQIV_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target qiv qiv_daemon_tests qiv_net_tests qiv_term_tests qiv_live_tests
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -L '^qiv_(daemon|net|term|live)_tests$$'

fuzz-deps:
	./scripts/install-deps --fuzz

# Every harness under fuzz/ for FUZZ_TIME seconds, from its seeds under fuzz/seeds/<name>
# (new inputs gather in $(FUZZ_BUILD)/corpus/<name>, crashes in $(FUZZ_BUILD)/crashes).
fuzz: fuzz-deps
	@test -f $(FUZZ_BUILD)/build.ninja || CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
		-DQIV_SANITIZE=address,undefined,fuzzer-no-link -DQIV_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qiv_fuzzers
	FUZZ_TIME=$(FUZZ_TIME) ./scripts/run-fuzz $(FUZZ_BUILD)

bench: all
	@for b in $(BUILD)/bench/qiv_bench_*; do echo "== $$b"; $$b; done

demo: all
	BUILD=$(BUILD) ./scripts/demo

demo-mesh: all
	BUILD=$(BUILD) ./scripts/demo-mesh

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
