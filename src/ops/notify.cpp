// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace kestrum {

std::uint64_t datagrams_received(const RelayCounters& counters) {
  const RelayCounters::Ipv6Counters& ipv6 = counters.ipv6;
  return counters.probes.get() + counters.registrations.get() +
         counters.introduction_requests.get() + counters.invalid_lengths.get() +
         ipv6.probes.get() + ipv6.registrations.get() + ipv6.introduction_requests.get() +
         ipv6.invalid_lengths.get();
}

std::uint64_t introductions_sent(const RelayCounters& counters) {
  return counters.introductions.get() + counters.ipv6.introductions.get();
}

std::string status_text(const RelayCounters& counters, std::uint64_t received_before,
                        std::uint64_t introductions_before, double seconds) {
  const auto rate = [seconds](std::uint64_t now, std::uint64_t before) {
    return seconds > 0 ? static_cast<double>(now - before) / seconds : 0.0;
  };
  return fmt::format("clients: {}, addresses: {}, datagrams/s: {:.0f}, introductions/s: {:.0f}",
                     counters.clients.get() + counters.ipv6.clients.get(),
                     counters.addresses.get() + counters.ipv6.addresses.get(),
                     rate(datagrams_received(counters), received_before),
                     rate(introductions_sent(counters), introductions_before));
}

std::optional<NotifyAddress> parse_notify_socket(std::string_view value) {
  NotifyAddress out{};
  out.address.sun_family = AF_UNIX;
  // An abstract name is the bytes after "@", with a NUL in place of the "@"
  // and no terminating NUL; a path keeps its terminating NUL.
  const bool abstract = value.starts_with('@');
  if (!abstract && !value.starts_with('/')) return std::nullopt;
  if ((abstract && value.size() < 2) || value.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::size_t length = abstract ? value.size() : value.size() + 1;
  if (length > sizeof out.address.sun_path) return std::nullopt;
  std::memcpy(out.address.sun_path, value.data(), value.size());
  if (abstract) out.address.sun_path[0] = '\0';
  out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return out;
}

NotifySocket::NotifySocket(const NotifyAddress& to)
    : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), to_(to) {}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), to_(other.to_) {}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool NotifySocket::send(std::string_view message) const {
  if (fd_ < 0) return false;
  // The socket is non-blocking already; MSG_DONTWAIT says so at the call too.
  return ::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to_.address),
                  to_.size) == static_cast<ssize_t>(message.size());
}

Notifier::Notifier(Send send, Clock::duration watchdog, Clock::time_point now,
                   Clock::duration status_interval)
    : send_(std::move(send)),
      status_interval_(status_interval),
      watchdog_period_(watchdog / 2),
      next_status_(Clock::time_point::max()),
      next_watchdog_(Clock::time_point::max()),
      next_(Clock::time_point::max()),
      last_status_(now) {}

Notifier Notifier::from_environment(Clock::time_point now) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  const std::optional<NotifyAddress> address = value ? parse_notify_socket(value) : std::nullopt;
  if (!address) return Notifier(nullptr, {}, now);
  std::uint64_t usec = 0;
  const Clock::duration watchdog =
      sd_watchdog_enabled(0, &usec) > 0 ? std::chrono::microseconds(usec) : Clock::duration{};
  return Notifier(Send([socket = std::make_shared<NotifySocket>(*address)](
                           std::string_view message) { return socket->send(message); }),
                  watchdog, now);
}

void Notifier::ready(Clock::time_point now, RelayCounters& counters) {
  if (!send_) return;
  last_status_ = now;
  last_received_ = datagrams_received(counters);
  last_introductions_ = introductions_sent(counters);
  send("STATUS=" + status_text(counters, last_received_, last_introductions_, 0), true, false,
       counters);
  next_status_ = now + status_interval_;
  if (watchdog_period_ > Clock::duration::zero()) next_watchdog_ = now + watchdog_period_;
  next_ = std::min(next_status_, next_watchdog_);
}

void Notifier::send_due(Clock::time_point now, RelayCounters& counters) {
  bool watchdog = false;
  if (now >= next_watchdog_) {
    watchdog = true;
    next_watchdog_ = now + watchdog_period_;
  }
  std::string status;
  if (now >= next_status_) {
    const std::uint64_t received = datagrams_received(counters);
    const std::uint64_t introductions = introductions_sent(counters);
    const double seconds = std::chrono::duration<double>(now - last_status_).count();
    status = "STATUS=" + status_text(counters, last_received_, last_introductions_, seconds);
    last_status_ = now;
    last_received_ = received;
    last_introductions_ = introductions;
    next_status_ = now + status_interval_;
  }
  next_ = std::min(next_status_, next_watchdog_);
  send(std::move(status), false, watchdog, counters);
}

void Notifier::send(std::string status, bool ready, bool watchdog, RelayCounters& counters) {
  ready = ready || std::exchange(ready_pending_, false);
  watchdog = watchdog || std::exchange(watchdog_pending_, false);
  std::string message;
  for (const std::string_view part :
       {ready ? std::string_view("READY=1") : std::string_view(),
        watchdog ? std::string_view("WATCHDOG=1") : std::string_view(), std::string_view(status)}) {
    if (part.empty()) continue;
    if (!message.empty()) message += '\n';
    message += part;
  }
  if (message.empty() || send_(message)) return;
  counters.notifications_dropped.add();
  ready_pending_ = ready;
  watchdog_pending_ = watchdog;
}

}  // namespace kestrum
