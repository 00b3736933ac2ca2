// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The installed logger and the set-up that installs it.
#include "logging/log.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/write_all.h"
#include "logging/journal.h"
#include "logging/logger.h"
#include "logging/output.h"

namespace kestrum {
namespace {

struct Logger {
  LogFilter filter;
  LogOutput output;
};

// At most one per process, installed by `configure_logging`.
std::optional<Logger> installed;
LogCounts counts;

}  // namespace

LogFilter configure_filter(std::optional<std::string_view> kestrum_log) {
  FilterSpec spec = parse_filter_spec(filter_spec(kestrum_log));
  for (const std::string& fault : spec.faults) {
    (void)write_all(2, for_stderr("warning: " + fault + ", ignoring it\n", kWarningPriority));
  }
  return build_filter(std::move(spec));
}

void configure_logging() {
  if (installed) return;
  const char* kestrum_log = std::getenv("KESTRUM_LOG");
  LogFilter filter =
      configure_filter(kestrum_log ? std::optional<std::string_view>(kestrum_log) : std::nullopt);
  installed.emplace(Logger{.filter = std::move(filter), .output = LogOutput()});
  detail::max_level = max_level(installed->filter);
}

const LogCounts& log_counts() { return counts; }

namespace detail {

void dispatch(LogLevel level, std::string_view target, std::string_view message) {
  if (installed && admits(installed->filter, level, target, message)) {
    (installed->output.write(level, target, message) ? counts.written : counts.failed).add();
  }
}

}  // namespace detail
}  // namespace kestrum
