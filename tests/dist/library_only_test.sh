#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Configures the project with KESTRUM_BUILD_RELAY off, where none of the
# relay's own dependencies may be looked for: Abseil, prometheus-cpp,
# Boost.Stacktrace, GoogleTest and Google Benchmark are disabled (a REQUIRED
# look-up of one fails the configure), and pkg-config finds no package at all,
# so neither re2 nor libsystemd. Then builds only the client library's two
# targets (and the changelog), installs its two components into a scratch prefix and checks what
# is there; and checks that the relay has no target.
# Usage: library_only_test.sh SOURCE_DIR CXX-COMPILER
set -euo pipefail
source_dir=$1 compiler=$2

command -v ninja >/dev/null || { echo "skipped: ninja is missing"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/no-pc"

# No build type: no optimisation and no debug info, the quickest build.
PKG_CONFIG_LIBDIR=$work/no-pc PKG_CONFIG_PATH= \
  cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" \
  -DKESTRUM_BUILD_RELAY=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_absl=ON -DCMAKE_DISABLE_FIND_PACKAGE_prometheus-cpp=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_boost_stacktrace_backtrace=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$work/cmake.log" 2>&1 || { echo "FAIL: the configure without the relay failed:"; cat "$work/cmake.log"; exit 1; }

targets=$(ninja -C "$work/build" -t targets all | sed 's/:.*//')
for relay_target in kestrum kestrum_core kestrum_ops kestrum_tests; do
  if grep -qx -- "$relay_target" <<<"$targets"; then
    echo "FAIL: the build without the relay has the target $relay_target"; exit 1
  fi
done

# The components' documentation holds the compressed changelog.
cmake --build "$work/build" --target kestrum_peer kestrum_peer_static changelog >"$work/build.log" 2>&1 ||
  { echo "FAIL: the library did not build:"; cat "$work/build.log"; exit 1; }

prefix=$work/prefix
for component in libkestrum-peer0 libkestrum-peer-dev; do
  cmake --install "$work/build" --prefix "$prefix" --component $component >"$work/install.log" ||
    { cat "$work/install.log"; exit 1; }
done
for file in lib/libkestrum-peer.so.0 lib/libkestrum-peer.so lib/libkestrum-peer.a \
            include/kestrum/peer.h include/kestrum/peer.hpp lib/cmake/kestrum/kestrum-config.cmake \
            lib/pkgconfig/kestrum-peer.pc; do
  [ -e "$prefix/$file" ] || { echo "FAIL: $file is not installed"; exit 1; }
done
echo "the client library configured, built and installed without the relay's dependencies"
