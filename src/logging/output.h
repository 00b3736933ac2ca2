// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The line writer: turns each admitted record into one line on standard error,
// coloured or not as decided once at start-up.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace kestrum {

// The colour setting chosen by KESTRUM_LOG_STYLE.
enum class LogStyle : std::uint8_t { automatic, always, never };

// `automatic` unless `value` is exactly "always" or "never", byte for byte
// (nullopt stands for an unset variable).
[[nodiscard]] LogStyle parse_log_style(std::optional<std::string_view> value);

// What the colour decision looks at: the raw values of the variables (nullopt
// when unset) and whether descriptor 2 is a terminal.
struct ColourEnvironment {
  std::optional<std::string_view> log_style{};  // KESTRUM_LOG_STYLE
  std::optional<std::string_view> no_color{};
  std::optional<std::string_view> clicolor_force{};
  std::optional<std::string_view> clicolor{};
  std::optional<std::string_view> term{};
  std::optional<std::string_view> ci{};
  bool stderr_is_terminal = false;
};

// The process's own environment and descriptor 2, read now. The views point
// into the environment and are valid until it changes.
[[nodiscard]] ColourEnvironment read_colour_environment();

// Whether lines are coloured: "always" and "never" decide alone; otherwise the
// first that applies of NO_COLOR non-empty (off), CLICOLOR_FORCE non-empty
// (on), CLICOLOR "0" (off), not a terminal (off), TERM other than "dumb" (on),
// CLICOLOR set (on), CI set (on), and off.
[[nodiscard]] bool decide_colour(const ColourEnvironment& env);

// Appends the line for one record to `line`: "[", the UTC timestamp of
// `seconds` (RFC 3339, whole seconds), the level padded to five, the target
// unless it is empty, "] ", the message with each line feed followed by a
// four-space indent, and a line feed. With `colour`, the brackets and the
// level field (its padding included) are wrapped in their SGR sequences. With
// `journal`, the line and each of its continuation lines begin with the
// level's syslog priority ("<3>" error, "<4>" warn, "<6>" info, "<7>" debug
// and trace).
void compose_line(std::string& line, std::time_t seconds, LogLevel level, std::string_view target,
                  std::string_view message, bool colour, bool journal = false);

// Owns the colour and journal decisions and the line buffer, which is reused
// for every record. Lives from logger set-up to the end of the process.
class LogOutput {
 public:
  // Decides on colour from the environment and descriptor 2, and whether
  // descriptor 2 is the journal, once.
  LogOutput();
  explicit LogOutput(bool colour, bool journal = false);

  // Writes one line to descriptor 2 under the lock of the standard error
  // stream: with colour, the whole line with one write-all; without, each run
  // that survives the escape filter with one write-all. A failed write loses
  // the rest of the line; the result, false then, is only for counting.
  bool write(LogLevel level, std::string_view target, std::string_view message);

  [[nodiscard]] bool colour() const { return colour_; }

 private:
  bool colour_;
  bool journal_;
  std::string line_;
};

}  // namespace kestrum
