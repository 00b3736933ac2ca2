// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A datagram the handler asks to send: an echoed probe or an introduction,
// never more than 8 bytes (20 on the IPv6 socket), so that it is kept inline and a turn's replies
// sit in one flat array.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ipv6.h"
#include "base/wire.h"

namespace kestrum {

struct Reply {
  sockaddr_in to;
  // The relay's own address it leaves from: the one the datagram it answers
  // was sent to, or at which the client it goes to registered, so that a NAT
  // or a connected socket that filters by source lets it through; 0.0.0.0
  // leaves the choice to the kernel's route.
  Ipv4 from;
  std::uint8_t size;  // 1 to 8
  std::array<std::byte, 8> bytes;

  [[nodiscard]] std::span<const std::byte> data() const { return std::span(bytes).first(size); }
};

// The same on the IPv6 socket: an echoed probe or a 20-byte introduction.
struct Reply6 {
  sockaddr_in6 to;
  Ipv6 from;          // :: leaves the choice to the kernel
  std::uint8_t size;  // 1 to 20
  std::array<std::byte, 20> bytes;

  [[nodiscard]] std::span<const std::byte> data() const { return std::span(bytes).first(size); }
};

}  // namespace kestrum
