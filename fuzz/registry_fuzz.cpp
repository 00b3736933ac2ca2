// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the registry's container against a plain model, a list per
// address: any series of registrations, lookups and expiry passes, whole or
// in slices with registrations between them, on a table that grows and
// migrates a few slots at a time between and during them (the input's layout,
// and what is compared when, are run_differential's).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "relay/registry_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = kestrum::testing::run_differential(std::span(data, size));
  if (!failure.empty()) {
    std::fprintf(stderr, "differs from the model: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
