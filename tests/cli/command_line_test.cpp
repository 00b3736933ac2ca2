// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "cli/command_line.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace kestrum {
namespace {

using Args = std::vector<std::string>;

// One outcome as text: "port N", or the stream and the exact bytes for it.
std::string outcome_of(const Args& args, const CommandLine& command_line = options()) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  const ParseOutcome outcome = parse_command_line(command_line, views);
  if (const auto* opts = std::get_if<Options>(&outcome)) return fmt::format("port {}", opts->port);
  if (const auto* help = std::get_if<HelpScreen>(&outcome)) return "stdout " + help->text;
  return "stderr " + std::get<ArgumentError>(outcome).text;
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string port(int number) { return fmt::format("port {}", number); }

std::string help_for(std::string_view usage) {
  return fmt::format(
      "stdout {}\n"
      "\n"
      "Available options:\n"
      "    -p, --port=NUMBER  Relay listen port (default 14763)\n"
      "    -h, --help         Prints help information\n"
      "\n",
      usage);
}

const std::string kHelp = help_for("Usage: kestrum [-p=NUMBER]");

std::string error(std::string_view message) { return fmt::format("stderr Error: {}\n", message); }

std::string bad_value(std::string_view value, std::string_view reason) {
  return error(fmt::format("couldn't parse `{}`: {}", value, reason));
}

constexpr std::string_view kInvalid = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kRequires = "`-p` requires an argument `NUMBER`";

std::string not_expected(std::string_view item) {
  return error(fmt::format("`{}` is not expected in this context", item));
}

std::string suggested(std::string_view kind, std::string_view item) {
  return error(fmt::format("no such {}: `{}`, did you mean `--port`?", kind, item));
}

struct Case {
  Args args;  // after the program name
  std::string expected;
};

void expect_outcomes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Args args{"kestrum"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(outcome_of(args), c.expected)
        << "arguments: " << fmt::format("{}", fmt::join(c.args, " | "));
  }
}

TEST(CommandLine, TakesThePortInEveryForm) {
  expect_outcomes({
      {{}, port(14763)},
      {{"--"}, port(14763)},
      {{"-p", "5"}, port(5)},
      {{"-p=5"}, port(5)},
      {{"-p5"}, port(5)},
      {{"--port", "5"}, port(5)},
      {{"--port=5"}, port(5)},
      {{"-p", "0"}, port(0)},
      {{"-p", "65535"}, port(65535)},
      {{"-p", "+80"}, port(80)},
      {{"-p", "0014763"}, port(14763)},
      {{"-p", "000000000000000065535"}, port(65535)},
      {{"-Vp", "5", "--"}, not_expected("-V")},
      {{"-p", "5", "--"}, port(5)},
      {{"-hp5"}, kHelp},
  });
}

TEST(CommandLine, NumberRuleReportsTheFirstProblemFromTheLeft) {
  expect_outcomes({
      {{"-p", "80x"}, bad_value("80x", kInvalid)},
      {{"--port=70000"}, bad_value("70000", kTooLarge)},
      {{"-p", ""}, bad_value("", "cannot parse integer from empty string")},
      {{"-p="}, bad_value("", "cannot parse integer from empty string")},
      {{"--port="}, bad_value("", "cannot parse integer from empty string")},
      {{"-p", "65536"}, bad_value("65536", kTooLarge)},
      {{"-p", "065536"}, bad_value("065536", kTooLarge)},
      {{"-p", "99999x"}, bad_value("99999x", kTooLarge)},
      {{"-p", "6553x"}, bad_value("6553x", kInvalid)},
      {{"-p", "+"}, bad_value("+", kInvalid)},
      {{"-p=-"}, bad_value("-", kInvalid)},
      {{"-p", "-"}, bad_value("-", kInvalid)},
      {{"-p", "++5"}, bad_value("++5", kInvalid)},
      {{"-p=-1"}, bad_value("-1", kInvalid)},
      {{"-p", "-12"}, bad_value("-12", kInvalid)},
      {{"-p", " 80"}, bad_value(" 80", kInvalid)},
      {{"-p", "80 "}, bad_value("80 ", kInvalid)},
      {{"-p", "\xD9\xA3"}, bad_value("\xD9\xA3", kInvalid)},  // ARABIC-INDIC DIGIT THREE
      {{"-port"}, bad_value("ort", kInvalid)},
      {{"-pp"}, bad_value("p", kInvalid)},
      {{"-p5=6"}, bad_value("5=6", kInvalid)},
      {{"-p=-h"}, bad_value("-h", kInvalid)},
      {{"-p", "-hx"}, bad_value("-hx", kInvalid)},
      {{"-p", "abc", "-p", "5"}, bad_value("abc", kInvalid)},
      {{"-p", "abc", "extra"}, bad_value("abc", kInvalid)},
  });
}

