# make run  : install what is missing, build, start the desktop app
# make test : install what is missing, build, run every test
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Tests start real processes and servers; keep a core or two for them.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 2 ] && echo $$((n / 2)) || echo 2)

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@ninja -C $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

run: build
	@if [ -x $(BUILD_DIR)/bin/quibex ]; then exec $(BUILD_DIR)/bin/quibex; \
	else exec $(BUILD_DIR)/bin/quibex-backend --dev; fi

bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
