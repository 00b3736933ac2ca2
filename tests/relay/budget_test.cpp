// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/budget.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/capture.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;

constexpr Ipv4 kClient{{198, 51, 100, 4}};
// Any instant serves: every bucket starts full.
constexpr Clock::time_point kStart = Clock::time_point{} + 1000s;

// How many of `count` datagrams at `at` (after kStart) one endpoint may cause.
struct Step {
  Clock::duration at;
  int count;
  int admitted;
};

struct ArithmeticCase {
  const char* name;
  BudgetSetting setting;
  std::vector<Step> steps;
};

TEST(Budget, TokenBucketArithmetic) {
  const ArithmeticCase cases[] = {
      {"a burst, then the rate",
       {10, 5},
       {{0ms, 7, 5}, {99ms, 1, 0}, {100ms, 2, 1}, {300ms, 3, 2}}},
      {"full again after a quiet spell, never fuller", {10, 5}, {{0ms, 5, 5}, {10s, 9, 5}}},
      {"a partly refilled bucket", {10, 5}, {{0ms, 5, 5}, {250ms, 5, 2}, {400ms, 5, 2}}},
      {"an interval rounded down to whole nanoseconds",
       {3, 1},
       {{0ms, 1, 1}, {333333332ns, 1, 0}, {333333333ns, 1, 1}}},
      {"the default", kDefaultBudget, {{0ms, 250, 200}, {1s, 250, 200}, {1500ms, 250, 100}}},
      {"the largest setting", {kMaxBudget, kMaxBudget}, {{0ms, 1'000'001, 1'000'000}, {1us, 2, 1}}},
  };
  for (const ArithmeticCase& c : cases) {
    Budget budget(c.setting);
    for (const Step& step : c.steps) {
      int admitted = 0;
      for (int i = 0; i < step.count; ++i)
        admitted += budget.admit(kClient, 4500, kStart + step.at);
      EXPECT_EQ(admitted, step.admitted)
          << c.name << ", at " << std::chrono::nanoseconds(step.at).count() << " ns";
    }
  }
}

TEST(Budget, OffAdmitsEverything) {
  Budget budget(std::nullopt);
  for (int i = 0; i < 1'000'000; ++i) ASSERT_TRUE(budget.admit(kClient, 4500, kStart));
}

// A ping-pong at 20,000 datagrams a second, counted at one end: the default
// drops it after its burst and the few the rate adds meanwhile. The first
// drop ends a loop of one datagram.
TEST(Budget, DefaultCutsOffALoop) {
  Budget budget(kDefaultBudget);
  int first_drop = 0;
  while (budget.admit(kClient, 4500, kStart + first_drop * 50us)) ++first_drop;
  EXPECT_EQ(first_drop, 202);
}

// Every client sends a datagram and has it answered 20 times a second, the
// ones behind one address on 300 ports; none of them ever loses one, also
// where some of them share a slot.
TEST(Budget, DefaultServesOrdinaryClientsInFull) {
  Budget budget(kDefaultBudget);
  for (Clock::duration t{}; t < 1min; t += 50ms) {
    for (std::uint16_t port = 40000; port < 40300; ++port) {
      ASSERT_TRUE(budget.admit(kClient, port, kStart + t)) << "port " << port;
      ASSERT_TRUE(budget.admit(kClient, port, kStart + t)) << "port " << port;
    }
  }
}

// Endpoints have budgets of their own, told apart by address and port. Two
// may share a slot by chance (one in 65,536), so one exception is allowed.
TEST(Budget, AnEndpointOverBudgetLeavesOthersAlone) {
  Budget budget(BudgetSetting{.rate = 1, .burst = 2});
  while (budget.admit(kClient, 4500, kStart)) {
  }
  int denied = 0;
  for (std::uint16_t port = 4501; port <= 4516; ++port) {
    denied += !budget.admit(kClient, port, kStart);
  }
  for (std::uint8_t last = 5; last <= 20; ++last) {
    denied += !budget.admit(Ipv4{{198, 51, 100, last}}, 4500, kStart);
  }
  EXPECT_LE(denied, 1);
}

