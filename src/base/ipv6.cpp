// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/ipv6.h"

#include <charconv>

namespace kestrum {

// Written here rather than by inet_ntop, which glibc makes write an address
// of ::/96 (the deprecated IPv4-compatible form) as a dotted quad too:
// ::102:304 as "::1.2.3.4", where RFC 5952 keeps hexadecimal.
std::size_t write_ipv6(const Ipv6& ip, std::span<char, 39> out) {
  std::array<unsigned, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = unsigned{ip[2 * i]} << 8 | ip[2 * i + 1];
  // The longest run of zero groups, the first of equal ones; one of a single
  // group stays "0".
  std::size_t best = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    i = end;
  }
  char* const start = out.data();
  char* at = start;
  const bool mapped = is_ipv4_mapped(ip);
  const std::size_t hex_groups = mapped ? 6 : 8;
  for (std::size_t i = 0; i < hex_groups; ++i) {
    if (i == best) {
      *at++ = ':';
      *at++ = ':';
      i += best_length - 1;
      continue;
    }
    if (at != start && at[-1] != ':') *at++ = ':';
    at = std::to_chars(at, start + out.size(), groups[i], 16).ptr;
  }
  if (mapped) {
    for (std::size_t i = 12; i < 16; ++i) {
      *at++ = i == 12 ? ':' : '.';
      at = std::to_chars(at, start + out.size(), ip[i]).ptr;
    }
  }
  return static_cast<std::size_t>(at - start);
}

std::string format_ipv6(const Ipv6& ip) {
  std::array<char, 39> text;
  return std::string(text.data(), write_ipv6(ip, text));
}

}  // namespace kestrum
