// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the relay tells systemd over its notify socket: READY=1 once it
// serves, STATUS= with live figures once a second, and WATCHDOG=1 from the
// server loop, so that a loop that stops turning is restarted. Without
// NOTIFY_SOCKET it does nothing at all.
//
// The messages are datagrams on a non-blocking AF_UNIX socket, never a wait:
// a service manager that reads nothing (busy, hung, re-executing) fills the
// socket's queue (net.unix.max_dgram_qlen, 10 on Debian), and a blocking send
// would then stop the server loop. A message that finds the queue full is
// dropped and counted; the next one carries the current status, and the
// READY=1 or WATCHDOG=1 it lost.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "relay/counters.h"
#include "relay/registry.h"

namespace kestrum {

// The STATUS= text: the registry's size, and the datagrams received and
// introductions sent per second between two readings `seconds` apart; of
// both sockets together when the IPv6 listener is on.
[[nodiscard]] std::string status_text(const RelayCounters& counters, std::uint64_t received_before,
                                      std::uint64_t introductions_before, double seconds);

// Datagrams received so far, of every kind, on both sockets.
[[nodiscard]] std::uint64_t datagrams_received(const RelayCounters& counters);
// Introductions sent so far, on both sockets.
[[nodiscard]] std::uint64_t introductions_sent(const RelayCounters& counters);

// The address that NOTIFY_SOCKET's value names: an absolute path, or "@" and
// a name in the abstract namespace. nullopt for anything else (an empty or
// relative path, "@" alone, a name too long for an AF_UNIX address).
struct NotifyAddress {
  sockaddr_un address;
  socklen_t size;
};
[[nodiscard]] std::optional<NotifyAddress> parse_notify_socket(std::string_view value);

// A non-blocking datagram socket that sends to one notify address.
class NotifySocket {
 public:
  explicit NotifySocket(const NotifyAddress& to);
  NotifySocket(NotifySocket&& other) noexcept;
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  NotifySocket& operator=(NotifySocket&&) = delete;
  ~NotifySocket();

  // Sends `message` as one datagram without waiting; false when it was not
  // taken (the receiver's queue is full, nobody is bound there, no socket).
  bool send(std::string_view message) const;

 private:
  int fd_;
  NotifyAddress to_;
};

class Notifier {
 public:
  // Sends one message; true when the socket took it.
  using Send = std::function<bool(std::string_view)>;
  static constexpr Clock::duration kStatusInterval = std::chrono::seconds(1);

  // Sends each message with `send`; `watchdog` is the interval within which
  // systemd expects WATCHDOG=1, zero for none. `now` starts the first rates.
  // A STATUS= is due every `status_interval`.
  Notifier(Send send, Clock::duration watchdog, Clock::time_point now,
           Clock::duration status_interval = kStatusInterval);

  // A notifier for the service manager named by NOTIFY_SOCKET and the
  // watchdog of WATCHDOG_USEC, or one that never sends when NOTIFY_SOCKET is
  // not set.
  [[nodiscard]] static Notifier from_environment(Clock::time_point now);

  // READY=1 with the first STATUS=, once the relay serves. Each message the
  // socket does not take adds one to `counters.notifications_dropped`.
  void ready(Clock::time_point now, RelayCounters& counters);

  // Called on every turn of the server loop; sends what is due at `now`. Costs
  // one comparison when nothing is.
  void tick(Clock::time_point now, RelayCounters& counters) {
    if (now >= next_) send_due(now, counters);
  }

 private:
  void send_due(Clock::time_point now, RelayCounters& counters);
  // Sends `message`; on failure counts it and keeps READY=1 or WATCHDOG=1
  // for the next message, which is due at the next status at the latest.
  void send(std::string message, bool ready, bool watchdog, RelayCounters& counters);

  Send send_;
  Clock::duration status_interval_;
  // What a dropped message lost, to go with the next one.
  bool ready_pending_ = false;
  bool watchdog_pending_ = false;
  Clock::duration watchdog_period_;  // half systemd's interval; zero without a watchdog
  Clock::time_point next_status_;
  Clock::time_point next_watchdog_;
  Clock::time_point next_;  // the earlier of the two; never when disabled
  // The reading that the next STATUS= takes its rates from.
  Clock::time_point last_status_;
  std::uint64_t last_received_ = 0;
  std::uint64_t last_introductions_ = 0;
};

}  // namespace kestrum
