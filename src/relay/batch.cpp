// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/batch.h"

#include "logging/logger.h"
#include "relay/handler.h"

namespace kestrum {

void serve_batch(const UdpSocket& socket, const ReceiveBatch& batch, RelayState& relay,
                 Clock::time_point now, std::vector<Reply>& replies) {
  replies.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const in_pktinfo info = batch.packet_info(i);
    handle_packet(relay,
                  Datagram{.bytes = batch.data(i),
                           .source = batch.source(i),
                           .destination = to_ipv4(info.ipi_addr),
                           .local = to_ipv4(info.ipi_spec_dst)},
                  now, replies);
  }
  write_held_log_lines();
  relay.counters.send_failures.add(socket.send_batch(replies));
}

}  // namespace kestrum
