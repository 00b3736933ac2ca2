// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Addresses and integers as they travel: IPv4 addresses as four octets in
// address order, integers as unsigned 16-bit big-endian. Shared by the relay
// and the peer.
#pragma once

#include <arpa/inet.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kestrum {

// An IPv4 address as its four octets in address order (a.b.c.d is a, b, c, d).
struct Ipv4 {
  std::array<std::uint8_t, 4> octets;

  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

// The big-endian value at `data[offset]` and `data[offset + 1]`.
[[nodiscard]] inline std::uint16_t read_u16(std::span<const std::byte> data, std::size_t offset) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(data[offset]) << 8 |
                                    std::to_integer<unsigned>(data[offset + 1]));
}

inline void write_u16(std::span<std::byte> out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::byte>(value >> 8);
  out[offset + 1] = static_cast<std::byte>(value & 0xFF);
}

[[nodiscard]] inline Ipv4 to_ipv4(in_addr address) {
  Ipv4 ip;
  std::memcpy(ip.octets.data(), &address.s_addr, 4);  // s_addr is in address order
  return ip;
}

[[nodiscard]] inline sockaddr_in to_sockaddr(Ipv4 ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::memcpy(&addr.sin_addr.s_addr, ip.octets.data(), 4);
  return addr;
}

}  // namespace kestrum

// Formats an address as four decimal octets separated by ".".
template <>
struct fmt::formatter<kestrum::Ipv4> : fmt::formatter<std::string_view> {
  auto format(const kestrum::Ipv4& ip, format_context& ctx) const {
    // Parsed at compile time: every relay log line formats one or two addresses.
    return fmt::format_to(ctx.out(), FMT_COMPILE("{}.{}.{}.{}"), ip.octets[0], ip.octets[1],
                          ip.octets[2], ip.octets[3]);
  }
};
