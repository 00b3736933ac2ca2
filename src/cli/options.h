// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The parsed command line.
#pragma once

#include <cstdint>

namespace kestrum {

inline constexpr std::uint16_t kDefaultPort = 14763;

struct Options {
  std::uint16_t port = kDefaultPort;  // UDP listen port
};

}  // namespace kestrum
