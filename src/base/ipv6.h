// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// An IPv6 address as its 16 octets in address order, the relay's datagrams
// that carry one (20 bytes, on the IPv6 socket only), and the address's text.
// Standard and system headers only, as base/wire.h, whose 16-bit fields these
// datagrams share.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/wire.h"

namespace kestrum {

// 2001:db8::7 is 0x20, 0x01, 0x0d, 0xb8, 0, ..., 0, 0x07.
using Ipv6 = std::array<std::uint8_t, 16>;

[[nodiscard]] inline Ipv6 to_ipv6(const in6_addr& address) {
  Ipv6 ip;
  std::memcpy(ip.data(), address.s6_addr, 16);
  return ip;
}

[[nodiscard]] inline sockaddr_in6 to_sockaddr6(const Ipv6& ip, std::uint16_t port) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  std::memcpy(addr.sin6_addr.s6_addr, ip.data(), 16);
  return addr;
}

// Whether `ip` is an IPv4-mapped address, ::ffff:a.b.c.d: an IPv4 endpoint
// in an IPv6 socket's terms, which the relay's IPv6 socket never receives.
[[nodiscard]] inline bool is_ipv4_mapped(const Ipv6& ip) {
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix.data(), kPrefix.size()) == 0;
}

// The address's text as RFC 5952 gives it: groups in lower-case hexadecimal
// without leading zeros, the longest run of two or more zero groups (the
// first of equal runs) as "::", and an IPv4-mapped address's last 32 bits as
// a dotted quad ("::ffff:192.0.2.1"). At most 39 characters.
[[nodiscard]] std::string format_ipv6(const Ipv6& ip);

// The same text written to `out`, which has room for 39 characters; returns
// how many it wrote.
std::size_t write_ipv6(const Ipv6& ip, std::span<char, 39> out);

// The IPv6 socket's request and introduction: 20 bytes each. A probe and a
// registration are the same as on IPv4.
inline constexpr std::size_t kRequest6Size = 20;
inline constexpr std::size_t kIntroduction6Size = 20;

using Request6Bytes = std::array<std::byte, kRequest6Size>;
using Introduction6Bytes = std::array<std::byte, kIntroduction6Size>;

// A request: bytes 0-1 the sender's declared port, 2-17 the target's
// address, 18-19 the target's declared or NAT-mapped port.
[[nodiscard]] inline Request6Bytes encode_request6(std::uint16_t port, const Ipv6& target_ip,
                                                   std::uint16_t target_port) {
  Request6Bytes out;
  write_u16(out, 0, port);
  std::memcpy(out.data() + 2, target_ip.data(), 16);
  write_u16(out, 18, target_port);
  return out;
}

// An introduction of a peer: bytes 0-1 its declared port, 2-3 its NAT-mapped
// port, 4-19 its address.
[[nodiscard]] inline Introduction6Bytes encode_introduction6(std::uint16_t port,
                                                             std::uint16_t nat_port,
                                                             const Ipv6& ip) {
  Introduction6Bytes out;
  write_u16(out, 0, port);
  write_u16(out, 2, nat_port);
  std::memcpy(out.data() + 4, ip.data(), 16);
  return out;
}

// The target's address of a request of kRequest6Size bytes.
[[nodiscard]] inline Ipv6 request6_target_ip(std::span<const std::byte> request) {
  Ipv6 ip;
  std::memcpy(ip.data(), request.data() + 2, 16);
  return ip;
}

// The address of the peer an introduction of kIntroduction6Size bytes describes.
[[nodiscard]] inline Ipv6 introduction6_ip(std::span<const std::byte> introduction) {
  Ipv6 ip;
  std::memcpy(ip.data(), introduction.data() + 4, 16);
  return ip;
}

}  // namespace kestrum
