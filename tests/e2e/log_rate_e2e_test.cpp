// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The limit on the log lines that datagrams cause, on the real relay: a flood
// from many source ports, each within its own budget, writes at most the
// limit's burst and rate of lines, and the rest are counted in summary lines,
// while lines outside the limit are still written. The budget keeps its
// buckets in slots that source ports are hashed to, with a key the relay
// draws at start, so two of the flood's ports share a bucket in about one run
// of 14 and the budget then drops some of their datagrams before they cause
// a line: the relay counts those in its metrics, and the test adds them in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <thread>

#include "logging/line_limit.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/scrape.h"

namespace kestrum::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSummary =
    "log lines left out over the limit of 200 a second (KESTRUM_LOG_RATE): ";

struct Tally {
  std::size_t written = 0;     // lines about the flood's datagrams
  std::uint64_t left_out = 0;  // the sum of the summaries
  std::size_t summaries = 0;
  std::uint64_t budget_drops = 0;  // datagrams the budget dropped before any line
};

Tally tally(const std::string& log) {
  Tally t;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    const std::string_view line(log.data() + at, end - at);
    at = end + 1;
    if (line.find("] ignored packet of invalid length 3 from 127.0.0.9:") != std::string::npos) {
      ++t.written;
    } else if (const std::size_t s = line.find(kSummary); s != std::string::npos) {
      std::uint64_t n = 0;
      const std::string_view number = line.substr(s + kSummary.size());
      const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), n);
      EXPECT_TRUE(error == std::errc() && stop == number.data() + number.size()) << line;
      EXPECT_NE(line.find("WARN  kestrum] "), std::string_view::npos) << line;
      t.left_out += n;
      ++t.summaries;
    }
  }
  return t;
}

// Sends `each` datagrams of 3 bytes from each of `ports` source ports on
// 127.0.0.9 to the relay at `port`, in rounds of one from each; the count the
// relay's socket took, the kernel's drops deducted.
std::uint64_t flood(std::uint16_t port, std::size_t ports, std::size_t each) {
  std::vector<UdpClient> clients;
  for (std::size_t i = 0; i < ports; ++i) clients.emplace_back(9);
  for (std::size_t round = 0; round < each; ++round) {
    for (const UdpClient& client : clients) client.send({1, 2, 3}, port);
    // Not faster than the relay reads them, so that few are lost in the queue.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return ports * each - udp_socket_drops(port);
}

// The datagrams the relay's budget has dropped, from its metrics listener at
// `metrics_port`.
std::uint64_t budget_drops(std::uint16_t metrics_port) {
  const std::string value =
      samples(body_of(ask(metrics_port, kScrape)))["kestrum_budget_drops_total"];
  std::uint64_t n = 0;
  const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  EXPECT_TRUE(error == std::errc() && stop == value.data() + value.size())
      << "budget drops '" << value << "'";
  return n;
}

// What the relay has written about the flood once every datagram it took is
// written, counted as left out or dropped by the budget (read from the
// metrics at `metrics_port`, unless 0), or after 10 seconds.
Tally wait_for_tally(Child& relay, std::uint64_t received, std::uint16_t metrics_port = 0) {
  Tally seen;
  const auto accounted = [&] {
    seen = tally(relay.err());
    if (metrics_port != 0) seen.budget_drops = budget_drops(metrics_port);
    return seen.written + seen.left_out + seen.budget_drops;
  };
  for (const Clock::time_point deadline = Clock::now() + 10s;
       accounted() < received && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  return seen;
}

TEST(LogRateEndToEnd, AFloodFromManyPortsIsBoundedAndCounted) {
  const Clock::time_point start = Clock::now();  // the limit is full from here on
  const std::uint16_t metrics_port = free_tcp_port();
  auto [relay, port] = start_relay({fmt::format("KESTRUM_METRICS=127.0.0.1:{}", metrics_port)});
  ASSERT_NE(port, 0) << relay.err();

  // 100 source ports, 200 datagrams each: each port within its budget's
  // burst unless it shares a bucket, 20,000 warnings in all without a limit.
  const std::uint64_t received = flood(port, 100, 200);
  ASSERT_GT(received, 4000u) << "the relay lost most of the flood in its receive queue";

  // Every datagram taken is written or counted, within a second or so.
  const Tally seen = wait_for_tally(relay, received, metrics_port);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(seen.written + seen.left_out + seen.budget_drops, received)
      << "budget drops " << seen.budget_drops << "\n"
      << relay.err();
  EXPECT_LE(seen.written, kLineBurst.count() * kDefaultLineRate +
                              static_cast<std::size_t>(std::ceil(elapsed)) * kDefaultLineRate);
  EXPECT_GE(seen.summaries, 1u);
  EXPECT_LE(seen.summaries, static_cast<std::size_t>(std::ceil(elapsed)) + 1);

  // The limit is spent, yet a line that no datagram caused is written.
  relay.signal(SIGHUP);
  EXPECT_TRUE(relay.wait_for_stderr(
      "INFO  kestrum] received SIGHUP: there is nothing to reload, serving on\n"))
      << relay.err();
}

TEST(LogRateEndToEnd, OffWritesEveryLine) {
  auto [relay, port] = start_relay({"KESTRUM_LOG_RATE=off"});
  ASSERT_NE(port, 0) << relay.err();
  // More than the default's burst at once.
  const std::uint64_t received = flood(port, 30, 100);
  const Tally seen = wait_for_tally(relay, received);
  EXPECT_EQ(seen.written, received);
  EXPECT_EQ(seen.summaries, 0u);
}

TEST(LogRateEndToEnd, FaultySettingWarnsOnceAndTheRelayStarts) {
  auto [relay, port] = start_relay({"KESTRUM_LOG_RATE=lots"});
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  const std::string err = relay.err();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "warning: invalid KESTRUM_LOG_RATE 'lots' (want a number of lines a second from 1 to "
            "1000000, or off; the default 200 applies), ignoring it\n");
}

}  // namespace
}  // namespace kestrum::testing
