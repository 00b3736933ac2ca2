// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/batch.h"

#include "logging/logger.h"
#include "relay/handler.h"

namespace kestrum {

int serve_batch(const UdpSocket& socket, ReceiveBatch& batch, const OwnAddresses& own,
                Connections& connections, Budget& budget, RelayCounters& counters,
                std::vector<Reply>& replies) {
  replies.clear();
  const int error = socket.receive_batch(batch);
  const Clock::time_point now = coarse_now();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    handle_packet(replies, own, connections, budget, batch.data(i), batch.source(i),
                  to_ipv4(batch.destination(i)), counters, now);
  }
  write_held_log_lines();
  counters.send_failures.add(socket.send_batch(replies));
  return error;
}

}  // namespace kestrum
