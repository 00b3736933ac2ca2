// Runs the built relay with a faulty KESTRUM_LOG.
#include <gtest/gtest.h>

#include "support/process.h"

namespace kestrum::testing {
namespace {

TEST(LogFilterEndToEnd, WarningsComeFirstAndTheRelayStartsAnyway) {
  auto [relay, port] = start_relay({"KESTRUM_LOG=kestrum=loud,info/(", "KESTRUM_LOG_STYLE=always"});
  ASSERT_TRUE(relay.wait_for_stderr("Listening on port 14763\n")) << relay.err();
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
  EXPECT_TRUE(first_line.ends_with("Listening on port 14763\n")) << err;
}

}  // namespace
}  // namespace kestrum::testing
