// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A datagram the handler asks to send: an echoed probe or an introduction,
// never more than 8 bytes, so that it is kept inline and a turn's replies sit
// in one flat array.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrum {

struct Reply {
  sockaddr_in to;
  std::uint8_t size;  // 1 to 8
  std::array<std::byte, 8> bytes;

  [[nodiscard]] std::span<const std::byte> data() const { return std::span(bytes).first(size); }
};

}  // namespace kestrum
