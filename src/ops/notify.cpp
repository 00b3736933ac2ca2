// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace kestrum {

std::uint64_t datagrams_received(const RelayCounters& counters) {
  return counters.probes.get() + counters.registrations.get() +
         counters.introduction_requests.get() + counters.invalid_lengths.get();
}

std::string status_text(const RelayCounters& counters, std::uint64_t received_before,
                        std::uint64_t introductions_before, double seconds) {
  const auto rate = [seconds](std::uint64_t now, std::uint64_t before) {
    return seconds > 0 ? static_cast<double>(now - before) / seconds : 0.0;
  };
  return fmt::format("clients: {}, addresses: {}, datagrams/s: {:.0f}, introductions/s: {:.0f}",
                     counters.clients.get(), counters.addresses.get(),
                     rate(datagrams_received(counters), received_before),
                     rate(counters.introductions.get(), introductions_before));
}

Notifier::Notifier(Send send, Clock::duration watchdog, Clock::time_point now)
    : send_(std::move(send)),
      watchdog_period_(watchdog / 2),
      next_status_(Clock::time_point::max()),
      next_watchdog_(Clock::time_point::max()),
      next_(Clock::time_point::max()),
      last_status_(now) {}

Notifier Notifier::from_environment(Clock::time_point now) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return Notifier(nullptr, {}, now);
  std::uint64_t usec = 0;
  const Clock::duration watchdog =
      sd_watchdog_enabled(0, &usec) > 0 ? std::chrono::microseconds(usec) : Clock::duration{};
  return Notifier(
      [](std::string_view message) { (void)sd_notify(0, std::string(message).c_str()); }, watchdog,
      now);
}

void Notifier::ready(Clock::time_point now, const RelayCounters& counters) {
  if (!send_) return;
  last_status_ = now;
  last_received_ = datagrams_received(counters);
  last_introductions_ = counters.introductions.get();
  send_("READY=1\nSTATUS=" + status_text(counters, last_received_, last_introductions_, 0));
  next_status_ = now + kStatusInterval;
  if (watchdog_period_ > Clock::duration::zero()) next_watchdog_ = now + watchdog_period_;
  next_ = std::min(next_status_, next_watchdog_);
}

void Notifier::send_due(Clock::time_point now, const RelayCounters& counters) {
  std::string message;
  if (now >= next_watchdog_) {
    message = "WATCHDOG=1";
    next_watchdog_ = now + watchdog_period_;
  }
  if (now >= next_status_) {
    const std::uint64_t received = datagrams_received(counters);
    const std::uint64_t introductions = counters.introductions.get();
    const double seconds = std::chrono::duration<double>(now - last_status_).count();
    if (!message.empty()) message += '\n';
    message += "STATUS=" + status_text(counters, last_received_, last_introductions_, seconds);
    last_status_ = now;
    last_received_ = received;
    last_introductions_ = introductions;
    next_status_ = now + kStatusInterval;
  }
  next_ = std::min(next_status_, next_watchdog_);
  send_(message);
}

}  // namespace kestrum
