// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The log filter: which records are written, as the KESTRUM_LOG specification
// says. Parsing and building are pure; the set-up in log.cpp reads the
// variable and writes the warnings.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace kestrum {

struct FilterDirective {
  // Absent for a bare level, which applies to every target. An empty prefix
  // matches every target too, but is a prefix of its own.
  std::optional<std::string> target_prefix;
  LevelLimit limit;

  friend bool operator==(const FilterDirective&, const FilterDirective&) = default;
};

// What a KESTRUM_LOG value says, before the filter is built from it.
struct FilterSpec {
  std::vector<FilterDirective> directives;  // in the order of their items
  std::unique_ptr<const RE2> message_pattern;
  std::vector<std::string> faults;  // one message per fault, in the order found
};

// Built once at start-up, never changed afterwards.
// Invariants: `directives` is not empty, holds each prefix (absent counting as
// one) at most once, and is ordered by prefix length in bytes, absent as 0.
struct LogFilter {
  std::vector<FilterDirective> directives;
  std::unique_ptr<const RE2> message_pattern;  // only messages it matches are written
};

// The filter setting that `kestrum_log`, the value of KESTRUM_LOG, stands for:
// "info" when the variable is not set or not valid UTF-8, else the value
// itself, empty or blank as it may be.
[[nodiscard]] std::string_view filter_spec(std::optional<std::string_view> kestrum_log);

// Splits `spec` into directives and an optional message pattern, compiling
// the pattern. A faulty piece yields a message in `faults` and nothing else.
[[nodiscard]] FilterSpec parse_filter_spec(std::string_view spec);

// Enters the directives in order, a repeated prefix replacing its earlier
// entry in place; makes an empty list the bare level error; sorts stably by
// prefix length. Ignores `spec.faults`.
[[nodiscard]] LogFilter build_filter(FilterSpec spec);

// The most verbose limit among the directives.
[[nodiscard]] LevelLimit max_level(const LogFilter& filter);

// Whether a record is written: the last directive that is bare or whose
// prefix begins `target` (bytewise) must let `level` through, and the message
// pattern, if any, must match somewhere in `message`.
[[nodiscard]] bool admits(const LogFilter& filter, LogLevel level, std::string_view target,
                          std::string_view message);

}  // namespace kestrum
