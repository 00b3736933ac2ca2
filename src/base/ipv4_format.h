// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// An IPv4 address in text, for the log and the relay's messages, apart from
// base/wire.h so that what includes the datagrams alone needs no fmt.
#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include "base/wire.h"

// Formats an address as four decimal octets separated by ".".
template <>
struct fmt::formatter<kestrum::Ipv4> : fmt::formatter<std::string_view> {
  auto format(const kestrum::Ipv4& ip, format_context& ctx) const {
    // Parsed at compile time: every relay log line formats one or two addresses.
    return fmt::format_to(ctx.out(), FMT_COMPILE("{}.{}.{}.{}"), ip.octets[0], ip.octets[1],
                          ip.octets[2], ip.octets[3]);
  }
};
