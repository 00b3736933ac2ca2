# The one entry point: `make run` and `make test` set up a fresh Debian machine,
# configure, build, and then start the relay or run the whole test suite;
# `make bench` runs the benchmarks and `make package` builds the Debian package.

# Debian packages the build needs.
PACKAGES := cmake ninja-build g++ pkg-config libfmt-dev libgtest-dev libboost-stacktrace-dev \
            libre2-dev iproute2 nftables libbenchmark-dev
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

.PHONY: all deps build run test bench package clean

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

$(BUILD_DIR)/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset $(PRESET)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build --preset $(PRESET)

run: build
	$(BUILD_DIR)/kestrum $(ARGS)

test: build
	ctest --preset $(PRESET)

# An optimised build installed under /usr: build/package/kestrum_<version>_<arch>.deb.
build/package/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset package

package: deps build/package/build.ninja
	cmake --build --preset package
	cpack --preset package

# Benchmarks have an optimised build of their own. Only the table goes to
# standard output; the set-up, the build and the progress go to standard error.
build/bench/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset bench

bench:
	@$(MAKE) --no-print-directory deps build/bench/build.ninja >&2
	@cmake --build --preset bench >&2
	@build/bench/bench/kestrum_bench $(BENCH_ARGS)

clean:
	rm -rf build
