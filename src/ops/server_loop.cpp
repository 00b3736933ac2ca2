// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/server_loop.h"

#include <utility>

#include "logging/logger.h"
#include "relay/batch.h"

namespace kestrum {
namespace {

// `took` is the time the pass's slices took, without the datagrams between them.
void count_expiry_pass(RelayCounters& counters, Clock::duration took,
                       const Connections& connections) {
  counters.expiry_passes.add();
  const auto ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count());
  if (ns > counters.longest_expiry_pass_ns.get()) counters.longest_expiry_pass_ns.set(ns);
  counters.clients.set(connections.client_count());
  counters.addresses.set(connections.address_count());
}

}  // namespace

ServerLoop::ServerLoop(const UdpSocket& socket, RelayState& relay, Notifier& notifier,
                       AddressReader read_addresses, ClockFn clock, SocketCalls calls)
    : socket_(socket),
      relay_(relay),
      notifier_(notifier),
      read_addresses_(std::move(read_addresses)),
      clock_(clock),
      calls_(calls),
      last_pass_end_(clock()),
      last_address_read_(last_pass_end_) {
  replies_.reserve(2 * ReceiveBatch::kSize);
}

OsError ServerLoop::turn() {
  const Clock::time_point now = clock_();
  notifier_.tick(now, relay_.counters);
  report_left_out_lines(now);
  // The pass runs in slices between datagrams, so that the socket is never
  // left unread for long; while one is in progress the loop only polls.
  Connections& connections = relay_.connections;
  if (!connections.expiring() && now - last_pass_end_ > kExpiryTimeout) {
    connections.start_expiry(now);
    pass_work_ = {};
  }
  if (connections.expiring() && (socket_empty_ || now >= next_slice_)) {
    const bool done = expire_slice(connections, now + kExpirySlice, clock_);
    const Clock::time_point end = clock_();
    next_slice_ = end + kExpirySlice;
    pass_work_ += end - now;
    if (done) {
      relay_.budget.report_drops();
      last_pass_end_ = end;
      count_expiry_pass(relay_.counters, pass_work_, connections);
    }
  }
  if (now - last_address_read_ > kAddressRefresh) {
    // Unreadable, they are kept as they were.
    if (auto addresses = read_addresses_()) relay_.own.interfaces = std::move(*addresses);
    last_address_read_ = now;
  }
  // Set only when it changes: a system call saved on most turns.
  const std::chrono::microseconds timeout = connections.expiring() ? kExpiryPoll : kReceiveTimeout;
  if (timeout != receive_timeout_) {
    if (const OsError error = calls_.set_receive_timeout(socket_, timeout)) {
      write_held_log_lines();
      return error;
    }
    receive_timeout_ = timeout;
  }

  const OsError error = calls_.receive_batch(socket_, batch_);
  serve_batch(socket_, batch_, relay_, clock_(), replies_);
  socket_empty_ = batch_.size() == 0;
  return error;
}

}  // namespace kestrum
