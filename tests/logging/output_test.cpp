// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/write_all.h"
#include "support/capture.h"

namespace kestrum {
namespace {

constexpr std::time_t k20250301At120000 = 1740830400;

struct LayoutCase {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::string_view line;
};

const LayoutCase kLayoutCases[] = {
    {LogLevel::info, "kestrum", "Listening on port 14763",
     "[2025-03-01T12:00:00Z INFO  kestrum] Listening on port 14763\n"},
    {LogLevel::warn, "kestrum", "ignored packet of invalid length 3 from 198.51.100.20:399",
     "[2025-03-01T12:00:00Z WARN  kestrum] ignored packet of invalid length 3 from "
     "198.51.100.20:399\n"},
    {LogLevel::error, "kestrum", "x", "[2025-03-01T12:00:00Z ERROR kestrum] x\n"},
    {LogLevel::debug, "kestrum", "x", "[2025-03-01T12:00:00Z DEBUG kestrum] x\n"},
    {LogLevel::trace, "kestrum", "x", "[2025-03-01T12:00:00Z TRACE kestrum] x\n"},
    {LogLevel::info, "kestrum", "", "[2025-03-01T12:00:00Z INFO  kestrum] \n"},
    {LogLevel::info, "", "x", "[2025-03-01T12:00:00Z INFO ] x\n"},
    {LogLevel::error, "", "x", "[2025-03-01T12:00:00Z ERROR] x\n"},
    {LogLevel::info, "kestrum", "a\nb", "[2025-03-01T12:00:00Z INFO  kestrum] a\n    b\n"},
    {LogLevel::info, "kestrum", "a\n", "[2025-03-01T12:00:00Z INFO  kestrum] a\n    \n"},
    {LogLevel::info, "kestrum", "\n\nc", "[2025-03-01T12:00:00Z INFO  kestrum] \n    \n    c\n"},
};

std::string composed(const LayoutCase& c, bool colour) {
  std::string line;
  compose_line(line, k20250301At120000, c.level, c.target, c.message, colour);
  return line;
}

TEST(ComposeLine, Layout) {
  for (const LayoutCase& c : kLayoutCases) {
    EXPECT_EQ(composed(c, false), c.line) << "message: " << c.message;
  }
}

TEST(ComposeLine, TimestampIsUtcAndZeroPadded) {
  static const std::pair<std::time_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1740830400 + 43199, "2025-03-01T23:59:59Z"},
      // Every field different, so no two can be swapped unseen.
      {1740832496, "2025-03-01T12:34:56Z"},
      {1797469323, "2026-12-17T01:02:03Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "0000-01-01T00:00:00Z"},  // year 10000 does not fit
  };
  for (const auto& [seconds, stamp] : cases) {
    std::string line;
    compose_line(line, seconds, LogLevel::info, "", "", false);
    EXPECT_EQ(line.substr(1, 20), stamp) << seconds;
  }
}

TEST(ComposeLine, ColourWrapsBracketsAndLevelField) {
  static const std::pair<LogLevel, std::string_view> cases[] = {
      {LogLevel::error, "\x1b[1m\x1b[31mERROR\x1b[0m"}, {LogLevel::warn, "\x1b[33mWARN \x1b[0m"},
      {LogLevel::info, "\x1b[32mINFO \x1b[0m"},         {LogLevel::debug, "\x1b[34mDEBUG\x1b[0m"},
      {LogLevel::trace, "\x1b[36mTRACE\x1b[0m"},
  };
  for (const auto& [level, field] : cases) {
    std::string line;
    compose_line(line, k20250301At120000, level, "kestrum", "Listening on port 14763", true);
    EXPECT_EQ(line, "\x1b[90m[\x1b[0m2025-03-01T12:00:00Z " + std::string(field) +
                        " kestrum\x1b[90m]\x1b[0m Listening on port 14763\n")
        << static_cast<int>(level);
  }
}

TEST(ComposeLine, ColouredLineWithoutItsSequencesIsThePlainLine) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  for (const LayoutCase& c : kLayoutCases) {
    EXPECT_EQ(std::regex_replace(composed(c, true), sgr, ""), c.line) << "message: " << c.message;
  }
}

TEST(ComposeLine, AppendsToWhatTheBufferHolds) {
  std::string line = "kept";
  compose_line(line, 0, LogLevel::info, "", "", false);
  EXPECT_EQ(line, "kept[1970-01-01T00:00:00Z INFO ] \n");
}