TEST(CommandLine, InvalidUtf8IsShownWithReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  expect_outcomes({
      {{"-p", "\xFF"}, bad_value(r, r + " is not a valid utf8")},
      {{"-p",
        "8\xFF"
        "0"},
       bad_value("8" + r + "0", "8" + r + "0 is not a valid utf8")},
      // A cut-off sequence is one replacement; bytes that can start none are one each.
      {{"--port=\xF0\x9F\x98"}, bad_value(r, r + " is not a valid utf8")},
      {{"-p\xC0\x80"}, bad_value(r + r, r + r + " is not a valid utf8")},
      {{"-p", "\xED\xA0\x80"}, bad_value(r + r + r, r + r + r + " is not a valid utf8")},
      // An option name that is not valid UTF-8 makes the word a plain word.
      {{"--\xFF"}, not_expected("--" + r)},
      {{"-\xFF"}, not_expected("-" + r)},
      {{"-\xFF=5"}, not_expected("-" + r + "=5")},
      {{"-p", "5", "\xFF"}, not_expected(r)},
      {{"-p", "--x=\xFF"},
       error("`-p` requires an argument `NUMBER`, got a flag `--x=" + r + "`, try `-p=--x=" + r +
             "` to use it as an argument")},
  });
}

TEST(CommandLine, MissingValues) {
  expect_outcomes({
      {{"-p"}, error(kRequires)},
      {{"-p", "--"}, error(kRequires)},
      {{"-p", "--", "5"}, error(kRequires)},
      {{"-Vp"}, error(kRequires)},
      {{"--port"}, error("`--port` requires an argument `NUMBER`")},
      {{"-p", "-1"},
       error("`-p` requires an argument `NUMBER`, got a flag `-1`, try `-p=-1` to use it as an "
             "argument")},
      {{"--port", "-5"},
       error("`--port` requires an argument `NUMBER`, got a flag `-5`, try `--port=-5` to use it "
             "as an argument")},
      {{"-p", "-Vp5"},
       error("`-p` requires an argument `NUMBER`, got a flag `-Vp5`, try `-p=-Vp5` to use it as "
             "an argument")},
      {{"-p", "--port=6"},
       error("`-p` requires an argument `NUMBER`, got a flag `--port=6`, try `-p=--port=6` to use "
             "it as an\nargument")},
  });
}

TEST(CommandLine, HelpComesBeforeEveryError) {
  expect_outcomes({
      {{"-h"}, kHelp},
      {{"--help"}, kHelp},
      {{"--help=x"}, kHelp},
      {{"-h="}, kHelp},
      {{"-hV"}, kHelp},
      {{"-Vh"}, kHelp},
      {{"-p", "-h"}, kHelp},
      {{"-p", "abc", "--help"}, kHelp},
      {{"-h", "-h"}, kHelp},
      {{"-p", "5", "-h"}, kHelp},
      {{"extra", "-h"}, kHelp},
      {{"--port", "--verbose", "-h"}, kHelp},
      {{"-h", "--", "-h"}, kHelp},
      // Not help requests: after the marker, inside a plain word, or as the value.
      {{"--", "-h"}, not_expected("-h")},
      {{"-hx"}, not_expected("-hx")},
      {{"-p=-h"}, bad_value("-h", kInvalid)},
      {{"--HELP"}, not_expected("--HELP")},
  });
}

