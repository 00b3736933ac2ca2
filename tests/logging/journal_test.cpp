// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/journal.h"

#include <gtest/gtest.h>

#include "logging/output.h"

namespace kestrum {
namespace {

// A value names the file only when it is exactly "device:inode" in decimal, in that order, with no
// white space, sign, extra field or number too large for an inode.
TEST(Journal, NamesFileOnlyForItsOwnDeviceAndInode) {
  static const struct {
    std::string_view value;
    bool names;
  } cases[] = {
      {"64769:1234", true},
      {"64769:1235", false},
      {"64768:1234", false},
      {"1234:64769", false},
      {"", false},
      {":", false},
      {"64769", false},
      {"64769:", false},
      {":1234", false},
      {"64769:1234 ", false},
      {" 64769:1234", false},
      {"64769:1234:0", false},
      {"64769:+1234", false},
      {"64769:-1234", false},
      {"0x fd01:1234", false},
      {"64769:99999999999999999999999", false},  // does not fit an inode number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_file(c.value, 64769, 1234), c.names) << "'" << c.value << "'";
  }
}

// Lines are appended after the text already in the output. Each line, empty ones included, gets
// the prefix, but a final newline starts no extra line, and empty text adds nothing.
TEST(Journal, PrefixesEveryLine) {
  static const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"a", "<3>a"},
      {"a\n", "<3>a\n"},
      {"a\n\nb\n", "<3>a\n<3>\n<3>b\n"},
      {"a\nb", "<3>a\n<3>b"},
      {"\n", "<3>\n"},
  };
  for (const auto& [text, prefixed] : cases) {
    std::string out = "kept";
    append_prefixed_lines(out, text, kErrorPriority);
    EXPECT_EQ(out, "kept" + std::string(prefixed)) << text;
  }
}

// The priorities are the syslog levels, and debug and trace share 7. Time 0 prints as the epoch,
// level names are padded to five characters, and the continuation line is indented four spaces
// under its own prefix.
TEST(Journal, LogLinesBeginWithTheLevelsPriority) {
  static const std::pair<LogLevel, std::string_view> cases[] = {
      {LogLevel::error, "<3>[1970-01-01T00:00:00Z ERROR kestrum] a\n<3>    b\n"},
      {LogLevel::warn, "<4>[1970-01-01T00:00:00Z WARN  kestrum] a\n<4>    b\n"},
      {LogLevel::info, "<6>[1970-01-01T00:00:00Z INFO  kestrum] a\n<6>    b\n"},
      {LogLevel::debug, "<7>[1970-01-01T00:00:00Z DEBUG kestrum] a\n<7>    b\n"},
      {LogLevel::trace, "<7>[1970-01-01T00:00:00Z TRACE kestrum] a\n<7>    b\n"},
  };
  for (const auto& [level, line] : cases) {
    std::string composed;
    compose_line(composed, 0, level, "kestrum", "a\nb", false, true);
    EXPECT_EQ(composed, line);
  }
  // The priority comes before the colour sequences, where journald looks.
  std::string coloured;
  compose_line(coloured, 0, LogLevel::info, "kestrum", "a", true, true);
  // With colour on, the escape sequences follow the priority prefix instead of coming before it.
  EXPECT_TRUE(coloured.starts_with("<6>\x1b[90m[")) << coloured;
}

}  // namespace
}  // namespace kestrum
