// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/output.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/write_all.h"
#include "logging/escape_filter.h"
#include "logging/journal.h"

namespace kestrum {
namespace {

struct LevelStyle {
  std::string_view field;     // the name padded to five
  std::string_view sgr;       // written before the field when colour is on
  std::string_view priority;  // begins each line written to the journal
};

// Indexed by the number of the level.
constexpr std::array<LevelStyle, 6> kLevelStyles = {{
    {"", "", ""},
    {"ERROR", "\x1b[1m\x1b[31m", kErrorPriority},
    {"WARN ", "\x1b[33m", kWarningPriority},
    {"INFO ", "\x1b[32m", kInfoPriority},
    {"DEBUG", "\x1b[34m", kDebugPriority},
    {"TRACE", "\x1b[36m", kDebugPriority},
}};
constexpr std::string_view kBracketSgr = "\x1b[90m";
constexpr std::string_view kResetSgr = "\x1b[0m";
constexpr std::string_view kIndent = "    ";

void append_painted(std::string& line, std::string_view text, std::string_view sgr, bool colour) {
  // The reset follows each painted piece, so a colour never runs into the target or the message.
  if (colour) line += sgr;
  line += text;
  if (colour) line += kResetSgr;
}

// Writes `value` as `width` decimal digits ending just before `end`.
void put_digits(char* end, unsigned value, int width) {
  // Digits are written from the end backward, zero-padded, and digits beyond `width` are dropped:
  // 7 with width 2 gives "07", and 12345 with width 4 gives "2345".
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
}

// Renders the timestamp with fixed-width digits. Years outside 0000 to 9999
// are shown modulo 10000, so that the timestamp keeps its 20 characters.
void append_timestamp(std::string& line, std::time_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds instant{seconds{unix_seconds}};
  // floor rounds toward the past, so instants before 1970 still give a second of the day from 0 to
  // 86399.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const auto second_of_day = static_cast<unsigned>((instant - day).count());
  char text[] = "0000-00-00T00:00:00Z";
  put_digits(text + 4,
             static_cast<unsigned>((static_cast<int>(date.year()) % 10000 + 10000) % 10000), 4);
  put_digits(text + 7, static_cast<unsigned>(date.month()), 2);
  put_digits(text + 10, static_cast<unsigned>(date.day()), 2);
  put_digits(text + 13, second_of_day / 3600, 2);
  put_digits(text + 16, second_of_day / 60 % 60, 2);
  put_digits(text + 19, second_of_day % 60, 2);
  // sizeof counts the terminating NUL, so one is taken off to append exactly 20 characters.
  line.append(text, sizeof text - 1);
}

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool non_empty(std::optional<std::string_view> value) { return value && !value->empty(); }

}  // namespace

// A value that is not valid UTF-8 cannot equal any of the names, so it gives
// `automatic` without a check of its own.
LogStyle parse_log_style(std::optional<std::string_view> value) {
  // An optional compared with a literal is false when it is empty, so an unset variable gives
  // automatic.
  if (value == "always") return LogStyle::always;
  if (value == "never") return LogStyle::never;
  return LogStyle::automatic;
}

ColourEnvironment read_colour_environment() {
  return ColourEnvironment{
      .log_style = environment_value("KESTRUM_LOG_STYLE"),
      .no_color = environment_value("NO_COLOR"),
      .clicolor_force = environment_value("CLICOLOR_FORCE"),
      .clicolor = environment_value("CLICOLOR"),
      .term = environment_value("TERM"),
      .ci = environment_value("CI"),
      .stderr_is_terminal = ::isatty(2) == 1,
  };
}

bool decide_colour(const ColourEnvironment& env) {
  switch (parse_log_style(env.log_style)) {
    case LogStyle::always:
      return true;
    case LogStyle::never:
      return false;
    case LogStyle::automatic:
      break;
  }
  if (non_empty(env.no_color)) return false;
  if (non_empty(env.clicolor_force)) return true;
  // Only exactly "0" turns colour off here; any other CLICOLOR value goes on to the later checks.
  if (env.clicolor == "0") return false;
  if (!env.stderr_is_terminal) return false;
  // An unset TERM skips this step, leaving CLICOLOR and CI to decide on a terminal.
  if (env.term && *env.term != "dumb") return true;
  if (env.clicolor) return true;
  return env.ci.has_value();
}

void compose_line(std::string& line, std::time_t seconds, LogLevel level, std::string_view target,
                  std::string_view message, bool colour, bool journal) {
  // The level's number, 1 to 5, indexes the table; entry 0 belongs to OFF, which no LogLevel has.
  const LevelStyle& style = kLevelStyles[static_cast<std::size_t>(level)];
  // Without the journal the priority is empty, so the appends of it below add nothing.
  const std::string_view priority = journal ? style.priority : std::string_view();
  line += priority;
  append_painted(line, "[", kBracketSgr, colour);
  append_timestamp(line, seconds);
  line += ' ';
  append_painted(line, style.field, style.sgr, colour);
  if (!target.empty()) {
    line += ' ';
    line += target;
  }
  append_painted(line, "]", kBracketSgr, colour);
  line += ' ';
  // Each line feed stays, followed by the priority and the indent, so a message line cannot begin
  // a journal line with a priority of its own: "a\nb" at warn becomes "...] a\n<4>    b\n".
  for (std::size_t feed; (feed = message.find('\n')) != std::string_view::npos;) {
    line += message.substr(0, feed + 1);
    line += priority;
    line += kIndent;
    message.remove_prefix(feed + 1);
  }
  line += message;
  line += '\n';
}

LogOutput::LogOutput() : LogOutput(decide_colour(read_colour_environment()), stderr_is_journal()) {}

std::size_t write_lines(int fd, std::string_view bytes, const std::vector<std::size_t>& line_ends) {
  std::size_t done = 0;
  std::size_t failed = 0;
  while (done < bytes.size()) {
    // done moves on by the bytes that write_prefix reports written; stopping short of the end
    // means a write failed.
    done += write_prefix(fd, bytes.substr(done));
    if (done == bytes.size()) break;
    // Failed within the line that ends first after `done`: skip its rest.
    done = *std::upper_bound(line_ends.begin(), line_ends.end(), done);
    ++failed;
  }
  return failed;
}

LogOutput::LogOutput(bool colour, bool journal) : colour_(colour), journal_(journal) {
  // The reservations cover a typical line and a held batch plus one more line, so neither buffer
  // usually has to grow.
  line_.reserve(256);
  pending_.reserve(kHeldBytes + 1024);
}

void LogOutput::write(LogLevel level, std::string_view target, std::string_view message) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  compose_line(line_, now.tv_sec, level, target, message, colour_, journal_);
  // Writing the held lines before appending keeps a batch within kHeldBytes, unless a single line
  // is larger than that on its own.
  if (held_ && pending_.size() + line_.size() > kHeldBytes) write_held();
  if (colour_) {
    pending_ += line_;
  } else {
    // Without colour, pending_ keeps only the runs the escape filter yields, not the raw line.
    EscapeFilter filter(line_);
    for (std::string_view run = filter.next_run(); !run.empty(); run = filter.next_run()) {
      pending_ += run;
    }
  }
  // The end is taken after filtering, so it matches the bytes actually in pending_.
  line_ends_.push_back(pending_.size());
  line_.clear();
  // When nothing is held, the line goes out at once and alone.
  if (!held_) write_held();
}

void LogOutput::hold(bool on) {
  held_ = on;
  if (!on) write_held();
}

void LogOutput::write_held() {
  if (pending_.empty()) return;
  ::flockfile(stderr);
  const std::size_t failed = write_lines(2, pending_, line_ends_);
  counts_.failed.add(failed);
  // Each entry in line_ends_ is either written whole or counted as failed, so the rest count as
  // written.
  counts_.written.add(line_ends_.size() - failed);
  ::funlockfile(stderr);
  // The buffers are cleared even after a failure, so lost lines are not tried again.
  pending_.clear();
  line_ends_.clear();
}

}  // namespace kestrum
