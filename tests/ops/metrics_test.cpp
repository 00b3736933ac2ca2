// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

namespace kestrum {
namespace {

TEST(MetricsAddress, TakesAnIpv4AddressAndAPortOnly) {
  struct Case {
    std::string_view text;
    const char* address;  // nullptr: rejected
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"192.0.2.10:65535", "192.0.2.10", 65535},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:09464", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {":9464", nullptr, 0},
      {"127.0.0.1:+9464", nullptr, 0},
      {"127.0.0.1:9464 ", nullptr, 0},
      {" 127.0.0.1:9464", nullptr, 0},
      {"127.0.0.1:94a4", nullptr, 0},
      {"127.1:9464", nullptr, 0},
      {"127.0.0.01:9464", nullptr, 0},
      {"localhost:9464", nullptr, 0},
      {"[::1]:9464", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::optional<sockaddr_in> parsed = parse_metrics_address(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, &parsed->sin_addr, text, sizeof text), c.address);
    EXPECT_EQ(ntohs(parsed->sin_port), c.port) << c.text;
  }
}

TEST(Metrics, ExpositionOfKnownCounters) {
  RelayCounters counters;
  counters.probes.set(11);
  counters.registrations.set(7);
  counters.introduction_requests.set(5);
  counters.invalid_lengths.set(2);
  counters.introductions.set(4);
  counters.unknown_targets.set(1);
  counters.send_failures.set(3);
  counters.registrations_refused.set(13);
  counters.budget_drops.set(14);
  counters.notifications_dropped.set(8);
  counters.clients.set(6);
  counters.addresses.set(4);
  counters.expiry_passes.set(9);
  counters.longest_expiry_pass_ns.set(1'250'000);
  LogCounts logs;
  logs.written.set(20);
  logs.failed.set(1);
  logs.left_out.set(17);
  EXPECT_EQ(
      prometheus::TextSerializer().Serialize(collect_metrics(counters, logs, 12345)),
      R"(# HELP kestrum_datagrams_received_total Datagrams received, by the kind their length gives.
# TYPE kestrum_datagrams_received_total counter
kestrum_datagrams_received_total{kind="probe"} 11
kestrum_datagrams_received_total{kind="registration"} 7
kestrum_datagrams_received_total{kind="introduction_request"} 5
kestrum_datagrams_received_total{kind="invalid_length"} 2
# HELP kestrum_introductions_sent_total Introduction requests whose target was found, each answered with a pair of introductions.
# TYPE kestrum_introductions_sent_total counter
kestrum_introductions_sent_total 4
# HELP kestrum_unknown_targets_total Introduction requests whose target was not registered.
# TYPE kestrum_unknown_targets_total counter
kestrum_unknown_targets_total 1
# HELP kestrum_send_failures_total Echoes and introductions that the socket refused to send.
# TYPE kestrum_send_failures_total counter
kestrum_send_failures_total 3
# HELP kestrum_notifications_dropped_total Messages to the service manager (READY, STATUS, WATCHDOG) that its notify socket did not take, its queue full or nobody there; the next message carries the current status.
# TYPE kestrum_notifications_dropped_total counter
kestrum_notifications_dropped_total 8
# HELP kestrum_receive_queue_drops_total Datagrams the kernel dropped because the relay's receive queue was full.
# TYPE kestrum_receive_queue_drops_total counter
kestrum_receive_queue_drops_total 12345
# HELP kestrum_budget_drops_total Datagrams dropped over the per-endpoint budget: received ones not served, and echoes and introductions not sent.
# TYPE kestrum_budget_drops_total counter
kestrum_budget_drops_total 14
# HELP kestrum_registrations_refused_total New clients not registered because the registry or their address held its most clients.
# TYPE kestrum_registrations_refused_total counter
kestrum_registrations_refused_total 13
# HELP kestrum_clients Clients in the registry.
# TYPE kestrum_clients gauge
kestrum_clients 6
# HELP kestrum_addresses Public addresses in the registry.
# TYPE kestrum_addresses gauge
kestrum_addresses 4
# HELP kestrum_expiry_passes_total Expiry passes over the registry.
# TYPE kestrum_expiry_passes_total counter
kestrum_expiry_passes_total 9
# HELP kestrum_expiry_pass_longest_seconds The longest expiry pass so far.
# TYPE kestrum_expiry_pass_longest_seconds gauge
kestrum_expiry_pass_longest_seconds 0.00125
# HELP kestrum_log_lines_total Log lines written to standard error, lines whose write failed, and lines that datagrams caused left out over KESTRUM_LOG_RATE.
# TYPE kestrum_log_lines_total counter
kestrum_log_lines_total{result="written"} 20
kestrum_log_lines_total{result="failed"} 1
kestrum_log_lines_total{result="left_out"} 17
# HELP kestrum_build_info Always 1; the label gives the relay's version.
# TYPE kestrum_build_info gauge
kestrum_build_info{version=")" KESTRUM_VERSION R"("} 1
)");
}

TEST(Metrics, AnUnreadableDropCountIsLeftOut) {
  const RelayCounters counters;
  const LogCounts logs;
  for (const auto& family : collect_metrics(counters, logs, std::nullopt)) {
    EXPECT_NE(family.name, "kestrum_receive_queue_drops_total");
  }
}

}  // namespace
}  // namespace kestrum
