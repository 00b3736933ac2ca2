// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/printable.h"

#include <gtest/gtest.h>

namespace kestrum::peer {
namespace {

using namespace std::string_view_literals;

TEST(Printable, EscapesEveryControlAndKeepsAllOtherText) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"plain text, 100% ok", "plain text, 100% ok"},
      {"", ""},
      {"tab\there", "tab\\x09here"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"bell\a nul\0 end"sv, "bell\\x07 nul\\x00 end"},
      {"del\x7f", "del\\x7f"},
      // C1 as raw bytes (invalid UTF-8 on their own) and as UTF-8.
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"\xc2\x9d"
       "0;title\xc2\x9c",
       "\\xc2\\x9d0;title\\xc2\\x9c"},
      {"next\xc2\x85line", "next\\xc2\\x85line"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // Bidirectional formatting characters.
      {"abc\xe2\x80\xae"
       "fed",
       "abc\\xe2\\x80\\xaefed"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f", "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},
      {"\xe2\x80\xaa\xe2\x80\xac", "\\xe2\\x80\\xaa\\xe2\\x80\\xac"},
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      // Their neighbours are printable.
      {"\xc2\xa0\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xc2\xa0\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      // Invalid UTF-8, byte by byte: a lone continuation, a truncated
      // sequence, an overlong form, a surrogate.
      {"a\x80z", "a\\x80z"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xff", "\\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << printable(c.text);
  }
}

}  // namespace
}  // namespace kestrum::peer
