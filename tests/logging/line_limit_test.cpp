// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/line_limit.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/logger.h"
#include "support/capture.h"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;

// Any instant serves: the limit starts full.
constexpr Clock::time_point kStart = Clock::time_point{} + 1000s;

TEST(LineRate, Setting) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint32_t> per_second;
    bool fault;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultLineRate, false},
      {"1", 1, false},
      {"1000000", kMaxLineRate, false},
      {"off", std::nullopt, false},
      {"OFF", std::nullopt, false},
      {"Off", std::nullopt, false},
      {"0", kDefaultLineRate, true},
      {"1000001", kDefaultLineRate, true},
      {"", kDefaultLineRate, true},
      {" 5", kDefaultLineRate, true},
      {"5/10", kDefaultLineRate, true},
      {"-5", kDefaultLineRate, true},
      {"of", kDefaultLineRate, true},
      {"4294967301", kDefaultLineRate, true},  // 2^32 + 5
  };
  for (const Case& c : cases) {
    const LineRateSpec spec = parse_line_rate(c.value);
    const std::string shown(c.value.value_or("(unset)"));
    EXPECT_EQ(spec.per_second, c.per_second) << shown;
    EXPECT_EQ(!spec.fault.empty(), c.fault) << shown;
  }
  EXPECT_EQ(parse_line_rate("many").fault,
            "invalid KESTRUM_LOG_RATE 'many' (want a number of lines a second from 1 to 1000000, "
            "or off; the default 200 applies)");
}

TEST(LineRate, FaultySettingWarnsAndTheDefaultApplies) {
  StderrCapture capture;
  EXPECT_EQ(configure_line_rate("fast"), kDefaultLineRate);
  EXPECT_EQ(capture.take(),
            "warning: invalid KESTRUM_LOG_RATE 'fast' (want a number of lines a second from 1 to "
            "1000000, or off; the default 200 applies), ignoring it\n");
}

TEST(LineLimit, BurstThenRate) {
  LineLimit limit(200);
  int admitted = 0;
  for (int i = 0; i < 5000; ++i) admitted += limit.admit(kStart);
  EXPECT_EQ(admitted, 2000);  // ten seconds' worth
  EXPECT_FALSE(limit.admit(kStart + 4ms));
  EXPECT_TRUE(limit.admit(kStart + 5ms));  // one line every 5 ms
  EXPECT_FALSE(limit.admit(kStart + 5ms));
  admitted = 0;
  for (int ms = 6; ms <= 1005; ++ms)
    admitted += limit.admit(kStart + std::chrono::milliseconds(ms));
  EXPECT_EQ(admitted, 200);
  // Full again after ten quiet seconds, and never fuller.
  admitted = 0;
  for (int i = 0; i < 5000; ++i) admitted += limit.admit(kStart + 60s);
  EXPECT_EQ(admitted, 2000);
}

TEST(LineLimit, NoLimitAdmitsEverythingAndLeavesNothingOut) {
  LineLimit limit(std::nullopt);
  for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(limit.admit(kStart));
  EXPECT_EQ(limit.take_left_out(kStart + 1h), 0u);
}

TEST(LineLimit, LeftOutCountComesASecondAfterTheFirstLeftOut) {
  LineLimit limit(1);  // a burst of 10
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limit.admit(kStart));
  EXPECT_EQ(limit.take_left_out(kStart + 5s), 0u) << "nothing left out yet";
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(limit.admit(kStart + 100ms));
  ASSERT_FALSE(limit.admit(kStart + 900ms));
  EXPECT_EQ(limit.take_left_out(kStart + 1099ms), 0u);
  EXPECT_EQ(limit.take_left_out(kStart + 1100ms), 4u);
  EXPECT_EQ(limit.take_left_out(kStart + 1100ms), 0u) << "counted once";
  // The next count starts with the next line left out.
  ASSERT_TRUE(limit.admit(kStart + 1100ms));  // a line a second came back
  ASSERT_FALSE(limit.admit(kStart + 1500ms));
  EXPECT_EQ(limit.take_left_out(kStart + 2400ms), 0u);
  EXPECT_EQ(limit.take_left_out(kStart + 2500ms), 1u);
}

// Against a plain bucket of fractional tokens, on random arrivals.
TEST(LineLimit, MatchesATokenBucketModel) {
  std::mt19937_64 random(7);
  for (const std::uint32_t rate : {1u, 3u, 200u, 7919u}) {
    LineLimit limit(rate);
    // Tokens in nanoseconds of credit: a line costs 1 s / rate, the bucket
    // holds kLineBurst.
    const std::int64_t cost = std::chrono::nanoseconds(1s).count() / rate;
    const std::int64_t capacity = std::chrono::nanoseconds(kLineBurst).count();
    std::int64_t credit = capacity;
    Clock::time_point now = kStart;
    std::uint64_t left_out = 0;
    for (int i = 0; i < 20'000; ++i) {
      const auto gap = std::chrono::nanoseconds(random() % (4 * static_cast<std::uint64_t>(cost)));
      credit = std::min(capacity, credit + gap.count());
      now += gap;
      const bool model = credit >= cost;
      if (model) credit -= cost;
      left_out += !model;
      ASSERT_EQ(limit.admit(now), model) << "rate " << rate << ", line " << i;
    }
    EXPECT_EQ(limit.take_left_out(now + 1h), left_out);
  }
}

// The installed logger: what `log_caused` writes, leaves out and counts.
class CausedLines : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_logging(); }
  void TearDown() override { limit_caused_lines(std::nullopt); }
};

TEST_F(CausedLines, OverTheLimitLeftOutCountedAndSummedUp) {
  limit_caused_lines(1);
  const std::uint64_t left_out_before = log_counts().left_out.get();
  StderrCapture capture;
  for (int i = 0; i < 15; ++i) log_caused(kStart, LogLevel::warn, kTarget, "line {}", i);
  log(LogLevel::info, kTarget, "not caused by a datagram");
  report_left_out_lines(kStart + 999ms);
  report_left_out_lines(kStart + 1s);
  report_left_out_lines(kStart + 2s);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("WARN  kestrum] line " + std::to_string(i));
  expected.push_back("INFO  kestrum] not caused by a datagram");
  expected.push_back(
      "WARN  kestrum] log lines left out over the limit of 1 a second (KESTRUM_LOG_RATE): 5");
  EXPECT_EQ(log_lines(capture.take()), expected);
  EXPECT_EQ(log_counts().left_out.get() - left_out_before, 5u);
}

TEST_F(CausedLines, OnlyLinesTheFilterAdmitsCount) {
  limit_caused_lines(1);
  StderrCapture capture;
  // The test logger writes info and more severe lines only.
  for (int i = 0; i < 100; ++i) log_caused(kStart, LogLevel::debug, kTarget, "not written");
  for (int i = 0; i < 10; ++i) log_caused(kStart, LogLevel::info, kTarget, "written");
  report_left_out_lines(kStart + 1h);
  EXPECT_EQ(log_lines(capture.take()), std::vector<std::string>(10, "INFO  kestrum] written"));
}

TEST_F(CausedLines, WithoutALimitEveryLineIsWritten) {
  StderrCapture capture;
  for (int i = 0; i < 3000; ++i) log_caused(kStart, LogLevel::info, kTarget, "x");
  report_left_out_lines(kStart + 1h);
  EXPECT_EQ(log_lines(capture.take()).size(), 3000u);
}

}  // namespace
}  // namespace kestrum
