// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The benchmarks' load generator against the real relay and the reference
// loops, briefly: every workload gets replies and every reply is right. Speed
// is not judged here; `make bench` measures it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "bench/load.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

using bench::LoadConfig;
using bench::LoadResult;
using bench::Workload;

void expect_correct_replies(std::uint16_t port, bool ipv6 = false) {
  for (const Workload workload :
       {Workload::probe, Workload::registration, Workload::introduction}) {
    SCOPED_TRACE(std::string(bench::name(workload)));
    const LoadResult result = bench::run_load(LoadConfig{.server_port = port,
                                                         .workload = workload,
                                                         .clients = 50,
                                                         .warmup = 100ms,
                                                         .duration = 1s,
                                                         .ipv6 = ipv6});
    EXPECT_EQ(result.error, "");
    EXPECT_GT(result.requests, 0u);
    EXPECT_EQ(result.wrong, 0u);
    EXPECT_EQ(result.lost, 0u);
  }
}

// Each client of the generator sends thousands of datagrams a second, far
// over an endpoint's budget, so the budget is off as in `make bench`'s load rows.
TEST(LoadSmoke, RelayAnswersEveryWorkloadRight) {
  auto [relay, port] = start_relay({"KESTRUM_BUDGET=off"});
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  expect_correct_replies(port);
}

// The same over IPv6, to the relay's IPv6 listener, and over IPv4 beside it.
TEST(LoadSmoke, RelayWithTheIpv6ListenerAnswersEveryWorkloadRightOverBoth) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
  auto [relay, port] = start_relay({"KESTRUM_BUDGET=off", "KESTRUM_IPV6=on"});
  ASSERT_TRUE(relay.wait_for_stderr("listening on IPv6 too")) << relay.err();
  expect_correct_replies(port, true);
  expect_correct_replies(port, false);
}

TEST(LoadSmoke, ReferenceLoopAnswersEveryWorkloadRight) {
  const std::uint16_t port = free_udp_port();
  Child reference =
      Child::start(KESTRUM_REFERENCE_BINARY, {"kestrum_reference", std::to_string(port)});
  ASSERT_TRUE(wait_until_serving(port, 5s)) << reference.err();
  expect_correct_replies(port);
}

TEST(LoadSmoke, BatchedReferenceLoopAnswersEveryWorkloadRight) {
  const std::uint16_t port = free_udp_port();
  Child reference = Child::start(KESTRUM_REFERENCE_BINARY,
                                 {"kestrum_reference", std::to_string(port), "--batched"});
  ASSERT_TRUE(wait_until_serving(port, 5s)) << reference.err();
  expect_correct_replies(port);
}

}  // namespace
}  // namespace kestrum::testing
