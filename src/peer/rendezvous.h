// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Rendezvous (highest-random-weight) hashing over a set of relays: every
// peer, on every machine, orders the same set the same way for the same
// public address, so a peer and those who look for it agree on its home
// relay (the first) and on where it goes next (the rest, in order) without
// talking to each other. Adding a relay moves only the addresses that rank it
// first; removing one moves only those it was first for, each to its second.
//
// The key is the public address alone, without a port: whoever looks for a
// peer names its address with either its declared or its NAT-mapped port.
#pragma once

#include <array>
#include <cstdint>
#include <kestrum/peer.hpp>
#include <span>
#include <vector>

namespace kestrum::peer {

// The weight of `relay` for `address`, fixed for all time: FNV-1a (64-bit)
// over the address's octets, the relay's octets and its port in network
// order, then MurmurHash3's 64-bit finalizer to spread FNV's low bits. An
// address is its 4 octets for IPv4 and its 16 for IPv6, as it goes on the
// wire; an IPv4 relay and an IPv6 one are never weighed for the same address.
[[nodiscard]] std::uint64_t rendezvous_weight(const Address& address, Endpoint relay);

// `relays` as a set: sorted, each once, whatever order or repeats it came in.
[[nodiscard]] std::vector<Endpoint> as_set(std::vector<Endpoint> relays);

// `relays` by falling weight for `address`; equal weights in endpoint order.
[[nodiscard]] std::vector<Endpoint> rendezvous_order(std::span<const Endpoint> relays,
                                                     const Address& address);

}  // namespace kestrum::peer
