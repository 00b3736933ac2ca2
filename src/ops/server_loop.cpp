// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/server_loop.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <utility>

#include "logging/logger.h"
#include "relay/batch.h"

namespace kestrum {
namespace {

// `took` is the time the pass's slices took, without the datagrams between them.
void count_expiry_pass(RelayCounters& counters, Clock::duration took,
                       const Connections& connections, const Connections6& connections6) {
  counters.expiry_passes.add();
  const auto ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count());
  if (ns > counters.longest_expiry_pass_ns.get()) counters.longest_expiry_pass_ns.set(ns);
  counters.clients.set(connections.client_count());
  counters.addresses.set(connections.address_count());
  counters.ipv6.clients.set(connections6.client_count());
  counters.ipv6.addresses.set(connections6.address_count());
}

}  // namespace

ServerLoop::ServerLoop(const UdpSocket& socket, RelayState& relay, Notifier& notifier,
                       AddressReader read_addresses, ClockFn clock, SocketCalls calls,
                       const UdpSocket* socket6, Address6Reader read_addresses6)
    : socket_(socket),
      relay_(relay),
      notifier_(notifier),
      read_addresses_(std::move(read_addresses)),
      clock_(clock),
      calls_(calls),
      socket6_(socket6),
      read_addresses6_(std::move(read_addresses6)),
      last_pass_end_(clock()),
      last_address_read_(last_pass_end_) {
  replies_.reserve(2 * ReceiveBatch::kSize);
  if (socket6_ != nullptr) replies6_.reserve(2 * ReceiveBatch::kSize);
}

bool ServerLoop::expiring() const {
  return socket6_ != nullptr ? kestrum::expiring(relay_.connections, relay_.connections6)
                             : relay_.connections.expiring();
}

OsError ServerLoop::turn() {
  const Clock::time_point now = clock_();
  notifier_.tick(now, relay_.counters);
  report_left_out_lines(now);
  // The pass runs in slices between datagrams, so that the socket is never
  // left unread for long; while one is in progress the loop only polls.
  // With the IPv6 listener a pass covers both registries, in the same slices.
  Connections& connections = relay_.connections;
  Connections6& connections6 = relay_.connections6;
  if (!expiring() && now - last_pass_end_ > kExpiryTimeout) {
    if (socket6_ != nullptr) {
      start_expiry(connections, connections6, now);
    } else {
      connections.start_expiry(now);
    }
    pass_work_ = {};
  }
  if (expiring() && (socket_empty_ || now >= next_slice_)) {
    const bool done = socket6_ != nullptr
                          ? expire_slice(connections, connections6, now + kExpirySlice, clock_)
                          : expire_slice(connections, now + kExpirySlice, clock_);
    const Clock::time_point end = clock_();
    next_slice_ = end + kExpirySlice;
    pass_work_ += end - now;
    if (done) {
      relay_.budget.report_drops();
      last_pass_end_ = end;
      count_expiry_pass(relay_.counters, pass_work_, connections, connections6);
    }
  }
  if (now - last_address_read_ > kAddressRefresh) {
    // Unreadable, they are kept as they were.
    if (auto addresses = read_addresses_()) relay_.own.interfaces = std::move(*addresses);
    if (read_addresses6_) {
      if (auto addresses = read_addresses6_()) relay_.own.interfaces6 = std::move(*addresses);
    }
    last_address_read_ = now;
  }
  const std::chrono::microseconds timeout = expiring() ? kExpiryPoll : kReceiveTimeout;
  if (socket6_ != nullptr) return serve_either(timeout);
  // Set only when it changes: a system call saved on most turns.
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

OsError ServerLoop::serve_either(std::chrono::microseconds timeout) {
  replies_.clear();
  replies6_.clear();
  // Without waiting, first the socket whose turn it is, then the other. Only
  // when both are empty does it wait for either.
  const auto receive = [&](bool six) {
    OsError failed = (six ? *socket6_ : socket_).receive_batch(batch_, false);
    busy_[six] = batch_.size() > 0;
    return failed;
  };
  bool six = ipv6_next_;
  OsError error = receive(six);
  if (!error && batch_.size() == 0) {
    six = !six;
    error = receive(six);
  }
  if (!error && batch_.size() == 0) {
    std::array<pollfd, 2> ready{{{.fd = socket_.fd(), .events = POLLIN, .revents = 0},
                                 {.fd = socket6_->fd(), .events = POLLIN, .revents = 0}}};
    const timespec wait{.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000),
                        .tv_nsec = static_cast<long>(timeout.count() % 1'000'000 * 1000)};
    if (::ppoll(ready.data(), ready.size(), &wait, nullptr) < 0) {
      if (!UdpSocket::is_idle(errno)) error = OsError{errno};
    } else if (ready[0].revents != 0 || ready[1].revents != 0) {
      // A socket with an error pending is readable too: its receive returns it.
      six = ready[1].revents != 0 && (ready[0].revents == 0 || ipv6_next_);
      error = receive(six);
    }
  }
  served6_ = six && batch_.size() > 0;
  if (batch_.size() > 0) {
    // The other socket goes first next if it had datagrams when last tried,
    // so that both take turns while both have them, and else only every
    // kIdleRetryTurns turns: under load on one family a turn then costs one
    // receive, as with one socket, not a wasted one on the idle socket first,
    // and a datagram that arrives at the idle one waits that many batches at
    // most.
    if (busy_[!six] || ++passed_over_ >= kIdleRetryTurns) {
      ipv6_next_ = !six;
      passed_over_ = 0;
    } else {
      ipv6_next_ = six;
    }
  }
  if (served6_) {
    serve_batch6(*socket6_, batch_, relay_, clock_(), replies6_);
  } else {
    serve_batch(socket_, batch_, relay_, clock_(), replies_);
  }
  socket_empty_ = batch_.size() == 0;
  return error;
}

}  // namespace kestrum
