// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The client registry: for every public IPv4 address, the clients seen behind
// it. Owned by the server loop and lent to the handler and the expiry pass.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/wire.h"
#include "relay/connections.h"

namespace kestrum {

// The longest the server loop spends on one slice of an expiry pass before
// it turns to the socket again.
inline constexpr Clock::duration kFlushSlice = std::chrono::milliseconds(2);

// Inserts the client (ip, port) or refreshes its entry with `nat_port` and the
// current time, logging new and changed mappings. True when it inserted.
bool add_connection(Connections& connections, Ipv4 ip, std::uint16_t port, std::uint16_t nat_port);

// The same at the instant `now`.
bool add_connection(Connections& connections, Ipv4 ip, std::uint16_t port, std::uint16_t nat_port,
                    Clock::time_point now);

// The entry behind `ip` whose declared port is `port`, else the first whose
// NAT-mapped port is `port`, else null. The pointer is valid until the
// registry next changes.
[[nodiscard]] const Connection* find_target(const Connections& connections, Ipv4 ip,
                                            std::uint16_t port);

// Drops every entry more than `kExpiryTimeout` older than `now`, and every
// address left without entries, logging each address cleared: one whole pass.
// Returns the number of entries dropped.
std::size_t flush_old_connections(Connections& connections, Clock::time_point now);

// The same pass in slices, for the server loop: `start_flush` begins it,
// each `flush_slice` carries it on, a step of 64 slots or group entries at a
// time, until `clock` (the loop's) reads `deadline` or later, or the pass is
// over, and is then true. Other operations may come between slices; the
// result is the pass's at `now`, each entry judged with the time stamp it has
// when the pass comes to it.
void start_flush(Connections& connections, Clock::time_point now);
[[nodiscard]] bool flush_slice(Connections& connections, Clock::time_point deadline,
                               Clock::time_point (*clock)());

}  // namespace kestrum
