# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# The tracked files that must open with the licence lines, one a line: C++,
# CMake, shell and Python scripts, the man pages, the unit and the makefile.
# Sourced by the licence test and by tools/add_licence.sh.
licensed_sources() {
  git -C "$1" ls-files -- '*.cpp' '*.h' '*.hpp' '*.c' '*.cmake' '*.cmake.in' 'CMakeLists.txt' '*/CMakeLists.txt' \
    '*.sh' '*.py' '*.gp' '*.1.in' '*.service.in' '*.pc.in' 'Makefile' '.ci/run' 'dist/deb/*' 'dist/kestrum.default'
}
