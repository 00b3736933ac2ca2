// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay with a faulty KESTRUM_LOG.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/process.h"

namespace kestrum::testing {
namespace {

TEST(LogFilterEndToEnd, WarningsComeFirstAndTheRelayStartsAnyway) {
  auto [relay, port] = start_relay({"KESTRUM_LOG=kestrum=loud,info/(", "KESTRUM_LOG_STYLE=always"});
  ASSERT_TRUE(relay.wait_for_stderr("Listening on port ")) << relay.err();
  const std::string err = relay.err();
  const std::string warnings =
      "warning: invalid logging spec 'loud', ignoring it\n"
      "warning: invalid regex filter - regex parse error:\n"
      "    (\n"
      "    ^\n"
      "error: unclosed group, ignoring it\n";
  // Plain text before the first log line, whatever the style asks for.
  EXPECT_EQ(err.substr(0, warnings.size()), warnings);
  const std::size_t first_line_end = err.find('\n', warnings.size()) + 1;
  const std::string first_line = err.substr(warnings.size(), first_line_end - warnings.size());
  EXPECT_TRUE(first_line.ends_with(fmt::format("Listening on port {}\n", port))) << err;
}

TEST(LogFilterEndToEnd, WarningsComeBeforeTheHelpScreen) {
  Child relay = Child::start(KESTRUM_BINARY, {"kestrum", "-h"}, {"KESTRUM_LOG=a=b=c"});
  const std::optional<int> status = relay.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(relay.err(), "warning: invalid logging spec 'a=b=c', ignoring it\n");
  EXPECT_TRUE(relay.out().starts_with("Usage: kestrum [-p=NUMBER]\n")) << relay.out();
}

}  // namespace
}  // namespace kestrum::testing
