// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/own_address.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace kestrum {

namespace {

// The distinct addresses of `family` on the interfaces, as `read` takes them
// from their socket addresses, but those `skip` leaves out; nothing if the
// system cannot tell.
template <typename Address, typename Read, typename Skip>
std::optional<std::vector<Address>> addresses_of(sa_family_t family, Read read, Skip skip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Address> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
    const Address ip = read(entry->ifa_addr);
    if (!skip(ip) && std::ranges::find(addresses, ip) == addresses.end()) addresses.push_back(ip);
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace

std::optional<std::vector<Ipv4>> interface_addresses() {
  return addresses_of<Ipv4>(
      AF_INET,
      [](const sockaddr* address) {
        return to_ipv4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
      },
      [](Ipv4 ip) { return ip.octets[0] == 127; });
}

std::optional<std::vector<Ipv6>> interface_addresses6() {
  return addresses_of<Ipv6>(
      AF_INET6,
      [](const sockaddr* address) {
        return to_ipv6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
      },
      [](const Ipv6& ip) { return ip == kIpv6Loopback; });
}

}  // namespace kestrum
