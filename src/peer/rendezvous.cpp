// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/rendezvous.h"

#include <algorithm>
#include <tuple>

namespace kestrum::peer {

std::uint64_t rendezvous_weight(const Address& address, Endpoint relay) {
  std::uint64_t hash = 0xCBF29CE484222325;
  const auto add = [&](std::uint8_t byte) { hash = (hash ^ byte) * 0x100000001B3; };
  std::ranges::for_each(address.octets(), add);
  std::ranges::for_each(relay.ip.octets(), add);
  add(static_cast<std::uint8_t>(relay.port >> 8));
  add(static_cast<std::uint8_t>(relay.port));
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCD;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53;
  hash ^= hash >> 33;
  return hash;
}

std::vector<Endpoint> as_set(std::vector<Endpoint> relays) {
  std::ranges::sort(relays);
  relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
  return relays;
}

std::vector<Endpoint> rendezvous_order(std::span<const Endpoint> relays,
                                       const Address& address) {
  std::vector<Endpoint> order(relays.begin(), relays.end());
  std::ranges::sort(order, [&](const Endpoint& a, const Endpoint& b) {
    const std::uint64_t wa = rendezvous_weight(address, a);
    const std::uint64_t wb = rendezvous_weight(address, b);
    return std::tie(wb, a) < std::tie(wa, b);
  });
  return order;
}

}  // namespace kestrum::peer
