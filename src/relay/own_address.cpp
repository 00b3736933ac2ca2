// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/own_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace kestrum {

std::optional<std::vector<Ipv4>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Ipv4> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const Ipv4 ip = to_ipv4(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    if (ip.octets[0] != 127 && std::ranges::find(addresses, ip) == addresses.end()) {
      addresses.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::optional<std::vector<Ipv6>> interface_addresses6() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  static constexpr Ipv6 kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<Ipv6> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    const Ipv6 ip = to_ipv6(reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    if (ip != kLoopback && std::ranges::find(addresses, ip) == addresses.end()) {
      addresses.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace kestrum
