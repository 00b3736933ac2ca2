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
#include <vector>

#include "base/counter.h"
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

// Writes `bytes`, which hold whole lines ending at the offsets `line_ends`
// (ascending, the last one `bytes.size()`), to `fd` with as few writes as
// the descriptor takes; a partial write is continued. A failed write loses
// the rest of the line it was in, and writing goes on with the next line, as
// if each line were written alone. (Only where lines are lost anyway, on a
// non-blocking descriptor that is full, can the cut fall elsewhere than
// writing line by line would put it.) Failures are not reported.
// Returns how many lines were lost, whole or in part.
std::size_t write_lines(int fd, std::string_view bytes, const std::vector<std::size_t>& line_ends);

// Lines written whole, lines whose write failed part way or entirely, and
// lines left out over the limit on the lines that datagrams cause. Changed
// only by the thread that logs.
struct LogCounts {
  Counter written;
  Counter failed;
  Counter left_out;
};

// Owns the colour and journal decisions, the line buffers and the counts, which are reused for
// every record. Lives from logger set-up to the end of the process.
class LogOutput {
 public:
  // Decides on colour from the environment and descriptor 2, and whether
  // descriptor 2 is the journal, once.
  LogOutput();
  explicit LogOutput(bool colour, bool journal = false);

  // Writes one line to descriptor 2 under the lock of the standard error
  // stream: with colour the whole line, without it what survives the escape
  // filter. A failed write loses the rest of the line and is counted.
  // While lines are held, the line is kept instead, and written with the
  // lines held before it once they fill `kHeldBytes` or `write_held` is
  // called: the same bytes, with fewer writes.
  void write(LogLevel level, std::string_view target, std::string_view message);

  // Starts or stops holding lines; stopping writes the lines held.
  void hold(bool on);

  // Writes the lines held, in one write when the descriptor takes them.
  void write_held();

  [[nodiscard]] bool colour() const { return colour_; }
  [[nodiscard]] const LogCounts& counts() const { return counts_; }
  void count_left_out() { counts_.left_out.add(); }

  // Held lines beyond this many bytes are written before the next is held.
  static constexpr std::size_t kHeldBytes = 64 * 1024;

 private:
  bool colour_;
  bool journal_;
  bool held_ = false;
  std::string line_;
  std::string pending_;                 // the lines to write, as they go out
  std::vector<std::size_t> line_ends_;  // where each line in `pending_` ends
  LogCounts counts_;
};

}  // namespace kestrum
