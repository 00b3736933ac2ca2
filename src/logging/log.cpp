// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The installed logger and the set-up that installs it.
#include "logging/log.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/write_all.h"
#include "logging/journal.h"
#include "logging/line_limit.h"
#include "logging/logger.h"
#include "logging/output.h"

namespace kestrum {
namespace {

// Built in place: the output's counts are read by other threads and do not move.
struct Logger {
  explicit Logger(LogFilter f) : filter(std::move(f)) {}
  LogFilter filter;
  LogOutput output;
  // Default-constructed, so there is no limit until limit_caused_lines is called.
  LineLimit caused;  // the lines that datagrams cause, all together
};

// At most one per process, installed by `configure_logging`.
std::optional<Logger> installed;

}  // namespace

LogFilter configure_filter(std::optional<std::string_view> kestrum_log) {
  // The warnings go out before the filter is built, in the order the faults were found.
  FilterSpec spec = parse_filter_spec(filter_spec(kestrum_log));
  for (const std::string& fault : spec.faults) write_setting_warning(fault);
  return build_filter(std::move(spec));
}

void write_setting_warning(std::string_view fault) {
  std::string line = "warning: ";
  line.append(fault);
  line.append(", ignoring it\n");
  (void)write_all(2, for_stderr(line, kWarningPriority));
}

void configure_logging() {
  // A second call stops here, so the first filter and maximum level stay.
  if (installed) return;
  const char* kestrum_log = std::getenv("KESTRUM_LOG");
  LogFilter filter =
      configure_filter(kestrum_log ? std::optional<std::string_view>(kestrum_log) : std::nullopt);
  // emplace builds the Logger inside the optional's storage, so the output's counts keep one
  // address for the life of the process.
  installed.emplace(std::move(filter));
  // The maximum level stays off until the logger exists, so no log call gets past its level check
  // before dispatch has a logger.
  detail::max_level = max_level(installed->filter);
}

const LogCounts& log_counts() {
  // Before installation, callers get a static set of zero counts to refer to.
  static const LogCounts none;
  return installed ? installed->output.counts() : none;
}

void limit_caused_lines(std::optional<std::uint32_t> per_second) {
  // A new limiter starts full and drops any left-out count that has not yet been reported.
  if (installed) installed->caused = LineLimit(per_second);
}

void report_left_out_lines(Clock::time_point now) {
  if (!installed) return;
  if (const std::uint64_t left_out = installed->caused.take_left_out(now)) {
    // Plain log is used, not log_caused, so the summary itself is never left out by the limit.
    log(LogLevel::warn, kTarget,
        "log lines left out over the limit of {} a second (KESTRUM_LOG_RATE): {}",
        *installed->caused.per_second(), left_out);
  }
}

void hold_log_lines(bool on) {
  if (installed) installed->output.hold(on);
}

void write_held_log_lines() {
  if (installed) installed->output.write_held();
}

namespace detail {

void dispatch(LogLevel level, std::string_view target, std::string_view message) {
  // The full filter, by target and message pattern, is applied here; log only compared the level
  // with the global maximum.
  if (installed && admits(installed->filter, level, target, message)) {
    installed->output.write(level, target, message);
  }
}

void dispatch_caused(LogLevel level, std::string_view target, std::string_view message,
                     Clock::time_point now) {
  // Records the filter rejects return before the limiter, so they spend none of its budget and are
  // not counted as left out.
  if (!installed || !admits(installed->filter, level, target, message)) return;
  if (installed->caused.admit(now)) {
    installed->output.write(level, target, message);
  } else {
    // This count feeds log_counts; the limiter keeps its own count for the summary line.
    installed->output.count_left_out();
  }
}

}  // namespace detail
}  // namespace kestrum
