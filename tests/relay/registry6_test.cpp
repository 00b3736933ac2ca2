// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The IPv6 registry's rules, which are the IPv4 one's, and its log texts;
// the expiry pass over both registries.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "relay/registry.h"
#include "support/capture.h"

namespace kestrum {
namespace {

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using ::std::chrono::nanoseconds;
using Lines = std::vector<std::string>;

const Clock::time_point kNow = Clock::time_point(std::chrono::hours(1));

Ipv6 ip6(const char* text) {
  Ipv6 ip{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, ip.data()), 1) << text;
  return ip;
}

template <typename F>
Lines logged(F action) {
  StderrCapture capture;
  action();
  return log_lines(capture.take());
}

class Registry6Test : public ::testing::Test {
 protected:
  void SetUp() override { ::kestrum::testing::ensure_logging(); }
  Connections connections;
  Connections6 connections6;
};

TEST_F(Registry6Test, AnEntryExpiresAfterTheTimeoutAndItsAddressIsClearedWithALine) {
  const Ipv6 home = ip6("2001:db8::7");
  const Ipv6 office = ip6("2001:db8:0:1::7");  // another /64, the same low half
  add_connection(connections6, home, 500, 401, kNow);
  add_connection(connections6, home, 600, 402, kNow - nanoseconds(1));
  add_connection(connections6, office, 500, 401, kNow + nanoseconds(1));
  // Aged exactly the timeout, an entry stays.
  EXPECT_EQ(logged([&] { flush_old_connections(connections6, kNow + kExpiryTimeout); }), Lines{});
  EXPECT_EQ(find_target(connections6, home, 600), nullptr);
  EXPECT_NE(find_target(connections6, home, 500), nullptr);
  EXPECT_EQ(
      logged([&] { flush_old_connections(connections6, kNow + kExpiryTimeout + nanoseconds(1)); }),
      Lines{"INFO  kestrum] clearing mapping: 2001:db8::7 (all ports)"});
  EXPECT_EQ(connections6.client_count(), 1u);
  EXPECT_EQ(find_target(connections6, office, 500)->nat_port, 401);
}

TEST_F(Registry6Test, LookupPrefersTheDeclaredPortThenTheFirstNatPort) {
  const Ipv6 home = ip6("2001:db8::7");
  add_connection(connections6, home, 500, 700, kNow);
  add_connection(connections6, home, 600, 700, kNow);
  add_connection(connections6, home, 700, 900, kNow);
  EXPECT_EQ(find_target(connections6, home, 700)->port, 700);
  EXPECT_EQ(find_target(connections6, home, 900)->port, 700);
  EXPECT_EQ(find_target(connections6, ip6("2001:db8::8"), 700), nullptr);
}

TEST_F(Registry6Test, ThePerAddressLimitIsAnAddressesOwn) {
  connections6 = Connections6({.clients = 100, .clients_per_address = 2});
  const Ipv6 home = ip6("2001:db8::7");
  EXPECT_EQ(add_connection(connections6, home, 1, 1, kNow), Registration::created);
  EXPECT_EQ(add_connection(connections6, home, 2, 2, kNow), Registration::created);
  EXPECT_EQ(logged([&] {
              EXPECT_EQ(add_connection(connections6, home, 3, 3, kNow), Registration::refused);
            }),
            Lines{"WARN  kestrum] not registering client [2001:db8::7]:3 (nat=3): its address "
                  "holds its most clients, 2 (KESTRUM_MAX_CLIENTS_PER_ADDRESS)"});
  EXPECT_EQ(add_connection(connections6, ip6("2001:db8::8"), 3, 3, kNow), Registration::created);
}

// The server loop's clock, injected: moved on a step at each reading.
Clock::time_point loop_time;
Clock::duration loop_step;
Clock::time_point loop_clock() {
  const Clock::time_point t = loop_time;
  loop_time += loop_step;
  return t;
}

// One pass over both registries, in slices that run out of time: every
// stale entry of either goes, each address cleared once, and the pass is
// over only when both tables' are.
TEST_F(Registry6Test, APassInSlicesCoversBothRegistries) {
  for (std::uint8_t i = 0; i < 200; ++i) {
    add_connection(connections, Ipv4{{10, 9, 0, i}}, 500, 401, kNow);
    Ipv6 ip = ip6("2001:db8::");
    ip[15] = i;
    add_connection(connections6, ip, 500, 401, kNow);
  }
  add_connection(connections6, ip6("2001:db8:1::1"), 500, 401, kNow + kExpiryTimeout);
  const Clock::time_point now = kNow + kExpiryTimeout + nanoseconds(1);
  start_expiry(connections, connections6, now);
  loop_time = now;
  loop_step = kExpirySlice / 3;
  Lines lines;
  int slices = 0;
  for (bool done = false; !done; ++slices) {
    ASSERT_TRUE(expiring(connections, connections6));
    const Clock::time_point start = loop_clock();
    const Lines slice = logged(
        [&] { done = expire_slice(connections, connections6, start + kExpirySlice, loop_clock); });
    lines.insert(lines.end(), slice.begin(), slice.end());
    ASSERT_LT(slices, 1000);
  }
  EXPECT_GT(slices, 2);
  EXPECT_FALSE(expiring(connections, connections6));
  EXPECT_TRUE(connections.empty());
  EXPECT_EQ(connections6.client_count(), 1u);
  std::ranges::sort(lines);
  EXPECT_EQ(std::ranges::unique(lines).begin(), lines.end());
  EXPECT_EQ(lines.size(), 400u);
  EXPECT_TRUE(std::ranges::binary_search(
      lines, std::string("INFO  kestrum] clearing mapping: 2001:db8::c7 (all ports)")));
  EXPECT_TRUE(std::ranges::binary_search(
      lines, std::string("INFO  kestrum] clearing mapping: 10.9.0.199 (all ports)")));
}

}  // namespace
}  // namespace kestrum