TEST(CommandLine, LeftOverItems) {
  expect_outcomes({
      {{"-p", "5", "-p", "6"},
       error("argument `-p` cannot be used multiple times in this context")},
      {{"-p5", "-p6"}, error("argument `-p` cannot be used multiple times in this context")},
      {{"--port=5", "--port=6"},
       error("argument `--port` cannot be used multiple times in this context")},
      {{"-p", "5", "--port", "6"}, not_expected("--port")},
      {{"--port", "5", "-p", "6"}, not_expected("-p")},
      {{"-x", "-x"}, not_expected("-x")},
      {{"-p", "5", "-x", "-x"}, not_expected("-x")},
      {{"-p", "5", "extra"}, not_expected("extra")},
      {{"-p", "5", "-Vp6"}, not_expected("-V")},
      {{"-x=5"}, not_expected("-x")},
      {{"--x=5"}, not_expected("--x")},
      {{"--=5"}, not_expected("--")},
      {{"-V"}, not_expected("-V")},
      {{"--version"}, not_expected("--version")},
      {{"-Vp5"}, not_expected("-V")},
      {{"-xp5"}, not_expected("-xp5")},
      {{"-12"}, not_expected("-12")},
      {{"-"}, not_expected("-")},
      {{"-\xC3\xA9"}, not_expected("-\xC3\xA9")},
      {{""}, not_expected("")},
      {{"--", ""}, not_expected("")},
      {{"--", "-p", "5"}, not_expected("-p")},
      {{"--", "port"}, not_expected("port")},
      {{"--", "--"}, not_expected("--")},
  });
}

TEST(CommandLine, Suggestions) {
  expect_outcomes({
      {{"--p", "5"}, error("no such flag: `--p` (with two dashes), did you mean `-p`?")},
      {{"--p=5"}, error("no such flag: `--p` (with two dashes), did you mean `-p`?")},
      {{"-p", "5", "--p"}, error("no such flag: `--p` (with two dashes), did you mean `-p`?")},
      {{"--prot", "5"}, suggested("flag", "--prot")},
      {{"--portt"}, suggested("flag", "--portt")},
      {{"--Port"}, suggested("flag", "--Port")},
      {{"--po"}, suggested("flag", "--po")},
      {{"--pp"}, suggested("flag", "--pp")},
      {{"-ort"}, suggested("flag", "-ort")},
      {{"--prot=5"}, suggested("flag", "--prot")},
      {{"port", "5"}, suggested("command or positional", "port")},
      {{"ports"}, suggested("command or positional", "ports")},
      {{"-p", "5", "prot"}, suggested("command or positional", "prot")},
      // Distance counts characters, not bytes.
      {{"--p\xC3\xB6\xC3\xB6\xC3\xB6t"}, suggested("flag", "--p\xC3\xB6\xC3\xB6\xC3\xB6t")},
      {{"--PORT", "5"}, not_expected("--PORT")},
      {{"pot"}, not_expected("pot")},  // distance 3, not smaller than its length
      {{"prt"}, not_expected("prt")},
      {{"--verbose"}, not_expected("--verbose")},
      {{"--port", "5", "--port"},
       error("argument `--port` cannot be used multiple times in this context")},
  });
}

TEST(CommandLine, MessagesWrapAtOneHundredColumns) {
  const std::string x(150, 'x');
  const std::string spaced = std::string(60, 'a') + " " + std::string(60, 'b');
  expect_outcomes({
      {{"--port", "--verbose"},
       "stderr Error: `--port` requires an argument `NUMBER`, got a flag `--verbose`, try "
       "`--port=--verbose` to use it as\nan argument\n"},
      // A grave accent may end a line; the word it opens starts the next.
      {{"-p", x}, "stderr Error: couldn't parse `\n" + x + "`\n: " + std::string(kInvalid) + "\n"},
      // Spaces in user text break lines like any other; the breaking space is dropped.
      {{"-p", spaced},
       "stderr Error: couldn't parse `" + std::string(60, 'a') + "\n" + std::string(60, 'b') +
           "`: " + std::string(kInvalid) + "\n"},
      // The value's word ends exactly at column 100 and stays; one column more breaks before it.
      {{"-p", std::string(84, 'x')},
       "stderr Error: couldn't parse `" + std::string(84, 'x') + "`\n: " + std::string(kInvalid) +
           "\n"},
      {{"-p", std::string(85, 'x')},
       "stderr Error: couldn't parse `\n" + std::string(85, 'x') +
           "`: invalid\ndigit found in string\n"},
      {{"-p", "a\nb"}, bad_value("a b", kInvalid)},
      {{"-p", "a\n\nb"}, bad_value("a\nb", kInvalid)},
  });
}

