# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Nettle, the low-level cryptographic library (Debian's nettle-dev), found by
# its header and library alone: it ships no CMake package, and the client
# library is built where pkg-config may not be. Sets NETTLE_INCLUDE_DIR and
# NETTLE_LIBRARY.
find_path(NETTLE_INCLUDE_DIR nettle/hmac.h)
find_library(NETTLE_LIBRARY nettle)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Nettle REQUIRED_VARS NETTLE_LIBRARY NETTLE_INCLUDE_DIR)
mark_as_advanced(NETTLE_INCLUDE_DIR NETTLE_LIBRARY)
