// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/line_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/decimal.h"
#include "logging/logger.h"

namespace kestrum {

LineRateSpec parse_line_rate(std::optional<std::string_view> value) {
  // An unset variable takes the default rate with no fault.
  if (!value) return {.per_second = kDefaultLineRate, .fault = ""};
  if (is_off(*value)) return {.per_second = std::nullopt, .fault = ""};
  // Values outside 1 to kMaxLineRate, such as "0", fall through to the fault and keep the default
  // rate.
  if (const auto rate = parse_decimal<std::uint32_t>(*value, 1, kMaxLineRate)) {
    return {.per_second = *rate, .fault = ""};
  }
  return {.per_second = kDefaultLineRate,
          .fault = fmt::format("invalid KESTRUM_LOG_RATE '{}' (want a number of lines a second "
                               "from 1 to {}, or off; the default {} applies)",
                               *value, kMaxLineRate, kDefaultLineRate)};
}

std::optional<std::uint32_t> configure_line_rate(std::optional<std::string_view> value) {
  const LineRateSpec spec = parse_line_rate(value);
  if (!spec.fault.empty()) write_setting_warning(spec.fault);
  return spec.per_second;
}

LineLimit::LineLimit(std::optional<std::uint32_t> per_second) : per_second_(per_second) {
  // At 200 a second the interval is 5 ms; any remainder of the integer division is dropped, so the
  // rate comes out slightly above the one asked for.
  if (per_second) interval_ = Clock::duration(std::chrono::seconds(1)) / *per_second;
}

bool LineLimit::admit(Clock::time_point now) {
  if (!per_second_) return true;
  // A bucket that will be full at `full_at_` holds (kLineBurst - (full_at_ -
  // now)) / interval lines now; spending one moves the instant an interval on.
  const Clock::time_point spent = std::max(full_at_, now) + interval_;
  // At 200 a second with a full bucket, spent is now + 5 ms; after 2,000 lines at once, full_at_
  // is now + 10 s, so the next spent lies 10.005 s ahead, past kLineBurst, and that line is
  // refused without moving full_at_.
  if (spent - now > kLineBurst) {
    // Only the first refused line of a run sets the instant from which the summary's second is
    // counted.
    if (left_out_ == 0) first_left_out_ = now;
    ++left_out_;
    return false;
  }
  full_at_ = spent;
  return true;
}

std::uint64_t LineLimit::take_left_out(Clock::time_point now) {
  if (left_out_ == 0 || now - first_left_out_ < kLeftOutSummaryInterval) return 0;
  // The count is returned and reset together; the next refusal sets first_left_out_ again.
  return std::exchange(left_out_, 0);
}

}  // namespace kestrum
