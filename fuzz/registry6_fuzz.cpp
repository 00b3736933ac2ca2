// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the IPv6 registry's container against the plain model the IPv4 one
// is fuzzed against (registry_fuzz.cpp), through the IPv4 addresses that
// registry6_view.h maps to IPv6 ones: the same input, the same comparisons,
// with 32-byte slots and the hash over 16 octets.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "relay/registry6_view.h"
#include "relay/registry_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure =
      kestrum::testing::run_differential<kestrum::testing::Registry6View>(std::span(data, size));
  if (!failure.empty()) {
    std::fprintf(stderr, "differs from the model: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
