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

#include "relay/budget.h"
#include "relay/counters.h"
#include "relay/own_address.h"
#include "relay/registry.h"
#include "relay/reply.h"

namespace kestrum {

// Acts on one datagram `data` received from `addr` and sent to `destination`:
// updates `connections` and appends the datagrams to send, in the order they
// are to leave, to `replies`, and counts what it did in `counters`. Never
// fails. Since no datagram from `own` is handled, no entry is ever one of
// `own`, and no reply goes to the relay. The datagram and each reply are
// spent from the `budget` at `now` (see `Budget` for who pays what); one over
// budget is dropped as if lost: a dropped request changes nothing, logs
// nothing and is not counted, a dropped reply is not sent.
void handle_packet(std::vector<Reply>& replies, const OwnAddresses& own, Connections& connections,
                   Budget& budget, std::span<const std::byte> data, const sockaddr_storage& addr,
                   Ipv4 destination, RelayCounters& counters, Clock::time_point now);

}  // namespace kestrum
