BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Line tables only (backtraces keep files and lines, compiles and links are faster) and
# unity builds. Configure build/ yourself (cmake -S . -B build) for full debug information.
BUILD_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DQIV_UNITY=ON

.PHONY: all configure test bench install deps clean demo

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(BUILD_FLAGS) $(CMAKE_FLAGS)

deps:
	./scripts/install-deps

test: deps
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: all
	@for b in $(BUILD)/bench/qiv_bench_*; do echo "== $$b"; $$b; done

demo: all
	BUILD=$(BUILD) ./scripts/demo

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
