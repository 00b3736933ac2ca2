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

void serve_batch6(const UdpSocket& socket, const ReceiveBatch& batch, RelayState& relay,
                  Clock::time_point now, std::vector<Reply6>& replies) {
  replies.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const sockaddr_storage& source = batch.source(i);
    if (source.ss_family != AF_INET6) continue;  // an IPv6 socket receives none other
    // IPv6 has no broadcast: the address a datagram came to answers it,
    // but a multicast one, which the kernel would not send from.
    const Ipv6 destination = to_ipv6(batch.packet_info6(i).ipi6_addr);
    handle_packet(relay,
                  Datagram6{.bytes = batch.data(i),
                            .source = reinterpret_cast<const sockaddr_in6&>(source),
                            .destination = destination,
                            .local = destination[0] == 0xff ? Ipv6{} : destination},
                  now, replies);
  }
  write_held_log_lines();
  relay.counters.ipv6.send_failures.add(socket.send_batch(replies));
}

}  // namespace kestrum
