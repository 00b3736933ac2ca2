// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "base/utf8.h"

namespace kestrum {
namespace {

constexpr std::int64_t kSizeLimit = 10485760;

// RE2 gives two thirds of `max_mem` to the forward program and refuses a
// pattern whose program does not fit: the Prog header plus eight bytes for
// each instruction it holds while it is being compiled. Three halves of the
// size limit thus refuse exactly the programs over 10485760 bytes (\pL{1000}
// needs some 12.5 MB). The last third is the budget of the reverse program,
// which RE2 builds only when a search needs it; the DFA caches live on what the
// programs leave over, and when they run short RE2 falls back to its NFA,
// which is slower but still linear in the text.
constexpr std::int64_t kPatternMemory = kSizeLimit / 2 * 3;

// The RE2 defaults give the rest: UTF-8, case-sensitive, "." not matching a
// line feed, "^" and "$" only at the ends of the text.
RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemory);
  return options;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t at; (at = text.find(separator)) != std::string_view::npos;) {
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The characters with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto first = utf8_first_char(text);
    if (!first || !is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    const auto last = utf8_first_char(text.substr(start));
    if (!last || start + last->length != text.size() || !is_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

// One comma-separated item, already trimmed and not empty.
std::optional<FilterDirective> parse_item(std::string_view item, std::vector<std::string>& faults) {
  const std::vector<std::string_view> pieces = split(item, '=');
  if (pieces.size() == 1) {
    if (const auto limit = parse_level_limit(item)) return FilterDirective{std::nullopt, *limit};
    return FilterDirective{std::string(item), LevelLimit::trace};
  }
  if (pieces.size() == 2) {
    const std::string_view limit_text = trim(pieces[1]);
    if (limit_text.empty()) return FilterDirective{std::string(pieces[0]), LevelLimit::trace};
    if (const auto limit = parse_level_limit(limit_text)) {
      return FilterDirective{std::string(pieces[0]), *limit};
    }
    faults.push_back(fmt::format("invalid logging spec '{}'", limit_text));
    return std::nullopt;
  }
  faults.push_back(fmt::format("invalid logging spec '{}'", item));
  return std::nullopt;
}

// Bytes of the pattern, `begin` to `end`.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Occurrences of a fragment tried before giving up on placing it; each try
// parses a prefix of the pattern up to twice.
constexpr int kMaxPlacements = 32;

// Where in `pattern` the fault of `re` lies. RE2 names the fault by a fragment
// of the pattern, which is placed at its first occurrence where the pattern up
// to the fragment's end gives the same fault, and so does the pattern up to one
// character further. The first test passes over copies in a class or a
// \Q...\E quote; the second passes over prefixes that fail only for being cut
// off inside a construct ("[a" of "[a]x[a"). The whole pattern when no
// occurrence passes.
Span locate_fault(std::string_view pattern, const RE2& re) {
  if (re.error_code() == RE2::ErrorTrailingBackslash) return {pattern.size() - 1, pattern.size()};
  const std::string& fragment = re.error_arg();
  RE2::Options parse_only = pattern_options();
  parse_only.set_max_mem(1);  // room for no program, so a prefix that parses fails differently
  const auto same_fault = [&](std::size_t end) {
    const RE2 prefix(pattern.substr(0, end), parse_only);
    return prefix.error_code() == re.error_code() && prefix.error_arg() == fragment;
  };
  std::size_t at = fragment.empty() ? std::string_view::npos : pattern.find(fragment);
  for (int tries = 0; at != std::string_view::npos && tries < kMaxPlacements; ++tries) {
    const std::size_t end = at + fragment.size();
    std::size_t further = end;
    if (further < pattern.size()) ++further;
    while (further < pattern.size() && is_continuation(pattern[further])) ++further;
    if (same_fault(end) && (end == pattern.size() || same_fault(further))) return {at, end};
    at = pattern.find(fragment, at + 1);
  }
  return {0, pattern.size()};
}

// A short description of a syntax fault; `at` is the pattern from the start
// of the faulty span on.
std::string_view summary(RE2::ErrorCode code, std::string_view at) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return at.size() >= 2 && at[1] >= '1' && at[1] <= '9' ? "backreferences are not supported"
                                                            : "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      if (at.starts_with("\\p") || at.starts_with("\\P")) return "unknown Unicode class";
      if (at.starts_with("[:")) return "unknown POSIX class";
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "unclosed character class";
    case RE2::ErrorMissingParen:
      return "unclosed group";
    case RE2::ErrorUnexpectedParen:
      return "unopened group";
    case RE2::ErrorTrailingBackslash:
      return "incomplete escape sequence at the end of the pattern";
    case RE2::ErrorRepeatArgument:
      return "repetition operator missing expression";
    case RE2::ErrorRepeatSize:
      return "invalid repetition count, or one over 1000";
    case RE2::ErrorRepeatOp:
      return "repetition operator after a repetition";
    case RE2::ErrorBadPerlOp:
      for (const std::string_view look : {"(?=", "(?!", "(?<=", "(?<!"}) {
        if (at.starts_with(look)) return "look-around is not supported";
      }
      return "invalid or unsupported group syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid capture group name";
    default:
      return "invalid pattern";
  }
}

// A place in the pattern, both counted from 1, columns in characters.
struct Position {
  std::size_t line;
  std::size_t column;
};

std::size_t count_characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char b) { return !is_continuation(b); }));
}

