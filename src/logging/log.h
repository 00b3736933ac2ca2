// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The log call: level, target and a message formatted only when the record can
// be written. Every relay message carries the target `kTarget`. A message's
// arguments may be addresses (`Ipv4`).
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/ipv4_format.h"

namespace kestrum {

// Most severe first; the numbers order the levels.
enum class LogLevel : std::uint8_t { error = 1, warn, info, debug, trace };

// The most verbose level let through; `off` lets nothing through.
enum class LevelLimit : std::uint8_t { off = 0, error, warn, info, debug, trace };

inline constexpr std::string_view kTarget = "kestrum";

[[nodiscard]] constexpr bool passes(LogLevel level, LevelLimit limit) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(limit);
}

// The upper-case names, indexed by the number of a limit or level.
inline constexpr std::array<std::string_view, 6> kLevelNames = {"OFF",  "ERROR", "WARN",
                                                                "INFO", "DEBUG", "TRACE"};

// The limit whose name is `text`, ignoring the case of ASCII letters; the
// whole of `text` must be the name. Nothing for any other text.
[[nodiscard]] constexpr std::optional<LevelLimit> parse_level_limit(std::string_view text) {
  constexpr auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    const std::string_view name = kLevelNames[i];
    if (text.size() != name.size()) continue;
    std::size_t j = 0;
    while (j < name.size() && upper(text[j]) == name[j]) ++j;
    if (j == name.size()) return static_cast<LevelLimit>(i);
  }
  return std::nullopt;
}

namespace detail {

// The process-wide maximum level: `off` until the logger is installed, then
// the most verbose limit of the installed filter. Written once at start-up.
inline LevelLimit max_level = LevelLimit::off;

// Hands a formatted record to the installed logger, which filters and writes it.
void dispatch(LogLevel level, std::string_view target, std::string_view message);

// The same for a record that a datagram caused, at `now`: an admitted record
// is written only while the limit on such lines allows it.
void dispatch_caused(LogLevel level, std::string_view target, std::string_view message,
                     Clock::time_point now);

}  // namespace detail

// Writes one record unless `level` exceeds the maximum level, in which case it
// returns after one comparison and formats nothing. Formatting uses a stack
// buffer, so a log call does not allocate for messages under 500 bytes.
template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!passes(level, detail::max_level)) return;
  fmt::memory_buffer message;
  fmt::format_to(fmt::appender(message), format, std::forward<Args>(args)...);
  detail::dispatch(level, target, std::string_view(message.data(), message.size()));
}

// The log call for a line that a datagram caused, at `now`, directly or
// later (the clearing of the address it registered): the same, and then
// counted against the limit on all such lines together (`limit_caused_lines`),
// which may leave it out. Lines that bound themselves (a report at most once
// a pass, a warning at most once every 10 seconds) use `log` instead.
template <typename... Args>
void log_caused(Clock::time_point now, LogLevel level, std::string_view target,
                fmt::format_string<Args...> format, Args&&... args) {
  if (!passes(level, detail::max_level)) return;
  fmt::memory_buffer message;
  fmt::format_to(fmt::appender(message), format, std::forward<Args>(args)...);
  detail::dispatch_caused(level, target, std::string_view(message.data(), message.size()), now);
}

}  // namespace kestrum
