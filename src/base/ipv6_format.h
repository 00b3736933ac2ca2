// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// An IPv6 address in a log line, apart from base/ipv6.h so that what includes
// the datagrams alone needs no fmt, as base/ipv4_format.h for IPv4.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "base/ipv4_format.h"
#include "base/ipv6.h"

namespace kestrum {

// `ip` as format_ipv6 writes it, in brackets when `bracketed` (before a port:
// "[2001:db8::7]:500").
struct Ipv6Text {
  Ipv6 ip;
  bool bracketed = false;
};

// The host part of an endpoint "HOST:PORT" in the log: an IPv4 address as it
// is, an IPv6 one in brackets; and an address standing alone.
[[nodiscard]] inline Ipv4 host_text(Ipv4 ip) { return ip; }
[[nodiscard]] inline Ipv6Text host_text(const Ipv6& ip) { return {.ip = ip, .bracketed = true}; }
[[nodiscard]] inline Ipv4 address_text(Ipv4 ip) { return ip; }
[[nodiscard]] inline Ipv6Text address_text(const Ipv6& ip) {
  return {.ip = ip, .bracketed = false};
}

}  // namespace kestrum

template <>
struct fmt::formatter<kestrum::Ipv6Text> : fmt::formatter<std::string_view> {
  auto format(const kestrum::Ipv6Text& text, format_context& ctx) const {
    std::array<char, 41> out;
    std::size_t size = 0;
    if (text.bracketed) out[size++] = '[';
    size += kestrum::write_ipv6(text.ip, std::span<char, 39>(out.data() + size, 39));
    if (text.bracketed) out[size++] = ']';
    return fmt::formatter<std::string_view>::format(std::string_view(out.data(), size), ctx);
  }
};