Position position_of(std::string_view pattern, std::size_t offset) {
  const std::string_view before = pattern.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
  return {static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1,
          count_characters(before.substr(line_start)) + 1};
}

// The description of a syntax fault: the pattern with carets under the span,
// then "error: " and `what`. A pattern of several lines is numbered and
// framed; a span over several lines is told by its line and column numbers.
std::string describe(std::string_view pattern, Span span, std::string_view what) {
  std::size_t last = span.end > span.begin ? span.end - 1 : span.begin;
  while (last > span.begin && is_continuation(pattern[last])) --last;
  const Position from = position_of(pattern, span.begin);
  const Position to = position_of(pattern, last);
  const std::size_t carets = from.line == to.line ? to.column - from.column + 1 : 0;
  const auto caret_line = [&](std::string& text, std::size_t indent) {
    text.append(indent + from.column - 1, ' ');
    text.append(carets, '^');
    text += '\n';
  };

  std::string text = "regex parse error:\n";
  if (pattern.find('\n') == std::string_view::npos) {
    fmt::format_to(std::back_inserter(text), "    {}\n", pattern);
    caret_line(text, 4);
  } else {
    const std::string frame(79, '~');
    const std::vector<std::string_view> lines = split(pattern, '\n');
    const std::size_t width = fmt::formatted_size("{}", lines.size());
    text += frame + '\n';
    for (std::size_t i = 0; i < lines.size(); ++i) {
      fmt::format_to(std::back_inserter(text), "{:>{}}: {}\n", i + 1, width, lines[i]);
      if (carets > 0 && from.line == i + 1) caret_line(text, width + 2);
    }
    text += frame + '\n';
    if (carets == 0) {
      fmt::format_to(std::back_inserter(text),
                     "on line {} (column {}) through line {} (column {})\n", from.line, from.column,
                     to.line, to.column);
    }
  }
  text += "error: ";
  text += what;
  return text;
}

// What RE2 says is wrong with `pattern`, which `re` failed to compile.
std::string pattern_fault(std::string_view pattern, const RE2& re) {
  if (re.error_code() == RE2::ErrorPatternTooLarge) {
    return fmt::format("Compiled regex exceeds size limit of {} bytes.", kSizeLimit);
  }
  const Span span = locate_fault(pattern, re);
  return describe(pattern, span, summary(re.error_code(), pattern.substr(span.begin)));
}

}  // namespace

std::string_view filter_spec(std::optional<std::string_view> kestrum_log) {
  if (!kestrum_log || !is_valid_utf8(*kestrum_log)) return "info";
  return *kestrum_log;
}

FilterSpec parse_filter_spec(std::string_view spec) {
  FilterSpec parsed;
  const std::vector<std::string_view> parts = split(spec, '/');
  if (parts.size() > 2) {
    parsed.faults.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
    return parsed;
  }
  for (const std::string_view item : split(parts[0], ',')) {
    const std::string_view trimmed = trim(item);
    if (trimmed.empty()) continue;
    if (auto directive = parse_item(trimmed, parsed.faults)) {
      parsed.directives.push_back(std::move(*directive));
    }
  }
  if (parts.size() == 2) {
    auto pattern = std::make_unique<const RE2>(parts[1], pattern_options());
    if (pattern->ok()) {
      parsed.message_pattern = std::move(pattern);
    } else {
      parsed.faults.push_back("invalid regex filter - " + pattern_fault(parts[1], *pattern));
    }
  }
  return parsed;
}

LogFilter build_filter(FilterSpec spec) {
  constexpr auto kNone = static_cast<std::size_t>(-1);
  std::vector<FilterDirective> directives;
  std::unordered_map<std::string_view, std::size_t> named;  // prefix → index in `directives`
  std::size_t unnamed = kNone;
  for (const FilterDirective& directive : spec.directives) {
    std::size_t& index = directive.target_prefix
                             ? named.try_emplace(*directive.target_prefix, kNone).first->second
                             : unnamed;
    if (index == kNone) {
      index = directives.size();
      directives.push_back(directive);
    } else {
      directives[index].limit = directive.limit;
    }
  }
  if (directives.empty()) directives.push_back({std::nullopt, LevelLimit::error});
  std::ranges::stable_sort(directives, {}, [](const FilterDirective& directive) {
    return directive.target_prefix ? directive.target_prefix->size() : 0;
  });
  return {std::move(directives), std::move(spec.message_pattern)};
}

LevelLimit max_level(const LogFilter& filter) {
  return std::ranges::max(filter.directives, {}, &FilterDirective::limit).limit;
}

bool admits(const LogFilter& filter, LogLevel level, std::string_view target,
            std::string_view message) {
  for (auto it = filter.directives.rbegin(); it != filter.directives.rend(); ++it) {
    if (it->target_prefix && !target.starts_with(*it->target_prefix)) continue;
    if (!passes(level, it->limit)) return false;
    return !filter.message_pattern || RE2::PartialMatch(message, *filter.message_pattern);
  }
  return false;
}

}  // namespace kestrum
