# make run  : install what is missing, build, start the desktop app
# make test : install what is missing, build, run every test
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Tests start real processes and servers, and many of them mostly wait (on a
# backend, a browser, a poll): on a large machine half the cores keep room for
# those processes; on a small one a test more than there are cores keeps the
# cores busy while one waits.
TEST_JOBS ?= $(shell n=$$(nproc); if [ $$n -le 2 ]; then echo $$((n + 1)); elif [ $$n -lt 6 ]; then echo 3; else echo $$((n / 2)); fi)

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@ninja -C $(BUILD_DIR) -j $(JOBS)

# The benchmark programs are built with the tests, in the same run as the
# rest (so that they fill the cores while the last programs link), and each
# runs once at its smallest size as a test (bench_smoke), so that none breaks
# unseen.
test: configure
	@ninja -C $(BUILD_DIR) -j $(JOBS) all bench_programs
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

run: build
	@if [ -x $(BUILD_DIR)/bin/quibex ]; then exec $(BUILD_DIR)/bin/quibex; \
	else exec $(BUILD_DIR)/bin/quibex-backend --dev; fi

bench: build
	@scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