TEST(CommandLine, HelpShowsTheProgramNameFromTheFirstArgument) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"/usr/local/bin/kestrum", "-h"}, kHelp},
      {{"./kestrum", "-h"}, kHelp},
      {{"bin/kestrum/", "-h"}, kHelp},
      {{"bin/kestrum/.", "-h"}, kHelp},
      {{"bin//kestrum", "-h"}, kHelp},
      {{"a/\xFF/kestrum", "-h"}, kHelp},
      {{"relay x", "-h"}, help_for("Usage: relay x [-p=NUMBER]")},
      {{"", "-h"}, help_for("Usage: [-p=NUMBER]")},
      {{"/", "-h"}, help_for("Usage: [-p=NUMBER]")},
      {{".", "-h"}, help_for("Usage: [-p=NUMBER]")},
      {{"bin/..", "-h"}, help_for("Usage: [-p=NUMBER]")},
      {{"bin/../", "-h"}, help_for("Usage: [-p=NUMBER]")},
      {{"bin/\xFFkestrum", "-h"}, help_for("Usage: [-p=NUMBER]")},
      {{std::string(90, 'k'), "-h"}, help_for("Usage: " + std::string(90, 'k') + "\n[-p=NUMBER]")},
      // A name ending exactly at column 100 stays on the first line; one more moves it.
      {{std::string(93, 'k'), "-h"}, help_for("Usage: " + std::string(93, 'k') + "\n[-p=NUMBER]")},
      {{std::string(94, 'k'), "-h"}, help_for("Usage:\n" + std::string(94, 'k') + "\n[-p=NUMBER]")},
      // The column counts characters, the test before a word its bytes.
      {{repeat("\xC3\xA9", 46), "-h"},
       help_for("Usage: " + repeat("\xC3\xA9", 46) + " [-p=NUMBER]")},
      {{repeat("\xC3\xA9", 47), "-h"},
       help_for("Usage:\n" + repeat("\xC3\xA9", 47) + " [-p=NUMBER]")},
      {{std::string(120, 'k'), "-h"},
       help_for("Usage:\n" + std::string(120, 'k') + "\n[-p=NUMBER]")},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(outcome_of(args), expected) << args[0];
  EXPECT_EQ(outcome_of({}), port(14763));
}

// Descriptions line up 2 columns after the widest entry of at most 24
// columns; a wider entry is written whole and does not move them.
TEST(CommandLine, HelpAlignsDescriptionsPastEntriesOfAtMost24Columns) {
  const struct {
    std::string_view port_name;
    std::string expected;
  } cases[] = {
      {"listen-port",  // "-p, --listen-port=NUMBER" is 24 columns
       "    -p, --listen-port=NUMBER  Relay listen port (default 14763)\n"
       "    -h, --help                Prints help information\n"},
      {"listen-ports",  // 25 columns
       "    -p, --listen-ports=NUMBER  Relay listen port (default 14763)\n"
       "    -h, --help  Prints help information\n"},
  };
  for (const auto& c : cases) {
    CommandLine command_line = options();
    command_line.port.name = c.port_name;
    EXPECT_EQ(outcome_of({"kestrum", "-h"}, command_line),
              "stdout Usage: kestrum [-p=NUMBER]\n\nAvailable options:\n" + c.expected + "\n")
        << c.port_name;
  }
}

// Any bytes give one outcome; what is shown is valid UTF-8 and starts and ends
// as its stream needs.
TEST(CommandLine, ArbitraryBytesGiveOneWellFormedOutcome) {
  constexpr std::string_view kAlphabet = "-=phVx05+ \n\xFF\xC3\xA9";
  std::mt19937 random(20250301);
  for (int round = 0; round < 5000; ++round) {
    Args args{"kestrum"};
    const int words = static_cast<int>(random() % 5);
    for (int w = 0; w < words; ++w) {
      std::string word;
      const int length = static_cast<int>(random() % 7);
      for (int i = 0; i < length; ++i) word += kAlphabet[random() % kAlphabet.size()];
      args.push_back(word);
    }
    const std::vector<std::string_view> views(args.begin(), args.end());
    const ParseOutcome outcome = parse_command_line(options(), views);
    if (const auto* e = std::get_if<ArgumentError>(&outcome)) {
      ASSERT_TRUE(e->text.starts_with("Error: ") && e->text.ends_with("\n")) << e->text;
      ASSERT_TRUE(is_valid_utf8(e->text)) << e->text;
    } else if (const auto* h = std::get_if<HelpScreen>(&outcome)) {
      ASSERT_EQ("stdout " + h->text, kHelp);
    }
  }
}

}  // namespace
}  // namespace kestrum
