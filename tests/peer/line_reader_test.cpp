// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/line_reader.h"

#include <gtest/gtest.h>

#include <random>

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

// The reader that kept whole lines, however long: the lines it gave, with
// the size alone for those above kMaxMessage.
Lines unbounded_model(std::string_view input) {
  Lines lines;
  std::string text = std::string(input) + '\n';  // the end of input ends the last line
  for (std::size_t end; (end = text.find('\n')) != std::string::npos;) {
    std::string line = text.substr(0, end);
    text.erase(0, end + 1);
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty()) continue;
    lines.push_back({.size = line.size(), .text = line.size() <= kMaxMessage ? line : ""});
  }
  return lines;
}

TEST(LineReader, GivesWhatAReaderOfWholeLinesGaveOnRandomInput) {
  std::mt19937 random(21);
  // Mostly line ends and '\r' among a few letters, in lines around kMaxMessage long.
  std::uniform_int_distribution<int> byte(0, 2 * kMaxMessage);
  std::uniform_int_distribution<std::size_t> chunk_size(1, 3 * kMaxMessage);
  for (int round = 0; round < 200; ++round) {
    std::string input;
    const std::size_t size = chunk_size(random) * 4;
    while (input.size() < size) {
      const int b = byte(random);
      input += b == 0 ? '\n' : b == 1 ? '\r' : static_cast<char>('a' + b % 3);
    }
    LineReader reader;
    Lines lines;
    for (std::string_view rest = input; !rest.empty();) {
      const std::string_view chunk = rest.substr(0, chunk_size(random));
      rest.remove_prefix(chunk.size());
      for (InputLine& line : reader.feed(chunk)) lines.push_back(std::move(line));
    }
    if (auto last = reader.finish()) lines.push_back(*std::move(last));
    ASSERT_EQ(lines, unbounded_model(input)) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrum::peer
