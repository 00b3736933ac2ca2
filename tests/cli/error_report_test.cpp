// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "cli/error_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "base/os_error.h"

namespace kestrum {
namespace {

// Tests the command line's error reporting. render_trace turns a StackTrace into numbered entries:
// each entry shows its name, or <unknown> when the name is empty. It adds an indented "at" line
// only when the entry has both a file and a line, with the path shortened against a working
// directory. render_report puts the os error message first and adds a backtrace section only for a
// non-empty trace. trace_enabled reads the environment through an injected getenv-like callable,
// so the cases need no real environment.
constexpr std::string_view kCwd = "/home/ops/kestrum";

TEST(RenderTrace, LaysOutEveryKindOfEntry) {
  const StackTrace trace = {
      {.name = "kestrum::wrap_os_error(int)",
       .file = "/home/ops/kestrum/src/cli/error_report.cpp",
       .line = 131},
      {.name = "kestrum::main()",
       .file = "/home/ops/kestrum/src/main.cpp",
       .line = 30,
       .column = 7},
      {},  // no symbol information at all
      {.name = "__libc_start_main", .file = "../csu/libc-start.c", .line = 347},
      {.name = "fmt::v9::format", .file = "/usr/include/fmt/core.h", .line = 5},
      {.name = "sibling", .file = "/home/ops/kestrum-old/a.cpp", .line = 1},
      {.name = "file_without_line", .file = "/home/ops/kestrum/a.cpp"},
      {.name = "line_without_file", .line = 9},
      {.name = "", .file = "/home/ops/kestrum/b.cpp", .line = 2},
  };
  // Files under kCwd become ./-relative. Relative paths, other roots and the sibling kestrum-old
  // keep their text. A column is appended only when given, and the last entry has no trailing
  // newline.
  EXPECT_EQ(render_trace(trace, kCwd),
            "   0: kestrum::wrap_os_error(int)\n"
            "             at ./src/cli/error_report.cpp:131\n"
            "   1: kestrum::main()\n"
            "             at ./src/main.cpp:30:7\n"
            "   2: <unknown>\n"
            "   3: __libc_start_main\n"
            "             at ../csu/libc-start.c:347\n"
            "   4: fmt::v9::format\n"
            "             at /usr/include/fmt/core.h:5\n"
            "   5: sibling\n"
            "             at /home/ops/kestrum-old/a.cpp:1\n"
            "   6: file_without_line\n"
            "   7: line_without_file\n"
            "   8: <unknown>\n"
            "             at ./b.cpp:2");
}

TEST(RenderTrace, NumbersOutgrowTheirFieldPastFourDigits) {
  // 10'001 entries make the last index 10000, one digit wider than the four-character field that
  // right-aligns the smaller indices.
  const StackTrace trace(10'001, TraceEntry{.name = "f"});
  const std::string text = render_trace(trace, kCwd);
  EXPECT_TRUE(text.starts_with("   0: f\n   1: f\n")) << text.substr(0, 40);
  EXPECT_NE(text.find("\n  10: f\n"), std::string::npos);
  EXPECT_NE(text.find("\n 999: f\n1000: f\n"), std::string::npos);
  // The wider number pushes its colon one place right instead of being cut.
  EXPECT_TRUE(text.ends_with("\n9999: f\n10000: f")) << text.substr(text.size() - 40);
}

// The working directory counts only as whole path components, so /home/opsx is not under
// /home/ops. A trailing slash on the directory, or a directory of "/", still yields a ./ path.
TEST(RenderTrace, PathsDependOnTheWorkingDirectory) {
  const struct {
    std::string_view cwd;
    std::string file;
    std::string_view shown;
  } cases[] = {
      {"/", "/usr/include/x.h", "./usr/include/x.h"},
      {"/home/ops", "/home/ops/kestrum/src/main.cpp", "./kestrum/src/main.cpp"},
      {"/home/ops/", "/home/ops/a.cpp", "./a.cpp"},
      {"/home/ops", "/home/opsx/a.cpp", "/home/opsx/a.cpp"},
      {"", "/home/ops/a.cpp", "/home/ops/a.cpp"},  // the directory is unknown
      {"/home/ops", "home/ops/a.cpp", "home/ops/a.cpp"},
  };
  for (const auto& c : cases) {
    const StackTrace trace = {{.name = "f", .file = c.file, .line = 1}};
    EXPECT_EQ(render_trace(trace, c.cwd), fmt::format("   0: f\n             at {}:1", c.shown))
        << "cwd " << c.cwd << ", file " << c.file;
  }
}

TEST(RenderTrace, TrailingWhitespaceIsRemoved) {
  // Spaces and tabs at the end of a name are trimmed, so "operator() \t " prints as operator().
  const StackTrace trace = {{.name = "f"}, {.name = "operator() \t "}};
  EXPECT_EQ(render_trace(trace, kCwd), "   0: f\n   1: operator()");
}

TEST(RenderReport, IsOneLineWithoutTraceAndGainsASectionWithOne) {
  // With an empty trace the report is the message alone plus one newline.
  ErrorReport report{.error = 98, .trace = {}};
  EXPECT_EQ(render_report(report, kCwd), "Error: Address already in use (os error 98)\n");
  // Once a trace is set, a blank line and the heading follow the message, and this report does end
  // in a newline.
  report.trace = {{.name = "kestrum::wrap_os_error(int)", .file = "/elsewhere/e.cpp", .line = 4},
                  {.name = "main "}};
  EXPECT_EQ(render_report(report, kCwd),
            "Error: Address already in use (os error 98)\n"
            "\n"
            "Stack backtrace:\n"
            "   0: kestrum::wrap_os_error(int)\n"
            "             at /elsewhere/e.cpp:4\n"
            "   1: main\n");
}

// Numbers the C library has no text for, negative ones included, get "Unknown error N" before the
// number.
TEST(OsErrorMessage, UsesTheCLibraryTextsAndTheNumber) {
  EXPECT_EQ(os_error_message(4), "Interrupted system call (os error 4)");
  EXPECT_EQ(os_error_message(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_message(0), "Success (os error 0)");
  EXPECT_EQ(os_error_message(99999), "Unknown error 99999 (os error 99999)");
  EXPECT_EQ(os_error_message(-3), "Unknown error -3 (os error -3)");
}

// A usable KESTRUM_ERROR_BACKTRACE decides alone, otherwise KESTRUM_BACKTRACE does. Any value but
// "0" enables, even "" or "00". An unusable error setting defers to the general one, so with
// KESTRUM_BACKTRACE=1 it still gives true.
TEST(TraceEnabled, ErrorSettingDecidesAloneWhenUsable) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    bool enabled;
  } cases[] = {
      {{}, false},
      {{{"KESTRUM_BACKTRACE", "1"}}, true},
      {{{"KESTRUM_BACKTRACE", "0"}}, false},
      {{{"KESTRUM_BACKTRACE", ""}}, true},
      {{{"KESTRUM_BACKTRACE", "full"}}, true},
      {{{"KESTRUM_BACKTRACE", "00"}}, true},
      {{{"KESTRUM_BACKTRACE", "\xFF"}}, false},
      {{{"KESTRUM_ERROR_BACKTRACE", "1"}}, true},
      {{{"KESTRUM_ERROR_BACKTRACE", "0"}}, false},
      {{{"KESTRUM_ERROR_BACKTRACE", ""}}, true},
      {{{"KESTRUM_ERROR_BACKTRACE", "0"}, {"KESTRUM_BACKTRACE", "1"}}, false},
      {{{"KESTRUM_ERROR_BACKTRACE", "1"}, {"KESTRUM_BACKTRACE", "0"}}, true},
      {{{"KESTRUM_ERROR_BACKTRACE", ""}, {"KESTRUM_BACKTRACE", "0"}}, true},
      {{{"KESTRUM_ERROR_BACKTRACE", "\xFF"}, {"KESTRUM_BACKTRACE", "1"}}, true},
      {{{"KESTRUM_ERROR_BACKTRACE", "\xFF"}, {"KESTRUM_BACKTRACE", "0"}}, false},
      {{{"KESTRUM_ERROR_BACKTRACE", "\xC3"}}, false},
  };
  for (const auto& c : cases) {
    // Returns nullptr for names absent from the case's map. Otherwise it returns a pointer into
    // that map, which outlives the call to trace_enabled.
    const auto getenv = [&](const char* name) -> const char* {
      const auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(trace_enabled(getenv), c.enabled) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace kestrum