TEST(ParseLogStyle, OnlyTheExactNamesCount) {
  static const std::pair<std::optional<std::string_view>, LogStyle> cases[] = {
      {std::nullopt, LogStyle::automatic}, {"", LogStyle::automatic},
      {"auto", LogStyle::automatic},       {"always", LogStyle::always},
      {"never", LogStyle::never},          {"ALWAYS", LogStyle::automatic},
      {" always", LogStyle::automatic},    {"always ", LogStyle::automatic},
      {"yes", LogStyle::automatic},        {"\xff\xfe", LogStyle::automatic},
      {"never\xff", LogStyle::automatic},  {std::string_view("never\0", 6), LogStyle::automatic},
  };
  for (const auto& [value, style] : cases) {
    EXPECT_EQ(parse_log_style(value), style) << value.value_or("(unset)");
  }
}

struct DecisionCase {
  const char* what;
  ColourEnvironment env;
  bool colour;
};

TEST(DecideColour, RulesInOrder) {
  static const DecisionCase cases[] = {
      {"style unset, pipe", {}, false},
      {"style unset, terminal, TERM=xterm", {.term = "xterm", .stderr_is_terminal = true}, true},
      {"empty style is auto", {.log_style = "", .term = "xterm", .stderr_is_terminal = true}, true},
      {"ALWAYS is auto", {.log_style = "ALWAYS"}, false},
      {"leading blank is auto", {.log_style = " always"}, false},
      {"yes is auto", {.log_style = "yes"}, false},
      {"always on a pipe", {.log_style = "always"}, true},
      {"always beats NO_COLOR", {.log_style = "always", .no_color = "1"}, true},
      {"never on a terminal with CLICOLOR_FORCE",
       {.log_style = "never", .clicolor_force = "1", .term = "xterm", .stderr_is_terminal = true},
       false},
      {"NO_COLOR on a terminal",
       {.no_color = "1", .term = "xterm", .stderr_is_terminal = true},
       false},
      {"NO_COLOR beats CLICOLOR_FORCE",
       {.no_color = "1", .clicolor_force = "1", .term = "xterm", .stderr_is_terminal = true},
       false},
      {"empty NO_COLOR is unset",
       {.no_color = "", .term = "xterm", .stderr_is_terminal = true},
       true},
      {"CLICOLOR_FORCE on a pipe", {.clicolor_force = "1"}, true},
      {"empty CLICOLOR_FORCE is unset", {.clicolor_force = ""}, false},
      {"CLICOLOR_FORCE beats CLICOLOR=0", {.clicolor_force = "1", .clicolor = "0"}, true},
      {"CLICOLOR=1 on a pipe", {.clicolor = "1"}, false},
      {"CLICOLOR=0 on a terminal with TERM=xterm",
       {.clicolor = "0", .term = "xterm", .stderr_is_terminal = true},
       false},
      {"CLICOLOR=00 is not 0", {.clicolor = "00", .stderr_is_terminal = true}, true},
      {"TERM=xterm on a pipe", {.term = "xterm"}, false},
      {"TERM=dumb", {.term = "dumb", .stderr_is_terminal = true}, false},
      {"TERM=dumb with CLICOLOR=1",
       {.clicolor = "1", .term = "dumb", .stderr_is_terminal = true},
       true},
      {"TERM=dumb with empty CLICOLOR",
       {.clicolor = "", .term = "dumb", .stderr_is_terminal = true},
       true},
      {"TERM=dumb with empty CI", {.term = "dumb", .ci = "", .stderr_is_terminal = true}, true},
      {"TERM=Dumb is not dumb", {.term = "Dumb", .stderr_is_terminal = true}, true},
      {"TERM unset", {.stderr_is_terminal = true}, false},
      {"empty TERM", {.term = "", .stderr_is_terminal = true}, true},
      {"TERM unset with CI", {.ci = "true", .stderr_is_terminal = true}, true},
      {"CI on a pipe", {.ci = "true"}, false},
  };
  for (const DecisionCase& c : cases) {
    EXPECT_EQ(decide_colour(c.env), c.colour) << c.what;
  }
}

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;

TEST(LogOutput, WritesOneLineToStandardErrorAndReusesItsBuffer) {
  LogOutput output(false);
  StderrCapture capture;
  output.write(LogLevel::info, "kestrum", "one");
  output.write(LogLevel::warn, "kestrum", "two");
  EXPECT_EQ(::kestrum::testing::log_lines(capture.take()),
            (std::vector<std::string>{"INFO  kestrum] one", "WARN  kestrum] two"}));
}

TEST(LogOutput, WithoutColourFiltersEachLineAfresh) {
  LogOutput output(false);
  StderrCapture capture;
  output.write(LogLevel::info, "kestrum", "a\x1b[31mb\x1b]0;title");
  output.write(LogLevel::info, "kestrum", "c\x7f\x01");
  EXPECT_EQ(::kestrum::testing::log_lines(capture.take()),
            (std::vector<std::string>{"INFO  kestrum] ab", "INFO  kestrum] c"}));
}

