// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// An endpoint in text, for the command-line program and the tests; apart from
// the library's headers, which need no fmt.
#pragma once

#include <fmt/format.h>

#include <kestrum/peer.hpp>

// Formats an endpoint as "a.b.c.d:port".
template <>
struct fmt::formatter<kestrum::peer::Endpoint> : fmt::formatter<std::string_view> {
  auto format(const kestrum::peer::Endpoint& endpoint, format_context& ctx) const {
    const auto& ip = endpoint.ip;
    return fmt::format_to(ctx.out(), "{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], endpoint.port);
  }
};
