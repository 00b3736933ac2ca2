// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "ops/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <sstream>
#include <string>
#include <vector>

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

// The listener's address may also be an IPv6 address in brackets; an IPv4
// address is read as above, and every other text is refused.
TEST(MetricsAddress, TakesAnIpv6AddressInBrackets) {
  struct Case {
    std::string_view text;
    int family;           // 0: rejected
    const char* address;  // as inet_ntop writes it
    std::uint16_t port;
  };
  const Case cases[] = {
      {"[::1]:9464", AF_INET6, "::1", 9464},
      {"[::]:1", AF_INET6, "::", 1},
      {"[2001:db8::7]:65535", AF_INET6, "2001:db8::7", 65535},
      {"[2001:DB8:0:0:0:0:0:7]:9464", AF_INET6, "2001:db8::7", 9464},
      {"[::ffff:127.0.0.1]:9464", AF_INET6, "::ffff:127.0.0.1", 9464},
      {"127.0.0.1:9464", AF_INET, "127.0.0.1", 9464},
      {"[::1]:0", 0, nullptr, 0},
      {"[::1]:65536", 0, nullptr, 0},
      {"[::1]:09464", 0, nullptr, 0},
      {"[::1]:", 0, nullptr, 0},
      {"[::1]", 0, nullptr, 0},
      {"::1:9464", 0, nullptr, 0},
      {"[::1:9464", 0, nullptr, 0},
      {"[]:9464", 0, nullptr, 0},
      {"[fe80::1%lo]:9464", 0, nullptr, 0},
      {"[ ::1]:9464", 0, nullptr, 0},
      {"[::1]:9464 ", 0, nullptr, 0},
      {"[127.0.0.1]:9464", 0, nullptr, 0},
      {"[::1]]:9464", 0, nullptr, 0},
      {"[localhost]:9464", 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::optional<MetricsAddress> parsed = parse_metrics_listen_address(c.text);
    if (c.family == 0) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    ASSERT_EQ(parsed->address.ss_family, c.family) << c.text;
    char text[INET6_ADDRSTRLEN];
    if (c.family == AF_INET6) {
      const auto& address = reinterpret_cast<const sockaddr_in6&>(parsed->address);
      EXPECT_EQ(parsed->size, sizeof(sockaddr_in6));
      EXPECT_STREQ(::inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text), c.address);
      EXPECT_EQ(ntohs(address.sin6_port), c.port) << c.text;
    } else {
      const auto& address = reinterpret_cast<const sockaddr_in&>(parsed->address);
      EXPECT_EQ(parsed->size, sizeof(sockaddr_in));
      EXPECT_STREQ(::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text), c.address);
      EXPECT_EQ(ntohs(address.sin_port), c.port) << c.text;
    }
  }
}

// With the IPv6 listener, the exposition is the one without it and a series
// more, labelled family="ipv6", in each family the IPv6 socket has figures
// of, right after that family's own series.
TEST(Metrics, TheIpv6ListenerAddsSeriesLabelledByFamily) {
  RelayCounters counters;
  counters.probes.set(11);
  counters.clients.set(6);
  RelayCounters::Ipv6Counters& six = counters.ipv6;
  six.probes.set(21);
  six.registrations.set(22);
  six.introduction_requests.set(23);
  six.invalid_lengths.set(24);
  six.introductions.set(25);
  six.unknown_targets.set(26);
  six.send_failures.set(27);
  six.registrations_refused.set(28);
  six.budget_drops.set(29);
  six.clients.set(30);
  six.addresses.set(31);
  const LogCounts logs;
  const std::string without =
      prometheus::TextSerializer().Serialize(collect_metrics(counters, logs, 12345));
  const std::string with = prometheus::TextSerializer().Serialize(
      collect_metrics(counters, logs, 12345, Ipv6Figures{.receive_queue_drops = 32}));
  std::vector<std::string> ipv6_lines;
  std::string rest;
  std::istringstream lines(with);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("family=") != std::string::npos) {
      ipv6_lines.push_back(line);
    } else {
      rest += line + "\n";
    }
  }
  EXPECT_EQ(rest, without);
  EXPECT_EQ(ipv6_lines,
            (std::vector<std::string>{
                R"(kestrum_datagrams_received_total{kind="probe",family="ipv6"} 21)",
                R"(kestrum_datagrams_received_total{kind="registration",family="ipv6"} 22)",
                R"(kestrum_datagrams_received_total{kind="introduction_request",family="ipv6"} 23)",
                R"(kestrum_datagrams_received_total{kind="invalid_length",family="ipv6"} 24)",
                R"(kestrum_introductions_sent_total{family="ipv6"} 25)",
                R"(kestrum_unknown_targets_total{family="ipv6"} 26)",
                R"(kestrum_send_failures_total{family="ipv6"} 27)",
                R"(kestrum_receive_queue_drops_total{family="ipv6"} 32)",
                R"(kestrum_budget_drops_total{family="ipv6"} 29)",
                R"(kestrum_registrations_refused_total{family="ipv6"} 28)",
                R"(kestrum_clients{family="ipv6"} 30)",
                R"(kestrum_addresses{family="ipv6"} 31)",
            }));
  // Each right after its family's own series.
  EXPECT_NE(with.find("kestrum_datagrams_received_total{kind=\"invalid_length\"} 0\n"
                      "kestrum_datagrams_received_total{kind=\"probe\",family=\"ipv6\"} 21\n"),
            std::string::npos);
  EXPECT_NE(with.find("kestrum_clients 6\nkestrum_clients{family=\"ipv6\"} 30\n"),
            std::string::npos);
}

TEST(Metrics, AnUnreadableDropCountIsLeftOut) {
  const RelayCounters counters;
  const LogCounts logs;
  for (const auto& family : collect_metrics(counters, logs, std::nullopt)) {
    EXPECT_NE(family.name, "kestrum_receive_queue_drops_total");
  }
  for (const auto& family : collect_metrics(counters, logs, std::nullopt, Ipv6Figures{})) {
    EXPECT_NE(family.name, "kestrum_receive_queue_drops_total");
  }
  // Either socket's alone: the family holds that one.
  for (const auto& family :
       collect_metrics(counters, logs, std::nullopt, Ipv6Figures{.receive_queue_drops = 3})) {
    if (family.name == "kestrum_receive_queue_drops_total") {
      ASSERT_EQ(family.metric.size(), 1u);
      EXPECT_EQ(family.metric[0].label.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kestrum
