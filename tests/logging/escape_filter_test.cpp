// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/escape_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrum {
namespace {

using namespace std::string_view_literals;

std::vector<std::string_view> runs(std::string_view line) {
  std::vector<std::string_view> result;
  EscapeFilter filter(line);
  for (std::string_view run = filter.next_run(); !run.empty(); run = filter.next_run()) {
    result.push_back(run);
  }
  return result;
}

std::string filtered(std::string_view line) {
  std::string text;
  for (const std::string_view run : runs(line)) text += run;
  return text;
}

// Shows control bytes as \xNN so that a failure can be read.
std::string visible(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      text += c;
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      text += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return text;
}

TEST(EscapeFilter, DropsSequencesAndControlsAndKeepsText) {
  static const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text, no change\n", "plain text, no change\n"},
      {"", ""},
      {"tab\tff\fcr\rlf\n", "tab\tff\fcr\rlf\n"},
      {"UTF-8: gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "UTF-8: gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone bytes \x80\x9b\xff", "lone bytes \x80\x9b\xff"},
      // CSI, with parameters, private markers and intermediates.
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b[1;38;5;196mb", "ab"},
      {"a\x1b[?25lb\x1b[2 qc", "abc"},
      {"a\x1b[38:2:1:2:3mb", "ab"},
      // Two-byte and intermediate ESC sequences.
      {"a\x1b"
       "7b\x1b"
       "cc",
       "abc"},
      {"a\x1b(Bb\x1b#8c", "abc"},
      // OSC ended by BEL and by ST; ST alone.
      {"a\x1b]0;title\x07z", "az"},
      {"a\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\z", "alinkz"},
      {"a\x1b\\z", "az"},
      // DCS, SOS, PM and APC strings, ended by ST only.
      {"a\x1bPq#0;2;0;0;0\x07still\x1b\\z", "az"},
      {"a\x1bXsos\x1b\\b\x1b^pm\x1b\\c\x1b_apc\x1b\\z", "abcz"},
      // C0 controls and DEL.
      {"a\x01\x02\x07\x08\x0b\x0e\x1f\x7f"
       "z",
       "az"},
      {std::string_view("a\0z", 3), "az"},
      // Controls inside a sequence: tab, FF and CR are acted on, others dropped.
      {"a\x1b[3\t1mb", "a\tb"},
      {"a\x1b[3\x01"
       "1mb",
       "ab"},
      // A byte of 0x80 or above ends an escape or CSI sequence and is kept.
      {"a\x1b[3\xc3\xa9", "a\xc3\xa9"},
      {"a\x1b\xc3\xa9", "a\xc3\xa9"},
      // ... but belongs to a string.
      {"a\x1b]0;t\xc3\xa9tle\x07z", "az"},
      // CAN and SUB cancel any sequence.
      {"a\x1b]0;title\x18z", "az"},
      {"a\x1bPdata\x1az", "az"},
      {"a\x1b[31\x18m", "am"},
      // ESC inside a sequence starts a new one.
      {"a\x1b[31\x1b[0mz", "az"},
      // Unterminated at the end of the line, and unterminated before a line feed.
      {"a\x1b", "a"},
      {"a\x1b[", "a"},
      {"a\x1b[1;3", "a"},
      {"a\x1b]0;title", "a"},
      {"a\x1bPdata", "a"},
      {"a\x1b]0;ti\n    tle\x07z\n", "a\n    tlez\n"},
      {"a\x1b[31\nm\n", "a\nm\n"},
  };
  for (const auto& [line, text] : cases) {
    EXPECT_EQ(visible(filtered(line)), visible(text)) << "line: " << visible(line);
  }
}

TEST(EscapeFilter, ReportsEachMaximalRunOnce) {
  EXPECT_EQ(runs("Listening on port 14763\n"),
            (std::vector<std::string_view>{"Listening on port 14763\n"}));
  EXPECT_EQ(runs("\x1b[90m[\x1b[0m2025 \x01x\x1b]0;t\x07\n"),
            (std::vector<std::string_view>{"[", "2025 ", "x", "\n"}));
  EXPECT_EQ(runs("\x1b[0m\x01\x7f"), std::vector<std::string_view>{});
}

TEST(EscapeFilter, StartsAfreshForEachLine) {
  (void)runs("a\x1b]0;never terminated");
  EXPECT_EQ(filtered("next line\n"), "next line\n");
}

// Arbitrary bytes: the filter ends, emits no ESC, no dropped control and no
// DEL, keeps its runs in order as pieces of the line, and loses no text that
// follows a line feed or CAN, whatever came before.
TEST(EscapeFilter, ArbitraryBytesNeverLeakControlsOrLoseLaterText) {
  std::mt19937 random(20250301);
  // Biased towards the bytes that drive the parser.
  constexpr std::string_view kInteresting = "\x1b[]PX^_\\;0?:\x07\x18\x1a\x7f\x80\xc3\x9b\t\r "sv;
  for (int round = 0; round < 3000; ++round) {
    std::string prefix(random() % 40, '\0');
    for (char& c : prefix) {
      c = random() % 2 ? kInteresting[random() % kInteresting.size()]
                       : static_cast<char>(random() % 256);
    }
    for (const char* reset : {"\n", "\x18"}) {
      const std::string line = prefix + reset + "text after";
      const std::vector<std::string_view> kept = runs(line);
      std::string text;
      const char* previous_end = line.data();
      for (const std::string_view run : kept) {
        ASSERT_FALSE(run.empty());
        ASSERT_GE(run.data(), previous_end) << visible(line);
        ASSERT_LE(run.data() + run.size(), line.data() + line.size());
        previous_end = run.data() + run.size();
        text += run;
      }
      for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        ASSERT_TRUE(b >= 0x20 ? b != 0x7F : (b == '\t' || b == '\n' || b == '\f' || b == '\r'))
            << visible(line);
      }
      ASSERT_TRUE(text.ends_with("text after")) << visible(line);
    }
  }
}

}  // namespace
}  // namespace kestrum
