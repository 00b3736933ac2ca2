// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The client registry: for every public IPv4 address, the clients seen behind
// it. Owned by the server loop and lent to the handler and the expiry pass.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "relay/keyed_hash.h"
#include "relay/wire.h"

namespace kestrum {

using Clock = std::chrono::steady_clock;

// Entries older than this are dropped by the expiry pass.
inline constexpr Clock::duration kExpiryTimeout = std::chrono::seconds(15);

// Keyed, since the addresses are the senders' choice.
struct Ipv4Hash {
  std::size_t operator()(const Ipv4& ip) const noexcept {
    std::uint32_t word;
    std::memcpy(&word, ip.octets.data(), sizeof word);
    return keyed_hash(word);
  }
};

// One registered client.
struct Connection {
  Clock::time_point time;  // last registration or refresh
  Ipv4 ip;                 // public address: the source address of its datagrams
  std::uint16_t port;      // the port the client declares for itself
  std::uint16_t nat_port;  // the source port its datagrams arrive from
};

// Invariants: every entry's `ip` equals its key; no two entries of a list share
// a `port`; no list is empty after an expiry pass or an insertion. Lists keep
// the order of first registration.
using Connections = std::unordered_map<Ipv4, std::vector<Connection>, Ipv4Hash>;

// Inserts the client (ip, port) or refreshes its entry with `nat_port` and the
// current time, logging new and changed mappings. True when it inserted.
bool add_connection(Connections& connections, Ipv4 ip, std::uint16_t port, std::uint16_t nat_port);

// The entry behind `ip` whose declared port is `port`, else the first whose
// NAT-mapped port is `port`, else null. The pointer is valid until the
// registry next changes.
[[nodiscard]] const Connection* find_target(const Connections& connections, Ipv4 ip,
                                            std::uint16_t port);

// Drops every entry more than `kExpiryTimeout` older than `now`, and every
// address left without entries, logging each address cleared. Returns the
// number of entries dropped.
std::size_t flush_old_connections(Connections& connections, Clock::time_point now);

}  // namespace kestrum
