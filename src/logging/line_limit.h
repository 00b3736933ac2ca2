// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The limit on the log lines that datagrams cause, in all. The budget bounds
// what each source may cause, but many sources together (a flood from many
// ports, or forged addresses) could still write thousands of lines a second,
// and the journal's own rate limit would then drop the lines that matter
// with them. Lines under the limit are written as they are; those over it are
// left out, and one line a second says how many.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace kestrum {

// Lines a second that datagrams may cause, on average, unless
// KESTRUM_LOG_RATE says otherwise; the limit holds this many seconds' worth
// for a burst. In any 30 seconds the relay then writes at most 2,000 + 30 x
// 200 = 8,000 of them, under the journal's default of 10,000 lines per
// service in 30 seconds (RateLimitIntervalSec, RateLimitBurst), so that the
// journal never drops the relay's lines, and those outside the limit always
// reach it. A client writes about 4 lines a session (its mapping, an
// introduction or two, its clearing), so 200 a second are 50 new clients a
// second, 180,000 an hour, with bursts of 500 at once; more only when many
// clients come at once (a restart of a relay with thousands, which the
// journal would cut short anyway), or in a flood.
inline constexpr std::uint32_t kDefaultLineRate = 200;
inline constexpr std::chrono::seconds kLineBurst{10};
// The most KESTRUM_LOG_RATE may ask for.
inline constexpr std::uint32_t kMaxLineRate = 1'000'000;
// The summary of the lines left out comes this long after the first of them.
inline constexpr std::chrono::seconds kLeftOutSummaryInterval{1};

// What a KESTRUM_LOG_RATE value asks for: lines a second, or none for "off".
struct LineRateSpec {
  std::optional<std::uint32_t> per_second;
  std::string fault;  // why the value was not understood; the default applies then
};

// Reads `value` (nullopt when the variable is not set): a decimal number from
// 1 to kMaxLineRate, or "off" in any case.
[[nodiscard]] LineRateSpec parse_line_rate(std::optional<std::string_view> value);

// The rate `value` asks for; writes one warning line to descriptor 2 when it
// cannot be parsed.
[[nodiscard]] std::optional<std::uint32_t> configure_line_rate(
    std::optional<std::string_view> value);

// A token bucket of lines, kept as the instant it will be full again, and the
// count of the lines it left out since the last summary.
class LineLimit {
 public:
  // No limit for nullopt: every line is admitted.
  explicit LineLimit(std::optional<std::uint32_t> per_second = std::nullopt);

  // Spends one line at `now`; false, and the line counted as left out, when
  // the limit has none left.
  [[nodiscard]] bool admit(Clock::time_point now);

  // The lines left out since the last summary, once kLeftOutSummaryInterval
  // has passed since the first of them, and then the count starts again;
  // else 0. So summaries come at most once a second, each about the second
  // or more before it.
  [[nodiscard]] std::uint64_t take_left_out(Clock::time_point now);

  [[nodiscard]] std::optional<std::uint32_t> per_second() const { return per_second_; }

 private:
  std::optional<std::uint32_t> per_second_;
  Clock::duration interval_{};   // between two lines at the rate
  Clock::time_point full_at_{};  // Clock's epoch is before any reading: full at start
  std::uint64_t left_out_ = 0;
  Clock::time_point first_left_out_{};
};

}  // namespace kestrum
