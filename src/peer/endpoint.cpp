// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <kestrum/peer.hpp>

#include "base/ipv6.h"

namespace kestrum::peer {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// `host` as an address of `family`, or nothing. Only the characters an
// address of the family may have: inet_pton reads a C string, so a NUL in the
// text would end the address early and take "1.2.3.4\0garbage:80" for
// 1.2.3.4:80; and a zone ("%eth0") is refused, as an endpoint has none.
std::optional<Address> parse_address(std::string_view host, int family) {
  char text[INET6_ADDRSTRLEN] = {};
  const bool allowed = std::ranges::all_of(host, [&](char c) {
    return family == AF_INET ? is_digit(c) || c == '.' : is_hex(c) || c == ':' || c == '.';
  });
  if (!allowed || host.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, host.data(), host.size());
  if (family == AF_INET) {
    in_addr address{};
    if (::inet_pton(AF_INET, text, &address) != 1) return std::nullopt;
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &address.s_addr, 4);  // s_addr is in address order
    return octets;
  }
  in6_addr address{};
  if (::inet_pton(AF_INET6, text, &address) != 1) return std::nullopt;
  return Address::ipv6(to_ipv6(address));
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || !std::ranges::all_of(digits, is_digit)) {
    return std::nullopt;
  }
  unsigned port = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (port < 1 || port > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const std::optional<Address> address = parse_address(host, bracketed ? AF_INET6 : AF_INET);
  if (!address) return std::nullopt;
  return Endpoint{.ip = *address, .port = static_cast<std::uint16_t>(port)};
}

std::string to_string(Address address) {
  if (address.is_ipv6()) return format_ipv6(address.ipv6());
  std::string text;
  for (const std::uint8_t octet : address.octets()) text += std::to_string(octet) + '.';
  text.pop_back();
  return text;
}

std::string to_string(Endpoint endpoint) {
  const std::string address = to_string(endpoint.ip);
  const std::string port = ':' + std::to_string(endpoint.port);
  return endpoint.ip.is_ipv6() ? '[' + address + ']' + port : address + port;
}

bool is_unicast(Endpoint endpoint) {
  if (endpoint.port == 0) return false;
  if (endpoint.ip.is_ipv6()) {
    const Ipv6 ip = endpoint.ip.ipv6();
    const bool unspecified = std::ranges::all_of(ip, [](std::uint8_t o) { return o == 0; });
    const bool multicast = ip[0] == 0xFF;                           // ff00::/8
    const bool link_local = ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80;  // fe80::/10
    return !unspecified && !multicast && !link_local;
  }
  const std::array<std::uint8_t, 4> ip = endpoint.ip.ipv4();
  const std::uint8_t first = ip[0];
  const bool this_network = first == 0;                 // 0.0.0.0/8
  const bool multicast = first >= 224 && first <= 239;  // 224.0.0.0/4
  const bool broadcast = std::ranges::all_of(ip, [](std::uint8_t o) { return o == 255; });
  return !this_network && !multicast && !broadcast;
}

}  // namespace kestrum::peer
