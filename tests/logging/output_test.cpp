#include "logging/output.h"

#include <gtest/gtest.h>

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

TEST(ComposeLine, Layout) {
  static const LayoutCase cases[] = {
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
      {LogLevel::info, "kestrum", "a\nb", "[2025-03-01T12:00:00Z INFO  kestrum] a\n    b\n"},
      {LogLevel::info, "kestrum", "a\n", "[2025-03-01T12:00:00Z INFO  kestrum] a\n    \n"},
  };
  for (const LayoutCase& c : cases) {
    std::string line;
    compose_line(line, k20250301At120000, c.level, c.target, c.message);
    EXPECT_EQ(line, c.line) << "message: " << c.message;
  }
}

TEST(ComposeLine, TimestampIsUtcAndZeroPadded) {
  static const std::pair<std::time_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1740830400 + 43199, "2025-03-01T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, stamp] : cases) {
    std::string line;
    compose_line(line, seconds, LogLevel::info, "", "");
    EXPECT_EQ(line.substr(1, 20), stamp) << seconds;
  }
}

TEST(LogOutput, WritesOneLineToStandardErrorAndReusesItsBuffer) {
  LogOutput output;
  ::kestrum::testing::StderrCapture capture;
  output.write(LogLevel::info, "kestrum", "one");
  output.write(LogLevel::warn, "kestrum", "two");
  EXPECT_EQ(::kestrum::testing::log_lines(capture.take()),
            (std::vector<std::string>{"INFO  kestrum] one", "WARN  kestrum] two"}));
}

}  // namespace
}  // namespace kestrum
