// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The datagram work of one turn of the server loop, batched at the system-call
// boundary: one receive for up to a batch of datagrams, one write for their
// log lines, one send for their replies.
#pragma once

#include <vector>

#include "relay/budget.h"
#include "relay/counters.h"
#include "relay/own_address.h"
#include "relay/registry.h"
#include "relay/reply.h"
#include "relay/udp_socket.h"

namespace kestrum {

// Receives a batch on `socket` (waiting as long as the receive timeout allows
// for the first datagram), hands each datagram to `handle_packet` in arrival
// order, writes the log lines held so far (the caller holds them with
// `hold_log_lines`), then sends the replies in the order the handler made
// them. Every line about a datagram is thus written before any reply of the
// batch leaves. Returns 0, or the errno of the failing receive, in which case
// nothing was received and only the lines held before were written.
// `replies` is emptied first and then holds the replies sent, until the next
// call.
// Sends the socket refused are counted in `counters`.
[[nodiscard]] int serve_batch(const UdpSocket& socket, ReceiveBatch& batch, const OwnAddresses& own,
                              Connections& connections, Budget& budget, RelayCounters& counters,
                              std::vector<Reply>& replies);

}  // namespace kestrum
