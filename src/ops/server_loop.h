// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's server loop, one turn at a time: everything that lives across
// turns is here or in the `RelayState` it is given, and time comes from one
// clock, read at the loop's level and passed down as `now`, so that every
// rule about time is a unit test on an injected clock.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/os_error.h"
#include "base/wire.h"
#include "ops/notify.h"
#include "relay/reply.h"
#include "relay/state.h"
#include "relay/udp_socket.h"

namespace kestrum {

// The wait for a datagram when no expiry pass is in progress.
inline constexpr std::chrono::milliseconds kReceiveTimeout{100};
// The wait for a datagram between two slices of an expiry pass.
inline constexpr std::chrono::microseconds kExpiryPoll{100};
// How often the interfaces' addresses are read again. Between two readings a
// new address is not yet known as the relay's own, yet a datagram the relay
// sends to it still arrives with that address as both source and
// destination and is dropped; reading them costs a netlink dump, so it is
// done off the datagram path.
inline constexpr std::chrono::seconds kAddressRefresh{15};

// What a turn asks of its socket before it handles a batch: the socket's
// own calls, unless a test that hands datagrams to the handler itself
// stands in for them, as it stands in for the clock.
struct LoopSocketCalls {
  OsError (*set_receive_timeout)(const UdpSocket&, std::chrono::microseconds) =
      [](const UdpSocket& socket, std::chrono::microseconds timeout) {
        return socket.set_receive_timeout(timeout);
      };
  OsError (*receive_batch)(const UdpSocket&, ReceiveBatch&) =
      [](const UdpSocket& socket, ReceiveBatch& batch) { return socket.receive_batch(batch); };
};

class ServerLoop {
 public:
  using ClockFn = Clock::time_point (*)();
  // The interfaces' addresses, or nullopt when they cannot be read.
  using AddressReader = std::function<std::optional<std::vector<Ipv4>>()>;
  // The same for their IPv6 addresses.
  using Address6Reader = std::function<std::optional<std::vector<Ipv6>>()>;
  using SocketCalls = LoopSocketCalls;

  // Serves `socket` for `relay`, telling `notifier` what is due; all three
  // must outlive the loop. `clock` is read at the start of each turn, after
  // each step of an expiry pass's slice and once a batch is in; the first
  // reading starts the schedules: the first pass is due more than 15 seconds
  // after it. `read_addresses` is called every `kAddressRefresh`. The
  // socket is set and read through `calls`.
  //
  // With `socket6`, the relay's IPv6 socket (which must outlive the loop
  // too), the loop serves both: each turn takes one batch, from each socket
  // in turn while both have datagrams, so neither keeps the other waiting
  // for more than a batch. It receives without waiting, from the socket
  // whose turn it is and then from the other, and only when both are empty
  // waits for either (`ppoll`, as long as a turn would wait on one); `calls`
  // are then not used. Its datagrams go to the IPv6 handler, an expiry pass
  // covers both registries, and `read_addresses6` is called with
  // `read_addresses`.
  ServerLoop(const UdpSocket& socket, RelayState& relay, Notifier& notifier,
             AddressReader read_addresses, ClockFn clock = &Clock::now, SocketCalls calls = {},
             const UdpSocket* socket6 = nullptr, Address6Reader read_addresses6 = {});

  // One turn: sends what the notifier has due; logs the count of the log
  // lines that datagrams caused and the limit left out, when it is due; starts an expiry pass when
  // more than `kExpiryTimeout` has passed since the last one ended, or takes
  // a slice of the pass in progress (at once when the last receive found the
  // socket empty, else once `kExpirySlice` has passed since the last slice);
  // reads the interfaces' addresses when due; then receives one batch,
  // waiting up to `kReceiveTimeout` (`kExpiryPoll` while a pass is in
  // progress), handles it, writes its log lines and sends its replies. The
  // error that the socket cannot go on with, if any, once the turn's lines
  // and replies are out.
  OsError turn();

  // The datagrams the last turn received, on either socket, and the replies
  // it sent (a reply the socket refused included), in order.
  [[nodiscard]] std::size_t received() const { return batch_.size(); }
  [[nodiscard]] std::span<const Reply> replies() const { return replies_; }
  [[nodiscard]] std::span<const Reply6> replies6() const { return replies6_; }
  // Whether the last turn's batch came from the IPv6 socket.
  [[nodiscard]] bool served_ipv6() const { return served6_; }
  // With both listeners, how many batches of one socket in a row may pass
  // before the other, idle when last tried, is tried first again.
  static constexpr int kIdleRetryTurns = 4;

 private:
  const UdpSocket& socket_;
  RelayState& relay_;
  Notifier& notifier_;
  AddressReader read_addresses_;
  ClockFn clock_;
  SocketCalls calls_;
  const UdpSocket* socket6_;  // none unless the IPv6 listener is on
  Address6Reader read_addresses6_;

  ReceiveBatch batch_;
  std::vector<Reply> replies_;
  std::vector<Reply6> replies6_;
  bool served6_ = false;             // whether the last batch was the IPv6 socket's
  bool ipv6_next_ = true;            // whether the next turn tries the IPv6 socket first
  // Whether each socket's last receive found datagrams (IPv4, IPv6), and the
  // batches served since the socket that found none was last tried first.
  std::array<bool, 2> busy_{true, true};
  int passed_over_ = 0;
  Clock::time_point last_pass_end_;  // when the last pass ended
  Clock::time_point last_address_read_;
  Clock::duration pass_work_{};     // the slices of the pass in progress, so far
  Clock::time_point next_slice_{};  // when a slice is due while datagrams keep coming
  // The socket's receive timeout as the loop last set it; none before the first turn.
  std::optional<std::chrono::microseconds> receive_timeout_;
  // Whether the last receive found no datagram. While a pass is in progress,
  // the loop serves every datagram queued before it takes the next slice, or
  // for as long as a slice when they keep coming: one datagram per slice
  // would serve a few hundred a second.
  bool socket_empty_ = true;

  // Whether a pass over either registry is in progress.
  [[nodiscard]] bool expiring() const;
  // Waits up to `timeout` for either socket, then receives a batch from one
  // and serves it; the error the socket cannot go on with, if any.
  OsError serve_either(std::chrono::microseconds timeout);
};

}  // namespace kestrum
