// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// KESTRUM_IPV6: whether the relay also listens on IPv6, on a socket of its
// own bound to [::] at the IPv4 socket's port. Off unless asked for, so that
// a relay nobody asked keeps the one IPv4 socket it always had.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// What a KESTRUM_IPV6 value asks for.
struct Ipv6ListenerSpec {
  bool on = false;
  std::string fault;  // why the value was not understood; the default (off) applies then
};

// Reads `value` (nullopt when the variable is not set): "on" or "off", in
// any case of their letters.
[[nodiscard]] Ipv6ListenerSpec parse_ipv6_listener(std::optional<std::string_view> value);

// Whether `value` asks for the listener; writes one warning line to
// descriptor 2 when it cannot be parsed.
[[nodiscard]] bool configure_ipv6_listener(std::optional<std::string_view> value);

}  // namespace kestrum
