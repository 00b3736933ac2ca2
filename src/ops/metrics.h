// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Prometheus metrics on KESTRUM_METRICS=ADDRESS:PORT: the relay's counters in
// the text exposition format at GET /metrics, served by one thread of its own
// that waits on all its connections at once (epoll), so that no metrics
// client can ever delay a datagram, nor idle clients a scrape.
#pragma once

#include <netinet/in.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "relay/counters.h"
#include "relay/udp_socket.h"

namespace kestrum {

// `text` as an IPv4 address in dotted decimal, ":" and a port from 1 to 65535
// in decimal, nothing else around them; nullopt for any other text. Names are
// not accepted: looking one up would need the resolver.
[[nodiscard]] std::optional<sockaddr_in> parse_metrics_address(std::string_view text);

// The figures of a scrape, as exposition families: `counters` and `logs` as
// they stand, and the kernel's drop count of the relay's socket when known.
[[nodiscard]] std::vector<prometheus::MetricFamily> collect_metrics(
    const RelayCounters& counters, const LogCounts& logs,
    std::optional<std::uint32_t> receive_queue_drops);

// A running metrics listener; stopping it (on destruction) waits for its
// thread. `socket`, `counters` and `logs` must outlive it.
class MetricsServer {
 public:
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();

  // Serves the metrics on `address`. On failure returns nullptr and sets
  // `error` to what went wrong.
  [[nodiscard]] static std::unique_ptr<MetricsServer> start(const sockaddr_in& address,
                                                            const UdpSocket& socket,
                                                            const RelayCounters& counters,
                                                            const LogCounts& logs,
                                                            std::string& error);

  // The body of GET /metrics: the text exposition of `collect_metrics`.
  [[nodiscard]] std::string exposition() const;

 private:
  MetricsServer(const UdpSocket& socket, const RelayCounters& counters, const LogCounts& logs)
      : socket_(socket), counters_(counters), logs_(logs) {}

  const UdpSocket& socket_;
  const RelayCounters& counters_;
  const LogCounts& logs_;
  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: written to stop the thread
  std::thread thread_;

  // The thread's loop, until `wake_` is written.
  void serve();
};

// The listener that `value`, the value of KESTRUM_METRICS (nullopt when it is
// not set), asks for, or nullptr: when it is not set, and after one warning
// line on descriptor 2 when it cannot be parsed or bound.
[[nodiscard]] std::unique_ptr<MetricsServer> start_metrics(std::optional<std::string_view> value,
                                                           const UdpSocket& socket,
                                                           const RelayCounters& counters,
                                                           const LogCounts& logs);

}  // namespace kestrum
