// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's datagram protocol. The kind of a datagram is told by its length:
// 1 byte is a probe, 2 bytes a registration, 8 bytes a registration with an
// introduction request; every other length is ignored with a warning. A
// datagram from one of the relay's own socket addresses is ignored with a
// warning whatever its length: the relay sent it itself, or its source is
// forged to make the relay talk to itself.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/ipv6.h"
#include "base/wire.h"
#include "relay/reply.h"
#include "relay/state.h"

namespace kestrum {

// One received datagram: its bytes, where it came from, the address it was
// sent to (one of the relay's own) and the relay's address that answers it:
// the same, unless the datagram was sent to a broadcast address, which the
// kernel then gives as the receiving interface's. Views into the receive
// buffer. `local` is 0.0.0.0 when not known: the kernel then chooses.
struct Datagram {
  std::span<const std::byte> bytes;
  const sockaddr_storage& source;
  Ipv4 destination;
  Ipv4 local{};
};

// Acts on `datagram` at `now`: updates the registry of `relay`, appends the
// datagrams to send, in the order they are to leave, to `replies`, and counts
// what it did in `relay.counters`. Never fails. Since no datagram from
// `relay.own` is handled, no entry is ever one of them, and no reply goes to
// the relay. The datagram and each reply are spent from `relay.budget` (see
// `Budget` for who pays what); one over budget is dropped as if lost: a
// dropped request changes nothing, logs nothing and is not counted, a dropped
// reply is not sent. Each reply leaves from `datagram.local`, but the
// introduction sent to a target, which leaves from the address that target
// last registered at (`relay.local`), so that the NAT in front of it, which
// let out its datagrams to that address, lets the introduction in.
void handle_packet(RelayState& relay, const Datagram& datagram, Clock::time_point now,
                   std::vector<Reply>& replies);

// One datagram received on the IPv6 socket, as `Datagram`; `local` is :: when
// not known.
struct Datagram6 {
  std::span<const std::byte> bytes;
  const sockaddr_in6& source;
  Ipv6 destination;
  Ipv6 local{};
};

// The same for the IPv6 socket, with the IPv6 registry, own addresses and
// local addresses of `relay`: 1 byte is a probe, 2 bytes a registration and
// 20 bytes a registration with an introduction request; IPv6 clients are
// introduced only to IPv6 clients. A source that is an IPv4-mapped address
// is not a client: its datagram is ignored.
void handle_packet(RelayState& relay, const Datagram6& datagram, Clock::time_point now,
                   std::vector<Reply6>& replies);

}  // namespace kestrum
