# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# The one entry point: `make run` and `make test` set up a fresh Debian machine,
# configure, build, and then start the relay or run the whole test suite;
# `make bench` runs the benchmarks and `make package` builds the Debian package;
# `make test-asan`, `make fuzz` and `make soak` are the robustness checks.

# Debian packages that configuring and building the relay needs: the build
# tools, the libraries, GoogleTest (the dev preset configures the tests too)
# dpkg-buildflags (dpkg-dev), which gives the hardening flags, sd_notify and
# the metrics (prometheus-cpp's exposition; the HTTP server is the relay's
# own), and the client library's TURN client: Nettle and zlib. `make run`
# installs only these.
RUN_PACKAGES := cmake ninja-build g++ pkg-config dpkg-dev libfmt-dev libboost-stacktrace-dev \
                libre2-dev libabsl-dev libgtest-dev libsystemd-dev prometheus-cpp-dev \
                nettle-dev zlib1g-dev
# The rest of the tests and doors: network namespaces and NAT (iproute2,
# nftables), the benchmarks, clang and its runtimes for the fuzz targets, the
# tests of the systemd unit (systemd-analyze), the man pages (man), the Debian
# package (lintian), the hardening (hardening-check, from devscripts) and the
# metrics test, which parses the exposition with Debian's Prometheus client,
# the DNS server of the SRV lookup and relay set tests (dnsmasq-base: the
# program alone, no service), OpenSSL for the DTLS example (libssl-dev) and
# the libraries that coturn's turnserver (below) is linked with: the packages
# its Depends names for them, libc6 aside, never coturn itself.
COTURN_LIBRARIES := libevent-core-2.1-7 libevent-extra-2.1-7 libevent-openssl-2.1-7 \
                    libevent-pthreads-2.1-7 libhiredis0.14 libmariadb3 libpq5 libsqlite3-0 libssl3 \
                    libsystemd0
PACKAGES := $(RUN_PACKAGES) iproute2 nftables libbenchmark-dev nlohmann-json3-dev clang-14 libclang-rt-14-dev \
            systemd man-db lintian devscripts python3-prometheus-client dnsmasq-base libssl-dev \
            $(COTURN_LIBRARIES)

# gnuplot draws the chart of `make bench`'s results, which `make test` tests
# too. Both install it like the rest and go on without it when it cannot be
# had: the bench then prints its table and skips the chart, the test is skipped.
CHART_PACKAGES := gnuplot-nox

# The relay set test's STUN server, Debian's stund: its package is fetched into
# build/deps and unpacked there, never installed, since installing it starts a
# daemon. It needs only libc6, libgcc-s1 and libstdc++6, which g++ brings.
STUND := build/deps/stun-server/usr/sbin/stund

# The TURN server of the relayed connection tests, Debian's coturn: fetched
# and unpacked the same way, never installed (installing it starts a daemon
# too); only its libraries are (COTURN_LIBRARIES, above).
COTURN := build/deps/coturn/usr/bin/turnserver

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
FUZZ_TARGETS := relay_fuzz registry_fuzz registry6_fuzz command_line_fuzz escape_filter_fuzz \
                log_filter_fuzz peer_fuzz stun_fuzz turn_fuzz srv_fuzz metrics_http_fuzz
ifeq ($(CI),true)
FUZZ_SECONDS ?= 15
else
FUZZ_SECONDS ?= 60
endif

# The soak test runs the optimised build unless told otherwise (asan checks
# everything but memory); SOAK_ARGS takes --allocator-caches, --field-only,
# --rate=N and --receive-buffer=BYTES.
SOAK_PRESET ?= release
SOAK_ARGS ?=
# The soak's steady round, which the bench's chart shows when it is there.
SOAK_RESULTS ?= build/$(SOAK_PRESET)/soak.json

.PHONY: all deps run-deps chart-deps build run test test-asan fuzz soak bench package clean

all: build

# Install whatever is missing, without recommended packages, when run as root;
# otherwise say what to run.
deps: INSTALL := $(PACKAGES)
run-deps: INSTALL := $(RUN_PACKAGES)
chart-deps: INSTALL := $(CHART_PACKAGES)
deps run-deps chart-deps:
	@missing=$$(for p in $(INSTALL); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:" $$missing; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y -q --no-install-recommends $$missing || \
	      { apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; }; \
	  else \
	    echo "missing packages; run: sudo apt-get install -y --no-install-recommends" $$missing; exit 1; \
	  fi; \
	fi

build/%/build.ninja: CMakeLists.txt CMakePresets.json | run-deps
	cmake --preset $*

build: deps $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET)

# Only the relay: its own packages and its target.
run: run-deps $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET) --target kestrum
	$(BUILD_DIR)/kestrum $(ARGS)

# Without it (no archive reachable) that test is skipped, and the rest runs.
$(STUND):
	@mkdir -p build/deps
	@rm -rf build/deps/stun-server build/deps/stun-server.tmp build/deps/stun-server_*.deb
	-cd build/deps && { apt-get download -q stun-server || \
	  { [ "$$(id -u)" = 0 ] && apt-get update -q && apt-get download -q stun-server; }; } && \
	  dpkg-deb -x stun-server_*.deb stun-server.tmp && mv stun-server.tmp stun-server

# Without it those tests are skipped, and the rest runs.
$(COTURN):
	@mkdir -p build/deps
	@rm -rf build/deps/coturn build/deps/coturn.tmp build/deps/coturn_*.deb
	-cd build/deps && { apt-get download -q coturn || \
	  { [ "$$(id -u)" = 0 ] && apt-get update -q && apt-get download -q coturn; }; } && \
	  dpkg-deb -x coturn_*.deb coturn.tmp && mv coturn.tmp coturn

# Under CI the sanitizer build and a short fuzz run follow the tests.
test: build $(STUND) $(COTURN)
	@$(MAKE) --no-print-directory chart-deps || echo "the chart test will be skipped"
	ctest --preset $(PRESET)
ifeq ($(CI),true)
	$(MAKE) test-asan
	$(MAKE) fuzz
endif

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps build/asan/build.ninja $(STUND) $(COTURN)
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

# An optimised build installed under /usr: build/package/kestrum_<version>_<arch>.deb
# and the client library's libkestrum-peer0 and libkestrum-peer-dev beside it,
# then the checks of the package test (lintian among them) and of the
# hardening on what was built.
package: deps build/package/build.ninja
	cmake --build --preset package
	cpack --preset package
	tests/dist/package_test.sh build/package/CPackConfig.cmake . kestrum kestrum-peer
	tests/dist/hardening_test.sh "" build/package/kestrum build/package/kestrum-peer

# Benchmarks have an optimised build of their own. Only the table goes to
# standard output; the set-up, the build, the progress and the chart
# (build/bench/results.svg, with the soak's steady round if SOAK_RESULTS is
# there) go to standard error.
bench:
	@$(MAKE) --no-print-directory deps build/bench/build.ninja >&2
	@$(MAKE) --no-print-directory chart-deps >&2 || echo "the chart will be skipped" >&2
	@cmake --build --preset bench >&2
	@build/bench/bench/kestrum_bench $(BENCH_ARGS)
	@python3 bench/chart.py build/bench/results.json --soak $(SOAK_RESULTS) build/bench/results.svg

clean:
	rm -rf build
