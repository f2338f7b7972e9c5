BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all configure test bench install deps clean demo demo-mesh

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

deps:
	./scripts/install-deps

test: deps
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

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