// Sources at the relay's own port draw on a smaller bucket, other ports of
// the same address on their own; port 0 is no exception when the rule is off.
TEST(Budget, SourcesAtTheRelaysPortHaveASmallBudget) {
  const struct {
    const char* name;
    std::uint16_t relay_port;
    std::uint16_t port;
    int admitted;  // of 1,000 at one instant
  } cases[] = {
      {"the relay's port", 14763, 14763, static_cast<int>(kRelayPortBudget.burst)},
      {"another port", 14763, 14764, static_cast<int>(kDefaultBudget.burst)},
      {"no relay port given", 0, 14763, static_cast<int>(kDefaultBudget.burst)},
      {"port 0 with no relay port", 0, 0, static_cast<int>(kDefaultBudget.burst)},
  };
  for (const auto& c : cases) {
    Budget budget(kDefaultBudget, c.relay_port);
    int admitted = 0;
    for (int i = 0; i < 1000; ++i) admitted += budget.admit(kClient, c.port, kStart);
    EXPECT_EQ(admitted, c.admitted) << c.name;
  }
  // A smaller setting is smaller there too, and off is off.
  Budget small(BudgetSetting{.rate = 1, .burst = 3}, 14763);
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += small.admit(kClient, 14763, kStart);
  EXPECT_EQ(admitted, 3);
  Budget off(std::nullopt, 14763);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.admit(kClient, 14763, kStart));
}

// Introductions to a target: a burst and a rate per requester address (any of
// its ports), and the endpoint budget's in all; neither touches the target's
// own bucket.
TEST(Budget, IntroductionsAreLimitedPerRequesterAndPerTarget) {
  constexpr Ipv4 kTarget{{192, 0, 2, 7}};
  Budget budget(kDefaultBudget);
  int admitted = 0;
  for (int i = 0; i < 100; ++i)
    admitted += budget.admit_introduction(kClient, kTarget, 500, kStart);
  EXPECT_EQ(admitted, static_cast<int>(kPairBudget.burst));
  EXPECT_FALSE(budget.admit_introduction(kClient, kTarget, 500, kStart + 400ms));
  EXPECT_TRUE(budget.admit_introduction(kClient, kTarget, 500, kStart + 500ms));
  // Another port of the target is another target; the target's own datagrams
  // are its own.
  EXPECT_TRUE(budget.admit_introduction(kClient, kTarget, 501, kStart));
  for (int i = 0; i < static_cast<int>(kDefaultBudget.burst); ++i) {
    ASSERT_TRUE(budget.admit(kTarget, 500, kStart));
  }

  // 1,000 requesters at once: the target receives the endpoint burst.
  Budget fresh(kDefaultBudget);
  admitted = 0;
  for (std::uint32_t r = 0; r < 1000; ++r) {
    const Ipv4 requester{{10, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r), 1}};
    admitted += fresh.admit_introduction(requester, kTarget, 500, kStart);
  }
  // Pairs may share a slot by chance; the target's bucket is the limit.
  EXPECT_EQ(admitted, static_cast<int>(kDefaultBudget.burst));
  EXPECT_TRUE(Budget(std::nullopt).admit_introduction(kClient, kTarget, 500, kStart));
}

