// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
/* The version of kestrum-peer these headers belong to, for C and C++ alike;
 * kestrum_version() and kestrum::peer::version() give the library's that is
 * running. The build checks that these numbers are the project's. */
#ifndef KESTRUM_VERSION_H
#define KESTRUM_VERSION_H

#define KESTRUM_VERSION_MAJOR 0
#define KESTRUM_VERSION_MINOR 1
#define KESTRUM_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH". */
#define KESTRUM_VERSION_STRING "0.1.0"

#endif /* KESTRUM_VERSION_H */