TEST(LogOutput, WithColourWritesTheLineUnchanged) {
  LogOutput output(true);
  StderrCapture capture;
  output.write(LogLevel::warn, "kestrum", "a\x1b[31mb");
  const std::string text = capture.take();
  ASSERT_GT(text.size(), 30u);
  EXPECT_EQ(text.substr(0, 6), "\x1b[90m[");
  EXPECT_EQ(text.substr(30), " \x1b[33mWARN \x1b[0m kestrum\x1b[90m]\x1b[0m a\x1b[31mb\n");
}

// The counts are what the metrics report as written and failed lines.
TEST(LogOutput, CountsLinesWrittenAndLost) {
  for (const bool colour : {false, true}) {
    LogOutput output(colour);
    StderrCapture capture;
    output.write(LogLevel::info, "kestrum", "kept");
    const int saved = ::dup(2);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ::dup2(full, 2);
    output.write(LogLevel::info, "kestrum", "lost");
    output.hold(true);
    output.write(LogLevel::info, "kestrum", "lost too");
    output.write(LogLevel::info, "kestrum", "and this");
    output.hold(false);
    EXPECT_EQ(output.counts().written.get(), 1u) << "colour " << colour;
    EXPECT_EQ(output.counts().failed.get(), 3u) << "colour " << colour;
    ::dup2(saved, 2);
    ::close(full);
    ::close(saved);
    const std::string written = capture.take();
    EXPECT_NE(written.find("kept"), std::string::npos);
    EXPECT_EQ(written.find("lost"), std::string::npos);
  }
}

// How many bytes descriptor 2 (a capture file) has taken so far.
off_t stderr_size() {
  struct stat st {};
  ::fstat(2, &st);
  return st.st_size;
}

// Timestamps replaced, so that runs a second apart compare equal.
std::string without_timestamps(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return std::regex_replace(text, stamp, "T");
}

TEST(LogOutput, HeldLinesAreTheBytesOfLinesWrittenOneByOne) {
  static const std::pair<LogLevel, std::string_view> records[] = {
      {LogLevel::info, "plain"},
      {LogLevel::warn, "a\x1b[31mb\x1b]0;title"},  // an OSC string left open
      {LogLevel::info, "two\nlines\x1b[1"},        // a CSI sequence left open
      {LogLevel::error, "c\x7f\x01"},
      {LogLevel::info, "after"},
  };
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour);
    LogOutput one_by_one(colour);
    StderrCapture direct;
    for (const auto& [level, message] : records) one_by_one.write(level, "kestrum", message);
    const std::string expected = direct.take();

    LogOutput output(colour);
    StderrCapture capture;
    output.hold(true);
    for (const auto& [level, message] : records) output.write(level, "kestrum", message);
    EXPECT_EQ(stderr_size(), 0);
    output.write_held();
    output.write(LogLevel::info, "kestrum", "while held");
    output.hold(false);
    output.write(LogLevel::info, "kestrum", "no longer held");
    EXPECT_GT(stderr_size(), 0);
    const std::string text = capture.take();
    ASSERT_GT(text.size(), expected.size());
    EXPECT_EQ(without_timestamps(text.substr(0, expected.size())), without_timestamps(expected));
    EXPECT_EQ(log_lines(text.substr(expected.size())).size(), 2u);
  }
}

TEST(LogOutput, HeldLinesBeyondTheBufferAreWrittenBeforeMoreAreHeld) {
  LogOutput output(false);
  StderrCapture capture;
  output.hold(true);
  const std::string message(200, 'm');
  std::size_t lines = 0;
  while (stderr_size() == 0) {
    output.write(LogLevel::info, "kestrum", message);
    ++lines;
  }
  EXPECT_LE(stderr_size(), static_cast<off_t>(LogOutput::kHeldBytes));
  EXPECT_GT(stderr_size(), static_cast<off_t>(LogOutput::kHeldBytes - 1000));
  output.hold(false);
  const std::vector<std::string> written = log_lines(capture.take());
  EXPECT_EQ(written.size(), lines);
  EXPECT_EQ(written.back(), "INFO  kestrum] " + message);
}

// Lines larger than a pipe holds reach its reader whole and in order: a
// partial write is continued.
TEST(WriteLines, PartialWritesAreContinued) {
  std::string bytes;
  std::vector<std::size_t> ends;
  for (const char c : {'a', 'b', 'c'}) {
    bytes += std::string(99'999, c) + "\n";
    ends.push_back(bytes.size());
  }
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  std::string got;
  std::thread reader([&] {
    char chunk[8192];
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  });
  write_lines(pipe_ends[1], bytes, ends);
  ::close(pipe_ends[1]);
  reader.join();
  ::close(pipe_ends[0]);
  EXPECT_EQ(got, bytes);
}

}  // namespace
}  // namespace kestrum
