// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A system socket address as the library's endpoint, for the session's
// datagrams and kestrum-peer's host names alike.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <kestrum/peer.hpp>
#include <optional>

#include "base/ipv6.h"
#include "base/wire.h"

namespace kestrum::peer {

// The endpoint of the `size` bytes at `address`: a sockaddr_in, or a
// sockaddr_in6, whose IPv4-mapped address (::ffff:a.b.c.d) is the IPv4
// endpoint. Nothing for another family or a size too small for its own.
[[nodiscard]] inline std::optional<Endpoint> endpoint_of(const sockaddr* address, socklen_t size) {
  if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in ipv4;
    std::memcpy(&ipv4, address, sizeof ipv4);
    return Endpoint{.ip = to_ipv4(ipv4.sin_addr).octets, .port = ntohs(ipv4.sin_port)};
  }
  if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 ipv6;
    std::memcpy(&ipv6, address, sizeof ipv6);
    return Endpoint{.ip = Address::ipv6(to_ipv6(ipv6.sin6_addr)), .port = ntohs(ipv6.sin6_port)};
  }
  return std::nullopt;
}

}  // namespace kestrum::peer
