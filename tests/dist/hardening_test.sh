#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# The programs carry every hardening feature that dpkg-buildflags enables for
# this build, as Debian's hardening-check finds them in the binaries. What it
# leaves off (fortify in a build without the optimiser, control-flow
# protection where the vendor's flags lack it) is not asked for.
# Usage: hardening_test.sh DEB_BUILD_OPTIONS PROGRAM...
set -euo pipefail
build_options=$1
shift

for tool in hardening-check dpkg-buildflags; do
  command -v $tool >/dev/null ||
    { echo "skipped: $tool is missing (Debian packages devscripts and dpkg-dev)"; exit 77; }
done

enabled=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_BUILD_OPTIONS=$build_options \
            dpkg-buildflags --query-features hardening |
          awk '/^Feature:/ { feature = $2 } /^Enabled: yes/ { print feature }')
not_asked=()
for pair in pie:--nopie stackprotector:--nostackprotector fortify:--nofortify \
            relro:--norelro bindnow:--nobindnow branch:--nocfprotection; do
  grep -qxF "${pair%%:*}" <<< "$enabled" || not_asked+=("${pair#*:}")
done
hardening-check "${not_asked[@]}" "$@"
