// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The connections of the metrics listener: taking them under the caps,
// reading each request's head, sending its reply, and their deadlines. The
// listener's thread owns one Connections and hands it what epoll reports.
#pragma once

#include <absl/functional/function_ref.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ops/metrics_http.h"

namespace kestrum {

using MetricsClock = std::chrono::steady_clock;

// Bounds on what metrics clients may take. At most 512 connections are open at
// once, and 8 from any one address; a connection over either cap is told so
// and closed. A request's head must arrive whole, in at most 4 KiB, within 2
// seconds of its connection, and the reply must be taken within 2 seconds
// more. Every connection ends with its reply.
inline constexpr std::size_t kConnectionLimit = 512;
inline constexpr std::size_t kPerAddressLimit = 8;
inline constexpr MetricsClock::duration kRequestTimeout = std::chrono::seconds(2);
inline constexpr MetricsClock::duration kReplyTimeout = std::chrono::seconds(2);
// When accept fails for want of descriptors or memory, the listener rests
// this long instead of waking the loop at once again.
inline constexpr MetricsClock::duration kAcceptPause = std::chrono::milliseconds(100);

// The open connections of the metrics listener, on the listener's thread
// alone, which reads the clocks and passes `now` and the Date in. Each is
// reading its request's head, sending its reply, or draining what its client
// still sends until the client closes (closing with unread bytes would reset
// the connection and could take the reply with it). `listener` and `epoll`
// stay the caller's, and `exposition` must outlive this (it is kept by
// reference); the connections are closed on destruction.
class MetricsConnections {
 public:
  MetricsConnections(int listener, int epoll, absl::FunctionRef<std::string()> exposition)
      : listener_(listener), epoll_(epoll), exposition_(exposition) {}
  MetricsConnections(const MetricsConnections&) = delete;
  MetricsConnections& operator=(const MetricsConnections&) = delete;
  ~MetricsConnections();

  // Takes every connection waiting on the listener.
  void accept_all(MetricsClock::time_point now, std::string_view date);
  // Reads from or writes to `fd`, which epoll reported with `events`.
  void on_ready(int fd, std::uint32_t events, MetricsClock::time_point now, std::string_view date);
  // Ends the time of every connection whose deadline has come, and lets the
  // listener accept again after a pause.
  void expire(MetricsClock::time_point now, std::string_view date);
  // How long the loop may wait for events, in milliseconds; -1: no limit.
  [[nodiscard]] int wait_ms(MetricsClock::time_point now);

  // Connections open, under the caps.
  [[nodiscard]] std::size_t open() const { return caps_.open(); }

 private:
  enum class Phase { reading, sending, draining };
  struct Client {
    std::uint64_t id = 0;       // unique for the listener's life
    std::uint32_t address = 0;  // the peer's, in network order
    Phase phase = Phase::reading;
    std::string received;       // the head so far (reading)
    std::string reply;          // what is left to send starts at `sent`
    std::size_t sent = 0;
    MetricsClock::time_point deadline;
  };
  // A deadline as it was set. Every deadline is its setting time plus the same
  // two seconds, so `timers_` stays in deadline order by appending; entries of
  // closed connections or of earlier phases are skipped when they come up.
  struct Timer {
    MetricsClock::time_point deadline;
    int fd;
    std::uint64_t id;
  };

  void set_deadline(int fd, Client& client, MetricsClock::time_point deadline);
  void watch(int fd, std::uint32_t events) const;
  void read_request(int fd, Client& client, bool hung_up, MetricsClock::time_point now,
                    std::string_view date);
  void answer(int fd, Client& client, std::string reply, MetricsClock::time_point now);
  void send_reply(int fd, Client& client);
  void drain(int fd);
  void close_client(int fd);

  int listener_;
  int epoll_;
  absl::FunctionRef<std::string()> exposition_;
  std::unordered_map<int, Client> clients_;
  std::deque<Timer> timers_;
  std::uint64_t next_id_ = 0;
  ConnectionCaps caps_{kConnectionLimit, kPerAddressLimit};
  std::optional<MetricsClock::time_point> accept_paused_until_;
};

}  // namespace kestrum
