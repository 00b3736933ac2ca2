# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# The one entry point: `make run` and `make test` set up a fresh Debian machine,
# configure, build, and then start the relay or run the whole test suite;
# `make bench` runs the benchmarks and `make package` builds the Debian package;
# `make test-asan`, `make fuzz` and `make soak` are the robustness checks.

# Debian packages the build needs; clang and its runtimes build the fuzz targets.
PACKAGES := cmake ninja-build g++ pkg-config libfmt-dev libgtest-dev libboost-stacktrace-dev \
            libre2-dev iproute2 nftables libbenchmark-dev nlohmann-json3-dev clang-14 \
            libclang-rt-14-dev
# The package's dependencies (dpkg-shlibdeps), and the tests of the systemd
# unit (systemd-analyze) and of the man page (man).
PACKAGES += dpkg-dev systemd man-db

# CI builds with warnings as errors.
ifeq ($(CI),true)
PRESET ?= ci
else
PRESET ?= dev
endif

BUILD_DIR := build/$(PRESET)
ARGS ?=
BENCH_ARGS ?=

# Each fuzz target runs this long in `make fuzz`; CI gives each a shorter run.
FUZZ_TARGETS := relay_fuzz command_line_fuzz escape_filter_fuzz log_filter_fuzz
ifeq ($(CI),true)
FUZZ_SECONDS ?= 15
else
FUZZ_SECONDS ?= 60
endif

# The soak test runs the optimised build unless told otherwise (asan checks
# everything but memory); SOAK_ARGS takes --allocator-caches.
SOAK_PRESET ?= release
SOAK_ARGS ?=

.PHONY: all deps build run test test-asan fuzz soak bench package clean

all: build

# Installs whatever is missing when run as root; otherwise says what to run.
deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y -q $$missing || { apt-get update -q && apt-get install -y -q $$missing; }; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y" $$missing; exit 1; \
	  fi; \
	fi

build/%/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset $*

build: deps $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET)

run: build
	$(BUILD_DIR)/kestrum $(ARGS)

# Under CI the sanitizer build and a short fuzz run follow the tests.
test: build
	ctest --preset $(PRESET)
ifeq ($(CI),true)
	$(MAKE) test-asan
	$(MAKE) fuzz
endif

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps build/asan/build.ninja
	cmake --build --preset asan
	ctest --preset asan

# Each fuzz target for FUZZ_SECONDS, starting from the seeds in fuzz/corpus/;
# what it learns stays in build/fuzz/corpus/, crashes go to build/fuzz/crashes/.
fuzz: deps build/fuzz/build.ninja
	cmake --build --preset fuzz
	@for target in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$target build/fuzz/crashes && \
	  echo "fuzzing $$target for $(FUZZ_SECONDS) s" && \
	  build/fuzz/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/crashes/$$target- \
	    build/fuzz/corpus/$$target fuzz/corpus/$$target 2>build/fuzz/$$target.log || \
	    { tail -n 60 build/fuzz/$$target.log; exit 1; }; \
	  grep '^stat::' build/fuzz/$$target.log; \
	done

# About a minute of load on the real relay over loopback; its log is kept.
soak: deps build/$(SOAK_PRESET)/build.ninja
	cmake --build --preset $(SOAK_PRESET) --target kestrum kestrum_soak
	build/$(SOAK_PRESET)/tests/kestrum_soak $(SOAK_ARGS) build/$(SOAK_PRESET)/soak.log

# An optimised build installed under /usr: build/package/kestrum_<version>_<arch>.deb.
package: deps build/package/build.ninja
	cmake --build --preset package
	cpack --preset package

# Benchmarks have an optimised build of their own. Only the table goes to
# standard output; the set-up, the build and the progress go to standard error.
bench:
	@$(MAKE) --no-print-directory deps build/bench/build.ninja >&2
	@cmake --build --preset bench >&2
	@build/bench/bench/kestrum_bench $(BENCH_ARGS)

clean:
	rm -rf build
