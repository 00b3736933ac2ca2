// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the log filter's specification parser on any value of KESTRUM_LOG:
// the faults it reports, the filter built from what is left, and the decision
// for a few records, which must never be let through by a level the log
// call's maximum-level test has already turned away.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "check.h"
#include "logging/filter.h"
#include "logging/log.h"

namespace {

using kestrum::LogLevel;

constexpr LogLevel kLevels[] = {LogLevel::error, LogLevel::warn, LogLevel::info, LogLevel::debug,
                                LogLevel::trace};

bool is_item_fault(std::string_view fault) {
  return fault.starts_with("invalid logging spec '") && fault.ends_with('\'');
}

// Every directive names its prefix once, shortest first.
void check_filter(const kestrum::LogFilter& filter) {
  CHECK(!filter.directives.empty());
  for (std::size_t i = 0; i < filter.directives.size(); ++i) {
    const auto& prefix = filter.directives[i].target_prefix;
    const std::size_t length = prefix ? prefix->size() : 0;
    for (std::size_t j = 0; j < i; ++j) {
      const auto& earlier = filter.directives[j].target_prefix;
      CHECK(earlier != prefix);
      CHECK((earlier ? earlier->size() : 0) <= length);
    }
  }
}

// A record is admitted only at the levels from error up to some level, and
// never above the filter's maximum level.
void check_decisions(const kestrum::LogFilter& filter, std::string_view target,
                     std::string_view message) {
  const kestrum::LevelLimit max = kestrum::max_level(filter);
  bool admitted_so_far = true;
  for (const LogLevel level : kLevels) {
    const bool admitted = kestrum::admits(filter, level, target, message);
    CHECK(!admitted || admitted_so_far);
    CHECK(!admitted || kestrum::passes(level, max));
    admitted_so_far = admitted;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string_view spec = kestrum::filter_spec(value);
  CHECK(spec == (kestrum::is_valid_utf8(value) ? value : "info"));

  kestrum::FilterSpec parsed = kestrum::parse_filter_spec(spec);
  const auto slashes = static_cast<std::size_t>(std::ranges::count(spec, '/'));
  if (slashes >= 2) {
    CHECK(parsed.directives.empty() && !parsed.message_pattern && parsed.faults.size() == 1);
    CHECK(parsed.faults[0] == "invalid logging spec '" + std::string(spec) + "' (too many '/'s)");
  } else {
    const std::string_view directive_part = spec.substr(0, spec.find('/'));
    const auto items = static_cast<std::size_t>(std::ranges::count(directive_part, ',')) + 1;
    const bool pattern_fault =
        !parsed.faults.empty() && parsed.faults.back().starts_with("invalid regex filter - ");
    CHECK(slashes == 1 ? pattern_fault != bool(parsed.message_pattern)
                       : !pattern_fault && !parsed.message_pattern);
    const std::size_t item_faults = parsed.faults.size() - (pattern_fault ? 1 : 0);
    CHECK(parsed.directives.size() + item_faults <= items);
    for (std::size_t i = 0; i < item_faults; ++i) CHECK(is_item_fault(parsed.faults[i]));
    for (const kestrum::FilterDirective& directive : parsed.directives) {
      if (directive.target_prefix) {
        CHECK(directive.target_prefix->find_first_of(",=/") == std::string::npos);
      }
    }
  }

  const std::size_t entered = parsed.directives.size();
  const kestrum::LogFilter filter = kestrum::build_filter(std::move(parsed));
  check_filter(filter);
  CHECK(filter.directives.size() <= std::max<std::size_t>(entered, 1));

  const auto& longest = filter.directives.back().target_prefix;
  const std::string_view longest_prefix = longest ? std::string_view(*longest) : "";
  for (const std::string_view target :
       {std::string_view("kestrum"), std::string_view(), longest_prefix}) {
    check_decisions(filter, target, "setting mapping: 203.0.113.7:500 (nat=401)");
    check_decisions(filter, target, spec);
  }
  return 0;
}
