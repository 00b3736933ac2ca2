// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay with standard error on a pseudo-terminal or in a file
// and checks whether its log lines are coloured.
#include <gtest/gtest.h>

#include <regex>

#include "support/capture.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

struct StyleCase {
  const char* what;
  StderrTo stderr_to;
  std::string log_style;
  std::string no_color;
  std::string clicolor_force;
  bool colour;
};

// Sets every variable the colour decision reads, with TERM=xterm. Empty
// values count as unset for NO_COLOR and CLICOLOR_FORCE, and CLICOLOR and CI
// are not reached once TERM decides, so whatever the test runner's own
// environment holds does not matter.
std::vector<std::string> colour_environment(const StyleCase& c) {
  return relay_environment({"KESTRUM_LOG_STYLE=" + c.log_style, "NO_COLOR=" + c.no_color,
                            "CLICOLOR_FORCE=" + c.clicolor_force, "CLICOLOR=", "TERM=xterm"});
}

TEST(LogOutputEndToEnd, ColoursOnlyWhereTheEnvironmentAsks) {
  static const StyleCase cases[] = {
      {"terminal", StderrTo::terminal, "", "", "", true},
      {"terminal, NO_COLOR beats CLICOLOR_FORCE", StderrTo::terminal, "", "1", "1", false},
      {"terminal, never beats CLICOLOR_FORCE", StderrTo::terminal, "never", "", "1", false},
      {"file", StderrTo::file, "", "", "", false},
      {"file, always", StderrTo::file, "always", "", "", true},
  };
  static const std::regex coloured(
      "\x1b\\[90m\\[\x1b\\[0m\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ "
      "\x1b\\[32mINFO \x1b\\[0m kestrum\x1b\\[90m\\]\x1b\\[0m Listening on port 0\n");
  for (const StyleCase& c : cases) {
    Child relay =
        Child::start(KESTRUM_BINARY, {"kestrum", "-p", "0"}, colour_environment(c), c.stderr_to);
    ASSERT_TRUE(relay.wait_for_stderr("Listening on port 0\n")) << c.what << ": " << relay.err();
    const std::string err = relay.err();
    if (c.colour) {
      EXPECT_TRUE(std::regex_match(err, coloured)) << c.what << ": " << err;
    } else {
      EXPECT_EQ(err.find('\x1b'), std::string::npos) << c.what << ": " << err;
      EXPECT_EQ(log_lines(err), std::vector<std::string>{"INFO  kestrum] Listening on port 0"})
          << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrum::testing
