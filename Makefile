# The one entry point: `make run` and `make test` set up a fresh Debian machine,
# configure, build, and then start the relay or run the whole test suite;
# `make package` builds the Debian package.

# Debian packages the build needs.
PACKAGES := cmake ninja-build g++ pkg-config libfmt-dev libgtest-dev libboost-stacktrace-dev \
            libre2-dev iproute2 nftables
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

.PHONY: all deps build run test package clean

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

clean:
	rm -rf build
