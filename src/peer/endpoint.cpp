// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <kestrum/peer.hpp>

namespace kestrum::peer {

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  // Long enough for any IPv4 address; a longer text is not one. Digits and
  // dots only: inet_pton reads a C string, so a NUL in the text would end
  // the address early and take "1.2.3.4\0garbage:80" for 1.2.3.4:80.
  char host[16] = {};
  if (colon >= sizeof host || !std::ranges::all_of(text.substr(0, colon), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
      })) {
    return std::nullopt;
  }
  std::memcpy(host, text.data(), colon);
  in_addr address{};
  if (::inet_pton(AF_INET, host, &address) != 1) return std::nullopt;
  Endpoint endpoint{.ip = {}, .port = static_cast<std::uint16_t>(port)};
  std::memcpy(endpoint.ip.data(), &address.s_addr, 4);  // s_addr is in address order
  return endpoint;
}

std::string to_string(Endpoint endpoint) {
  std::string text;
  for (const std::uint8_t octet : endpoint.ip) text += std::to_string(octet) + '.';
  text.back() = ':';
  return text + std::to_string(endpoint.port);
}

bool is_unicast(Endpoint endpoint) {
  const std::uint8_t first = endpoint.ip[0];
  const bool this_network = first == 0;                 // 0.0.0.0/8
  const bool multicast = first >= 224 && first <= 239;  // 224.0.0.0/4
  const bool broadcast = std::ranges::all_of(endpoint.ip, [](std::uint8_t o) { return o == 255; });
  return endpoint.port != 0 && !this_network && !multicast && !broadcast;
}

}  // namespace kestrum::peer