// IPv6 endpoints are their 16 octets and their port: one over its budget
// leaves its neighbours in the same /64, its other ports and the IPv4
// endpoints alone (but for a shared slot, by chance), and the rules for the
// relay's port and for introductions are the IPv4 ones.
TEST(Budget, Ipv6EndpointsAreKeyedOverTheirOctetsAndPortApartFromIpv4) {
  const Ipv6 client{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};
  Budget budget(BudgetSetting{.rate = 1, .burst = 2}, 14763);
  EXPECT_TRUE(budget.admit(client, 4500, kStart));
  EXPECT_TRUE(budget.admit(client, 4500, kStart));
  EXPECT_FALSE(budget.admit(client, 4500, kStart));
  int denied = 0;
  for (std::uint16_t port = 4501; port <= 4516; ++port)
    denied += !budget.admit(client, port, kStart);
  for (std::uint8_t last = 5; last <= 20; ++last) {
    Ipv6 neighbour = client;
    neighbour[15] = last;
    denied += !budget.admit(neighbour, 4500, kStart);
  }
  // The IPv4 endpoint whose key would hold the same low bits.
  denied += !budget.admit(Ipv4{{0, 0, 0, 4}}, 4500, kStart);
  denied += !budget.admit(kClient, 4500, kStart);
  EXPECT_LE(denied, 1);

  Budget relay_port(kDefaultBudget, 14763);
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) admitted += relay_port.admit(client, 14763, kStart);
  EXPECT_EQ(admitted, static_cast<int>(kRelayPortBudget.burst));

  const Ipv6 target{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  Budget introductions(kDefaultBudget);
  admitted = 0;
  for (int i = 0; i < 100; ++i)
    admitted += introductions.admit_introduction(client, target, 500, kStart);
  EXPECT_EQ(admitted, static_cast<int>(kPairBudget.burst));
  EXPECT_TRUE(introductions.admit_introduction(client, target, 501, kStart));
  EXPECT_TRUE(introductions.admit(target, 500, kStart));
}

TEST(Budget, ReportsDropsOnceWithTheirCount) {
  ::kestrum::testing::ensure_logging();
  Budget budget(BudgetSetting{.rate = 1, .burst = 1});
  for (int i = 0; i < 4; ++i) (void)budget.admit(kClient, 4500, kStart);
  StderrCapture capture;
  budget.report_drops();
  budget.report_drops();
  EXPECT_EQ(
      log_lines(capture.take()),
      std::vector<std::string>{"WARN  kestrum] datagrams dropped over the per-endpoint budget: 3"});
  StderrCapture quiet;
  Budget(std::nullopt).report_drops();
  EXPECT_EQ(quiet.take(), "");
}

TEST(Budget, ParsesTheSetting) {
  const struct {
    std::optional<std::string_view> value;
    std::optional<BudgetSetting> setting;
  } cases[] = {
      {std::nullopt, kDefaultBudget},
      {"off", std::nullopt},
      {"OFF", std::nullopt},
      {"Off", std::nullopt},
      {"100/50", BudgetSetting{100, 50}},
      {"1/1", BudgetSetting{1, 1}},
      {"007/010", BudgetSetting{7, 10}},
      {"1000000/1000000", BudgetSetting{kMaxBudget, kMaxBudget}},
  };
  for (const auto& c : cases) {
    const BudgetSpec spec = parse_budget(c.value);
    EXPECT_EQ(spec.setting, c.setting) << c.value.value_or("(unset)");
    EXPECT_EQ(spec.fault, "") << c.value.value_or("(unset)");
  }
}

TEST(Budget, FaultyValueGivesTheDefault) {
  for (const std::string_view value :
       {"",          "0/5",          "5/0",    "100",  "100/", "/5",    "1000001/1",
        "1/1000001", "-1/5",         "+1/5",   " 1/5", "1/5 ", "1/5/6", "1.5/3",
        "1e3/5",     "4294967297/1", "0x10/5", "of",   "offf", "off/1"}) {
    const BudgetSpec spec = parse_budget(value);
    EXPECT_EQ(spec.setting, kDefaultBudget) << value;
    EXPECT_NE(spec.fault, "") << value;
  }
}

TEST(Budget, FaultIsOneWarningLine) {
  StderrCapture capture;
  EXPECT_EQ(configure_budget("fast"), kDefaultBudget);
  EXPECT_EQ(configure_budget("20/40"), (BudgetSetting{20, 40}));
  EXPECT_EQ(capture.take(),
            "warning: invalid KESTRUM_BUDGET 'fast' (want RATE/BURST, each 1 to 1000000, or off; "
            "the default 200/200 applies), ignoring it\n");
}

}  // namespace
}  // namespace kestrum
