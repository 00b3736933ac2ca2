// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// An endpoint in text, for the command-line program and the tests; apart from
// the library's headers, which need no fmt.
#pragma once

#include <fmt/format.h>

#include <kestrum/peer.hpp>

// Formats an endpoint as "a.b.c.d:port" or "[ipv6]:port".
template <>
struct fmt::formatter<kestrum::peer::Endpoint> : fmt::formatter<std::string_view> {
  auto format(const kestrum::peer::Endpoint& endpoint, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrum::peer::to_string(endpoint), ctx);
  }
};
