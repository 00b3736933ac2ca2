// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The process-wide logger: set up once, before anything logs.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/counter.h"
#include "logging/filter.h"
#include "logging/output.h"

namespace kestrum {

// Configures logging from the environment, installs the logger and publishes
// the maximum level. Called exactly once, first thing in `main`; a second call
// does nothing.
void configure_logging();

// Lines the installed logger wrote whole, and lines whose write failed part
// way or entirely (none without a logger).
[[nodiscard]] const LogCounts& log_counts();

// While held, admitted lines are kept in memory and written together when
// `write_held_log_lines` is called (or earlier, when they fill the logger's
// buffer), with as few writes as possible and the same bytes as one by one.
// Stopping holding writes what is held. Without a logger these do nothing.
void hold_log_lines(bool on);
void write_held_log_lines();

// Limits the lines logged with `log_caused` to `per_second` on average, with
// a burst of kLineBurst's worth (line_limit.h); no limit for nullopt, as
// before the first call. The limiter starts full.
void limit_caused_lines(std::optional<std::uint32_t> per_second);

// Logs, at warn and outside the limit, how many lines `log_caused` left out,
// once a second has passed since the first of them; the server loop calls it
// every turn, so that the count comes about a second late at most, also after
// the flood has stopped.
void report_left_out_lines(Clock::time_point now);

// The filter that `kestrum_log`, the value of KESTRUM_LOG (nullopt when it is
// not set), asks for. Writes one warning line to descriptor 2 for each fault in
// it, in the order found, before it returns.
[[nodiscard]] LogFilter configure_filter(std::optional<std::string_view> kestrum_log);

// Writes "warning: " `fault` ", ignoring it" to descriptor 2 as one line, with
// the journal's warning priority on each of its lines when standard error is
// the journal, so that a setting's value cannot start a line of its own
// priority. Every warning about a setting goes through here.
void write_setting_warning(std::string_view fault);

}  // namespace kestrum
