// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The socket addresses at which the relay's own socket receives, so that the
// relay can refuse datagrams that it sent itself or that pretend to be its own.
// A send to any of them comes back to the relay: on Linux every address of
// 127.0.0.0/8 (the loopback route covers the whole block), 0.0.0.0 (a send
// to it is delivered locally) and every address of an interface, each at the
// relay's port.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/ipv6.h"
#include "base/wire.h"

namespace kestrum {

struct OwnAddresses {
  std::uint16_t port;            // the port the relay's socket is bound to
  std::vector<Ipv4> interfaces;  // the interfaces' addresses outside 127.0.0.0/8, as last read
  // The interfaces' IPv6 addresses but ::1, as last read, for the IPv6 socket
  // (bound to the same port).
  std::vector<Ipv6> interfaces6{};
};

// The IPv4 addresses of the machine's interfaces outside 127.0.0.0/8, from
// `getifaddrs`, each once; nullopt when they cannot be read.
[[nodiscard]] std::optional<std::vector<Ipv4>> interface_addresses();

// The IPv6 addresses of the machine's interfaces but ::1, from `getifaddrs`,
// each once; nullopt when they cannot be read. A link-local address is one
// too: a datagram from fe80::x at the relay's port on any link is the
// relay's own or forged.
[[nodiscard]] std::optional<std::vector<Ipv6>> interface_addresses6();

// Whether `ip`:`port` is one of the relay's own socket addresses. `destination`
// is the address the datagram at hand was sent to, which is the relay's own
// whatever the list of interfaces says, so that a datagram the relay sent to
// itself is recognised even when that list is out of date. Compares the port
// first: for any other port it costs one comparison.
[[nodiscard]] inline bool is_own(const OwnAddresses& own, Ipv4 ip, std::uint16_t port,
                                 Ipv4 destination) {
  if (port != own.port) return false;
  if (ip.octets[0] == 127 || ip == Ipv4{} || ip == destination) return true;
  for (const Ipv4& address : own.interfaces) {
    if (ip == address) return true;
  }
  return false;
}

// ::1.
inline constexpr Ipv6 kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The same for the IPv6 socket: ::1 and :: (a send to either comes back to
// the relay), `destination` and the interfaces' IPv6 addresses, each at the
// relay's port.
[[nodiscard]] inline bool is_own(const OwnAddresses& own, const Ipv6& ip, std::uint16_t port,
                                 const Ipv6& destination) {
  if (port != own.port) return false;
  if (ip == kIpv6Loopback || ip == Ipv6{} || ip == destination) return true;
  for (const Ipv6& address : own.interfaces6) {
    if (ip == address) return true;
  }
  return false;
}

}  // namespace kestrum
