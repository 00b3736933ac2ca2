// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/line_reader.h"

#include <gtest/gtest.h>

#include "peer/datagrams.h"

namespace kestrum::peer {
namespace {

using Lines = std::vector<InputLine>;

InputLine line(std::string_view text) { return {.size = text.size(), .text = std::string(text)}; }

TEST(LineReader, CutsLinesAcrossChunksAndDropsLineEndsAndEmptyLines) {
  LineReader reader;
  EXPECT_EQ(reader.feed("one\ntw"), Lines{line("one")});
  EXPECT_EQ(reader.feed("o\r\n\n\r\nthree\n"), (Lines{line("two"), line("three")}));
  EXPECT_EQ(reader.feed("a\rb\n"), Lines{line("a\rb")});
  EXPECT_EQ(reader.feed("last"), Lines{});
  EXPECT_EQ(reader.finish(), line("last"));
  EXPECT_EQ(reader.finish(), std::nullopt);
}

TEST(LineReader, KeepsLinesOfTheLongestMessageAndOnlyTheSizeOfLongerOnes) {
  const std::string longest(kMaxMessage, 'x');
  LineReader reader;
  EXPECT_EQ(reader.feed(longest + "\r\n"), Lines{line(longest)});
  EXPECT_EQ(reader.feed(longest + "\n"), Lines{line(longest)});
  EXPECT_EQ(reader.feed(longest + "y\n"), (Lines{{.size = kMaxMessage + 1, .text = ""}}));
  EXPECT_EQ(reader.feed(longest + "y\r\n"), (Lines{{.size = kMaxMessage + 1, .text = ""}}));

  // A line far longer than any message, fed in chunks: only its size is kept.
  const std::string chunk(4096, 'z');
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(reader.feed(chunk), Lines{});
  EXPECT_EQ(reader.feed("\nnext\n"), (Lines{{.size = 4096 * 1000, .text = ""}, line("next")}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.feed(chunk), Lines{});
  EXPECT_EQ(reader.finish(), (InputLine{.size = 4096 * 3, .text = ""}));
}

}  // namespace
}  // namespace kestrum::peer
