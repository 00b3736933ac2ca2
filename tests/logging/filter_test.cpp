// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/filter.h"

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "support/capture.h"

namespace kestrum {

// Lets gtest print a LevelLimit by name in failure messages, indexing kLevelNames by the enum's
// value.
void PrintTo(LevelLimit limit, std::ostream* out) {
  *out << kLevelNames[static_cast<std::size_t>(limit)];
}

// A directive prints as its quoted prefix, or as "unnamed" when it has none, followed by its
// limit.
void PrintTo(const FilterDirective& directive, std::ostream* out) {
  *out << (directive.target_prefix ? "'" + *directive.target_prefix + "'" : "unnamed") << ": ";
  PrintTo(directive.limit, out);
}

namespace {

using Directives = std::vector<FilterDirective>;

// An unnamed directive has no prefix; a named one carries its target prefix.
FilterDirective unnamed(LevelLimit limit) { return {std::nullopt, limit}; }
FilterDirective named(std::string prefix, LevelLimit limit) { return {std::move(prefix), limit}; }

constexpr LevelLimit kOff = LevelLimit::off;
constexpr LevelLimit kError = LevelLimit::error;
constexpr LevelLimit kWarn = LevelLimit::warn;
constexpr LevelLimit kInfo = LevelLimit::info;
constexpr LevelLimit kTrace = LevelLimit::trace;

// One line of each kind the relay logs, tagged by a letter.
struct RelayLine {
  char tag;
  LogLevel level;
  std::string_view message;
};
// Five info lines and two warn lines; only S, N and C contain "mapping", and only R and U contain
// "target: ".
constexpr RelayLine kRelayLines[] = {
    {'L', LogLevel::info, "Listening on port 14763"},
    {'S', LogLevel::info, "setting mapping: 203.0.113.7:500 (nat=401)"},
    {'N', LogLevel::info,
     "setting mapping to new nat port: 203.0.113.7:500 (nat=402) (oldnat=401)"},
    {'C', LogLevel::info, "clearing mapping: 203.0.113.7 (all ports)"},
    {'R', LogLevel::info,
     "client 198.51.100.20:600 (nat=399) requested target: 203.0.113.7:500 (nat=401)"},
    {'U', LogLevel::warn,
     "client 198.51.100.20:600 (nat=399) requested unknown target: 203.0.113.9:500"},
    {'I', LogLevel::warn, "ignored packet of invalid length 3 from 198.51.100.20:399"},
};
// Tags are listed in table order because `written` appends them in that order.
constexpr std::string_view kAll = "LSNCRUI";
constexpr std::string_view kWarnLines = "UI";
constexpr std::string_view kMappingLines = "SNC";
constexpr std::string_view kNone = "";

// The tags of the relay lines that a log call writes under `filter`: the
// maximum level first, then the filter's decision.
std::string written(const LogFilter& filter) {
  std::string tags;
  for (const RelayLine& line : kRelayLines) {
    // kTarget is the target of every line, so the results show which prefixes it matches:
    // "kestrum" and "kes" match, "kestrum::net", "KESTRUM" and "kestrum " do not.
    if (passes(line.level, max_level(filter)) &&
        admits(filter, line.level, kTarget, line.message)) {
      tags += line.tag;
    }
  }
  return tags;
}

// The spec goes through three stages, choosing the spec from the variable, parsing it, then
// building. Per the table, an unset variable and one that is not valid UTF-8 both give the info
// default, while an empty one leaves only error.
LogFilter filter_for(std::optional<std::string_view> kestrum_log) {
  return build_filter(parse_filter_spec(filter_spec(kestrum_log)));
}

struct FilterCase {
  std::optional<std::string_view> kestrum_log;  // nullopt: not set
  Directives directives;
  LevelLimit max_level;
  std::string_view written;
};

TEST(LogFilter, DirectivesMaximumLevelAndRelayLinesWritten) {
  // Items that fail to parse are dropped, and if none remain the unnamed error default is used.
  // max_level is the highest limit among the directives, so "kestrum=off,info" still reports info,
  // though it writes nothing. The '/' is split off before commas, so "info/mapping," searches for
  // "mapping," and matches no line.
  const FilterCase cases[] = {
      {std::nullopt, {unnamed(kInfo)}, kInfo, kAll},
      {"\xff\xfe", {unnamed(kInfo)}, kInfo, kAll},
      {"warn\xc0\xaf", {unnamed(kInfo)}, kInfo, kAll},  // overlong "/"
      {"warn", {unnamed(kWarn)}, kWarn, kWarnLines},
      {"kestrum=warn", {named("kestrum", kWarn)}, kWarn, kWarnLines},
      {"warn,kestrum=info", {unnamed(kWarn), named("kestrum", kInfo)}, kInfo, kAll},
      {"kestrum=off,info", {unnamed(kInfo), named("kestrum", kOff)}, kInfo, kNone},
      {"off", {unnamed(kOff)}, kOff, kNone},
      {"", {unnamed(kError)}, kError, kNone},
      {"   ", {unnamed(kError)}, kError, kNone},
      {",,", {unnamed(kError)}, kError, kNone},
      {"kestrum=loud", {unnamed(kError)}, kError, kNone},
      {"info,kestrum=loud", {unnamed(kInfo)}, kInfo, kAll},
      {"a=b=c", {unnamed(kError)}, kError, kNone},
      {"info/a/b", {unnamed(kError)}, kError, kNone},
      // Level names: any ASCII case, white space around items trimmed.
      {"WARN", {unnamed(kWarn)}, kWarn, kWarnLines},
      {" Warn\t", {unnamed(kWarn)}, kWarn, kWarnLines},
      {"\u3000warn\u00a0,\u2003kestrum=info\n",
       {unnamed(kWarn), named("kestrum", kInfo)},
       kInfo,
       kAll},
      {"oFf", {unnamed(kOff)}, kOff, kNone},
      // Anything else names a target.
      {"3", {named("3", kTrace)}, kTrace, kNone},
      {"warnings", {named("warnings", kTrace)}, kTrace, kNone},
      {"none", {named("none", kTrace)}, kTrace, kNone},
      {"kestrum", {named("kestrum", kTrace)}, kTrace, kAll},
      {"kestrum=", {named("kestrum", kTrace)}, kTrace, kAll},
      {"kestrum= \t", {named("kestrum", kTrace)}, kTrace, kAll},
      // Prefixes match bytewise and case-sensitively.
      {"kes=warn", {named("kes", kWarn)}, kWarn, kWarnLines},
      {"kestrum::net=trace", {named("kestrum::net", kTrace)}, kTrace, kNone},
      {"KESTRUM=warn", {named("KESTRUM", kWarn)}, kWarn, kNone},
      {"kestrum =warn", {named("kestrum ", kWarn)}, kWarn, kNone},
      {"kestrum= warn ", {named("kestrum", kWarn)}, kWarn, kWarnLines},
      // A repeated prefix keeps its place and takes the last value.
      {"info,warn", {unnamed(kWarn)}, kWarn, kWarnLines},
      {"kestrum=info,kestrum=warn", {named("kestrum", kWarn)}, kWarn, kWarnLines},
      {"kestrum=info,x=warn,kestrum=off,error",
       {unnamed(kError), named("x", kWarn), named("kestrum", kOff)},
       kWarn,
       kNone},
      // Sorted stably by prefix length; of equal length the later decides.
      {"kestrum=warn,k=info,info",
       {unnamed(kInfo), named("k", kInfo), named("kestrum", kWarn)},
       kInfo,
       kWarnLines},
      {"=warn", {named("", kWarn)}, kWarn, kWarnLines},
      {"warn,=info", {unnamed(kWarn), named("", kInfo)}, kInfo, kAll},
      {"=info,warn", {named("", kInfo), unnamed(kWarn)}, kInfo, kWarnLines},
      // The message pattern.
      {"info/mapping", {unnamed(kInfo)}, kInfo, kMappingLines},
      {"info/Mapping", {unnamed(kInfo)}, kInfo, kNone},
      {"info/", {unnamed(kInfo)}, kInfo, kAll},
      {"info/ mapping", {unnamed(kInfo)}, kInfo, kMappingLines},
      {"info/mapping,", {unnamed(kInfo)}, kInfo, kNone},
      {"/mapping", {unnamed(kError)}, kError, kNone},
      {"info/(", {unnamed(kInfo)}, kInfo, kAll},
      {"warn,kestrum=info/target: ", {unnamed(kWarn), named("kestrum", kInfo)}, kInfo, "RU"},
  };
  for (const FilterCase& c : cases) {
    const std::string shown = c.kestrum_log ? "'" + std::string(*c.kestrum_log) + "'" : "not set";
    const LogFilter filter = filter_for(c.kestrum_log);
    // Each case checks the sorted directives, the maximum level and the relay lines written.
    EXPECT_EQ(filter.directives, c.directives) << "KESTRUM_LOG " << shown;
    EXPECT_EQ(max_level(filter), c.max_level) << "KESTRUM_LOG " << shown;
    EXPECT_EQ(written(filter), c.written) << "KESTRUM_LOG " << shown;
  }
}

TEST(LogFilter, DecidesForEveryTargetAndLevel) {
  const LogFilter filter = filter_for("warn,net=debug,net::udp=off,=error");
  // The empty prefix, entered last among the length-0 entries, beats the bare warn.
  EXPECT_TRUE(admits(filter, LogLevel::error, "other", "x"));
  EXPECT_FALSE(admits(filter, LogLevel::warn, "other", "x"));
  // Prefixes match bytes, not path segments, so "network" falls under net=debug; that admits debug
  // but not trace.
  EXPECT_TRUE(admits(filter, LogLevel::debug, "network", "x"));
  EXPECT_FALSE(admits(filter, LogLevel::trace, "network", "x"));
  // The longest matching prefix decides: net::udp=off refuses even an error, while net::tcp falls
  // back to net.
  EXPECT_FALSE(admits(filter, LogLevel::error, "net::udp::send", "x"));
  EXPECT_TRUE(admits(filter, LogLevel::debug, "net::tcp", "x"));
  // A spec naming only one target adds no unnamed default, so every other target is refused, even
  // at error.
  EXPECT_FALSE(admits(filter_for("kestrum=trace"), LogLevel::error, "other", "x"));
}

struct PatternCase {
  std::string_view pattern;
  std::string_view message;
  bool written;
};

TEST(LogFilter, PatternIsSearchedInTheMessageAlone) {
  // The pattern is an unanchored, case-sensitive search. ^ and $ mark only the message's ends
  // unless (?m) is set, and '.' skips a newline but matches a whole UTF-8 character. Neither the
  // level name nor the target is searched, and commas and '=' after the '/' belong to the pattern.
  static const PatternCase cases[] = {
      {"mapping", "clearing mapping: 1.2.3.4 (all ports)", true},
      {"mapping", "Listening on port 14763", false},
      {"Mapping", "clearing mapping: 1.2.3.4", false},
      {"(?i)MAPPING", "clearing mapping: 1.2.3.4", true},
      {"", "", true},
      {" mapping", "setting mapping: 1.2.3.4:5", true},
      {" mapping", "mapping", false},
      {"^setting", "setting mapping: 1.2.3.4:5", true},
      {"^mapping", "setting mapping: 1.2.3.4:5", false},
      {"^b", "a\nb", false},
      {"a$", "a\nb", false},
      {"(?m)^b", "a\nb", true},
      {"a.b", "a\nb", false},
      {"a.b",
       "a\xc3\xa9"
       "b",
       true},
      {"^\\pL+$", "caf\xc3\xa9", true},
      {"(?i)\xc3\xa9", "\xc3\x89", true},
      {"\\d{3}", "length 512", true},
      {"port=\\d+", "Listening on port 14763", false},
      {"INFO", "Listening on port 14763", false},
      {"kestrum", "Listening on port 14763", false},
      {"14763, a=b", "on 14763, a=b here", true},
  };
  for (const PatternCase& c : cases) {
    const std::string spec = "info/" + std::string(c.pattern);
    const FilterSpec parsed = parse_filter_spec(spec);
    // Checks that parsing reports no fault, so a false result below comes from matching, not from
    // a pattern that was dropped.
    EXPECT_EQ(parsed.faults, std::vector<std::string>{}) << spec;
    const LogFilter filter = build_filter(parse_filter_spec(spec));
    EXPECT_EQ(admits(filter, LogLevel::info, kTarget, c.message), c.written)
        << "pattern '" << c.pattern << "', message '" << c.message << "'";
  }
}

// What `configure_filter` writes to standard error for `kestrum_log`.
std::string warnings_for(std::string_view kestrum_log, LogFilter* filter = nullptr) {
  ::kestrum::testing::StderrCapture capture;
  // The capture collects everything written to standard error while the filter is configured; the
  // built filter is handed out only when asked for.
  LogFilter built = configure_filter(kestrum_log);
  std::string text = capture.take();
  if (filter != nullptr) *filter = std::move(built);
  return text;
}

// Frames a pattern that spans several lines in fault descriptions.
const std::string kFrame(79, '~');

struct WarningCase {
  std::string_view kestrum_log;
  std::string warnings;
};

TEST(LogFilter, WarnsOfEachFaultInOrder) {
  // Faults are reported one per line, in the order they occur in the spec. A bad level quotes only
  // its trimmed value, an item with too many '/' quotes the whole untrimmed spec, and other bad
  // items quote the trimmed item. A pattern fault comes after the directive faults.
  const WarningCase cases[] = {
      {"info", ""},
      {"", ""},
      {" \t ", ""},
      {",,", ""},
      {"kestrum =warn", ""},
      {"kestrum=loud", "warning: invalid logging spec 'loud', ignoring it\n"},
      {"kestrum= loud \t", "warning: invalid logging spec 'loud', ignoring it\n"},
      {"info/a/b", "warning: invalid logging spec 'info/a/b' (too many '/'s), ignoring it\n"},
      {" a=b=c /x/", "warning: invalid logging spec ' a=b=c /x/' (too many '/'s), ignoring it\n"},
      {" a=b=c ", "warning: invalid logging spec 'a=b=c', ignoring it\n"},
      {"x= =y", "warning: invalid logging spec 'x= =y', ignoring it\n"},
      {"info/(",
       "warning: invalid regex filter - regex parse error:\n"
       "    (\n"
       "    ^\n"
       "error: unclosed group, ignoring it\n"},
      {"a=b=c,kestrum=loud,info,x=3/*",
       "warning: invalid logging spec 'a=b=c', ignoring it\n"
       "warning: invalid logging spec 'loud', ignoring it\n"
       "warning: invalid logging spec '3', ignoring it\n"
       "warning: invalid regex filter - regex parse error:\n"
       "    *\n"
       "    ^\n"
       "error: repetition operator missing expression, ignoring it\n"},
  };
  for (const WarningCase& c : cases) {
    EXPECT_EQ(warnings_for(c.kestrum_log), c.warnings) << "KESTRUM_LOG '" << c.kestrum_log << "'";
  }
}

// A pattern that fails to compile drops only the pattern, so the directives still apply and every
// line at an admitted level is written.
TEST(LogFilter, FaultyPatternLeavesTheDirectivesWorking) {
  LogFilter filter;
  EXPECT_NE(warnings_for("warn,kestrum=info/a(b", &filter), "");
  EXPECT_EQ(filter.directives, (Directives{unnamed(kWarn), named("kestrum", kInfo)}));
  EXPECT_EQ(filter.message_pattern, nullptr);
  EXPECT_EQ(written(filter), kAll);
}

struct DescriptionCase {
  std::string_view pattern;
  std::string description;
};

TEST(LogFilter, DescribesPatternFaultsWithCaretsUnderTheFragment) {
  // Carets sit under the faulty fragment, past the four-space indent. é counts as one column, so
  // in "é{2,1}" the carets start at column 5. With ten lines, the numbers are right-aligned to two
  // digits and the carets move one column further right.
  const DescriptionCase cases[] = {
      {"a**", "    a**\n     ^^\nerror: repetition operator after a repetition"},
      // Columns count characters, not bytes.
      {"\xc3\xa9{2,1}",
       "    \xc3\xa9{2,1}\n     ^^^^^\nerror: invalid repetition count, or one over 1000"},
      // The fragment where the fault is, not an earlier copy of it.
      {"(a{100}){100}",
       "    (a{100}){100}\n            ^^^^^\nerror: invalid repetition count, or one over 1000"},
      {"\\Q**\\Ea**",
       "    \\Q**\\Ea**\n           ^^\nerror: repetition operator after a repetition"},
      {"[[a][a", "    [[a][a\n        ^^\nerror: unclosed character class"},
      {"[a]x[a", "    [a]x[a\n        ^^\nerror: unclosed character class"},
      {"(?i)x(?i", "    (?i)x(?i\n         ^^^\nerror: invalid or unsupported group syntax"},
      {"\\x{41}\\x{4", "    \\x{41}\\x{4\n          ^^^^\nerror: invalid escape sequence"},
      {"ab\\", "    ab\\\n      ^\nerror: incomplete escape sequence at the end of the pattern"},
      {"x(?=y)", "    x(?=y)\n     ^^^\nerror: look-around is not supported"},
      {"(a)\\1", "    (a)\\1\n       ^^\nerror: backreferences are not supported"},
      {"\\p{Klingon}", "    \\p{Klingon}\n    ^^^^^^^^^^^\nerror: unknown Unicode class"},
      // Some faults name the whole pattern.
      {"ab)c", "    ab)c\n    ^^^^\nerror: unopened group"},
      // Several lines: numbered and framed, carets indented past the number.
      {"ab\nc**", kFrame + "\n1: ab\n2: c**\n    ^^\n" + kFrame +
                      "\nerror: repetition operator after a repetition"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n|*",
       kFrame +
           "\n 1: 1\n 2: 2\n 3: 3\n 4: 4\n 5: 5\n 6: 6\n 7: 7\n 8: 8\n 9: 9\n10: |*\n     ^\n" +
           kFrame + "\nerror: repetition operator missing expression"},
      // A span across lines gets no carets but its first and last character.
      {"x(\nab", kFrame + "\n1: x(\n2: ab\n" + kFrame +
                     "\non line 1 (column 1) through line 2 (column 2)\nerror: unclosed group"},
  };
  for (const DescriptionCase& c : cases) {
    const FilterSpec parsed = parse_filter_spec("info/" + std::string(c.pattern));
    EXPECT_EQ(
        parsed.faults,
        std::vector<std::string>{"invalid regex filter - regex parse error:\n" + c.description})
        << "pattern '" << c.pattern << "'";
    // A faulty pattern leaves message_pattern null rather than half-built.
    EXPECT_EQ(parsed.message_pattern, nullptr);
  }
}

TEST(LogFilter, RefusesPatternsWhoseProgramExceedsTenMebibytes) {
  const std::vector<std::string> too_large = {
      "invalid regex filter - Compiled regex exceeds size limit of 10485760 bytes."};
  // \pL expands to a large character class, so 1000 repeats pass the 10485760-byte limit (10 MiB)
  // while 100 stay under it.
  EXPECT_EQ(parse_filter_spec("info/\\pL{1000}").faults, too_large);
  EXPECT_EQ(parse_filter_spec("info/\\pL{100}").faults, std::vector<std::string>{});

  // At the edge: RE2 counts a 432-byte program header and 8 bytes for each
  // instruction, four more instructions than a literal has characters.
  const std::size_t fits = (10485760 - 432) / 8 - 4;
  EXPECT_EQ(parse_filter_spec("info/" + std::string(fits, 'a')).faults, std::vector<std::string>{});
  EXPECT_EQ(parse_filter_spec("info/" + std::string(fits + 1, 'a')).faults, too_large);
}

}  // namespace
}  // namespace kestrum
