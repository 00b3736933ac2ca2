// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's datagrams as they travel, defined once for the relay, the client
// library, the load generator and the fuzz targets. A datagram's kind is told
// by its length alone; IPv4 addresses travel as four octets in address order,
// ports as unsigned 16-bit big-endian integers. Standard and system headers
// only, since the client library includes it; base/ipv4_format.h writes an
// address as text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kestrum {

// An IPv4 address as its four octets in address order (a.b.c.d is a, b, c, d).
struct Ipv4 {
  std::array<std::uint8_t, 4> octets;

  // One comparison of a 32-bit word. The array's own calls memcmp where the
  // compiler does not inline it (unoptimised and sanitised builds), which
  // makes each step of the registry's probes a call.
  friend constexpr bool operator==(const Ipv4& a, const Ipv4& b) {
    return std::bit_cast<std::uint32_t>(a.octets) == std::bit_cast<std::uint32_t>(b.octets);
  }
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

// The big-endian value at `data[offset]` to `data[offset + 3]`.
[[nodiscard]] inline std::uint32_t read_u32(std::span<const std::byte> data, std::size_t offset) {
  return static_cast<std::uint32_t>(read_u16(data, offset)) << 16 | read_u16(data, offset + 2);
}

inline void write_u32(std::span<std::byte> out, std::size_t offset, std::uint32_t value) {
  write_u16(out, offset, static_cast<std::uint16_t>(value >> 16));
  write_u16(out, offset + 2, static_cast<std::uint16_t>(value & 0xFFFF));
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

// Datagram lengths: a probe (echoed), a registration (the sender's declared
// port), and an introduction request or introduction, both of 8 bytes.
inline constexpr std::size_t kProbeSize = 1;
inline constexpr std::size_t kRegistrationSize = 2;
inline constexpr std::size_t kRequestSize = 8;
inline constexpr std::size_t kIntroductionSize = 8;

using RegistrationBytes = std::array<std::byte, kRegistrationSize>;
using RequestBytes = std::array<std::byte, kRequestSize>;
using IntroductionBytes = std::array<std::byte, kIntroductionSize>;

// A registration: bytes 0-1 the sender's declared port.
[[nodiscard]] inline RegistrationBytes encode_registration(std::uint16_t port) {
  RegistrationBytes out;
  write_u16(out, 0, port);
  return out;
}

// An introduction request: bytes 0-1 the sender's declared port, 2-5 the
// target's address, 6-7 the target's declared or NAT-mapped port.
[[nodiscard]] inline RequestBytes encode_request(std::uint16_t port, Ipv4 target_ip,
                                                 std::uint16_t target_port) {
  RequestBytes out;
  write_u16(out, 0, port);
  std::memcpy(out.data() + 2, target_ip.octets.data(), 4);
  write_u16(out, 6, target_port);
  return out;
}

// An introduction of a peer: bytes 0-1 its declared port, 2-3 its NAT-mapped
// port, 4-7 its address.
[[nodiscard]] inline IntroductionBytes encode_introduction(std::uint16_t port,
                                                           std::uint16_t nat_port, Ipv4 ip) {
  IntroductionBytes out;
  write_u16(out, 0, port);
  write_u16(out, 2, nat_port);
  std::memcpy(out.data() + 4, ip.octets.data(), 4);
  return out;
}

// The target's address of an introduction request of kRequestSize bytes.
[[nodiscard]] inline Ipv4 request_target_ip(std::span<const std::byte> request) {
  Ipv4 ip;
  std::memcpy(ip.octets.data(), request.data() + 2, 4);
  return ip;
}

// The address of the peer an introduction of kIntroductionSize bytes describes.
[[nodiscard]] inline Ipv4 introduction_ip(std::span<const std::byte> introduction) {
  Ipv4 ip;
  std::memcpy(ip.octets.data(), introduction.data() + 4, 4);
  return ip;
}

}  // namespace kestrum
