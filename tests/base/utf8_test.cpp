// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrum {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSequenceWithOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"kestrum", "kestrum"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\x80", r + r},                  // stray continuation bytes
      {"\xC3", r},                          // cut off at the end
      {"\xE2\x82", r},                      // cut off, two bytes of three
      {"\xE2\x82z", r + "z"},               // cut off before an ASCII byte
      {"\xF0\x9F\x98", r},                  // cut off, three bytes of four
      {"\xC0\xAF", r + r},                  // overlong: C0 starts nothing
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5", r},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(to_valid_utf8(input), expected) << ::testing::PrintToString(input);
    EXPECT_EQ(is_valid_utf8(input), input == expected) << ::testing::PrintToString(input);
  }
}

TEST(Utf8, DecodesCharacters) {
  EXPECT_EQ(utf8_decode("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(utf8_length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace kestrum
