// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The datagram work of one turn of the server loop, batched at the system-call
// boundary: one receive for up to a batch of datagrams, one write for their
// log lines, one send for their replies.
#pragma once

#include <vector>

#include "base/clock.h"
#include "relay/reply.h"
#include "relay/state.h"
#include "relay/udp_socket.h"

namespace kestrum {

// Hands each datagram of `batch`, as received on `socket`, to `handle_packet`
// at `now` in arrival order, writes the log lines held so far (the caller
// holds them with `hold_log_lines`), then sends the replies from `socket` in
// the order the handler made them, counting the sends it refused. Every line
// about a datagram is thus written before any reply of the batch leaves.
// `replies` is emptied first and then holds the replies sent, until the next
// call.
void serve_batch(const UdpSocket& socket, const ReceiveBatch& batch, RelayState& relay,
                 Clock::time_point now, std::vector<Reply>& replies);

// The same for a batch received on the relay's IPv6 socket, whose datagrams
// go to the IPv6 handler and whose refused sends are counted as IPv6 ones.
void serve_batch6(const UdpSocket& socket, const ReceiveBatch& batch, RelayState& relay,
                  Clock::time_point now, std::vector<Reply6>& replies);

}  // namespace kestrum
