// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Prometheus metrics on KESTRUM_METRICS=ADDRESS:PORT (an IPv6 address in
// brackets, as [::1]:9464): the relay's counters in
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

// The address of the metrics listener, of either family.
struct MetricsAddress {
  sockaddr_storage address;
  socklen_t size;  // of the sockaddr_in or sockaddr_in6 in `address`
};

// `text` as `parse_metrics_address` takes it, or as an IPv6 address in its
// text form (RFC 4291's, as inet_pton reads it, without a zone) in brackets,
// ":" and a port: "[::1]:9464". nullopt for any other text.
[[nodiscard]] std::optional<MetricsAddress> parse_metrics_listen_address(std::string_view text);

// The IPv6 socket's part of a scrape, when the relay has one.
struct Ipv6Figures {
  std::optional<std::uint32_t> receive_queue_drops;  // the kernel's, when known
};

// The figures of a scrape, as exposition families: `counters` and `logs` as
// they stand, and the kernel's drop count of the relay's socket when known.
// The series without a `family` label are the IPv4 socket's, as they always
// were; with `ipv6`, the families that the IPv6 socket has figures of get a
// series more each, labelled family="ipv6" (after any label of their own).
[[nodiscard]] std::vector<prometheus::MetricFamily> collect_metrics(
    const RelayCounters& counters, const LogCounts& logs,
    std::optional<std::uint32_t> receive_queue_drops,
    std::optional<Ipv6Figures> ipv6 = std::nullopt);

// A running metrics listener; stopping it (on destruction) waits for its
// thread. `socket`, `counters` and `logs` must outlive it.
class MetricsServer {
 public:
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer();

  // Serves the metrics on `address`; `socket6`, the relay's IPv6 socket or
  // none, must outlive it too. On failure returns nullptr and sets `error`
  // to what went wrong.
  [[nodiscard]] static std::unique_ptr<MetricsServer> start(
      const MetricsAddress& address, const UdpSocket& socket, const RelayCounters& counters,
      const LogCounts& logs, std::string& error, const UdpSocket* socket6 = nullptr);

  // The body of GET /metrics: the text exposition of `collect_metrics`.
  [[nodiscard]] std::string exposition() const;

 private:
  MetricsServer(const UdpSocket& socket, const UdpSocket* socket6, const RelayCounters& counters,
                const LogCounts& logs)
      : socket_(socket), socket6_(socket6), counters_(counters), logs_(logs) {}

  const UdpSocket& socket_;
  const UdpSocket* socket6_;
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
// line on descriptor 2 when it cannot be parsed or bound. `socket6` is the
// relay's IPv6 socket, or none when its listener is off.
[[nodiscard]] std::unique_ptr<MetricsServer> start_metrics(std::optional<std::string_view> value,
                                                           const UdpSocket& socket,
                                                           const RelayCounters& counters,
                                                           const LogCounts& logs,
                                                           const UdpSocket* socket6 = nullptr);

}  // namespace kestrum
