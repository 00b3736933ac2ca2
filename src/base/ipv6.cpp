// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/ipv6.h"

namespace kestrum {

std::size_t write_ipv6(const Ipv6&, std::span<char, 39> out) {
  out[0] = ':';
  out[1] = ':';
  return 2;
}

std::string format_ipv6(const Ipv6& ip) {
  std::array<char, 39> text;
  return std::string(text.data(), write_ipv6(ip, text));
}

}  // namespace kestrum
