// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the relay tells systemd through sd_notify: READY=1 once it serves,
// STATUS= with live figures once a second, and WATCHDOG=1 from the server
// loop, so that a loop that stops turning is restarted. Without NOTIFY_SOCKET
// it does nothing at all.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "relay/counters.h"
#include "relay/registry.h"

namespace kestrum {

// The STATUS= text: the registry's size, and the datagrams received and
// introductions sent per second between two readings `seconds` apart.
[[nodiscard]] std::string status_text(const RelayCounters& counters, std::uint64_t received_before,
                                      std::uint64_t introductions_before, double seconds);

// Datagrams received so far, of every kind.
[[nodiscard]] std::uint64_t datagrams_received(const RelayCounters& counters);

class Notifier {
 public:
  using Send = std::function<void(std::string_view)>;
  static constexpr Clock::duration kStatusInterval = std::chrono::seconds(1);

  // Sends each message with `send`; `watchdog` is the interval within which
  // systemd expects WATCHDOG=1, zero for none. `now` starts the first rates.
  Notifier(Send send, Clock::duration watchdog, Clock::time_point now);

  // A notifier for the service manager named by NOTIFY_SOCKET and the
  // watchdog of WATCHDOG_USEC, or one that never sends when NOTIFY_SOCKET is
  // not set.
  [[nodiscard]] static Notifier from_environment(Clock::time_point now);

  // READY=1 with the first STATUS=, once the relay serves.
  void ready(Clock::time_point now, const RelayCounters& counters);

  // Called on every turn of the server loop; sends what is due at `now`. Costs
  // one comparison when nothing is.
  void tick(Clock::time_point now, const RelayCounters& counters) {
    if (now >= next_) send_due(now, counters);
  }

 private:
  void send_due(Clock::time_point now, const RelayCounters& counters);

  Send send_;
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
