// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "cli/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "base/write_all.h"
#include "cli/error_report.h"
#include "logging/journal.h"

namespace kestrum {
namespace {

// What a word of the command line is classified into; one word may give
// several items (an option and its attached value, or a group of letters).
enum class Kind {
  long_option,   // --name or --name=value
  short_option,  // -x
  value,         // the value attached to the option before it
  word,          // a plain word
  positional,    // any word after the end-of-options marker
  marker,        // "--": never a value and never left over
};

struct Item {
  Kind kind;
  std::string_view text;  // an option's name without its dashes, else the text
  std::size_t word;       // index of the word the item came from
};

// "V" counts as a flag letter when groups of letters are split, although no
// option stands behind it: -Vp5 is -V and -p5, while -xp5 is one plain word.
constexpr std::string_view kFlagLetterWithoutOption = "V";

bool is_option(const Item& item) {
  return item.kind == Kind::long_option || item.kind == Kind::short_option;
}

// Whether `item` is `option`, written with its letter or its long name.
bool names(const Item& item, const OptionEntry& option) {
  return (item.kind == Kind::short_option && item.text == option.letter) ||
         (item.kind == Kind::long_option && item.text == option.name);
}

// The item as messages show it: an option with its dashes and without its
// value, anything else as typed; invalid UTF-8 becomes U+FFFD.
std::string shown(const Item& item) {
  switch (item.kind) {
    case Kind::long_option:
      return fmt::format("--{}", item.text);
    case Kind::short_option:
      return fmt::format("-{}", item.text);
    default:
      return to_valid_utf8(item.text);
  }
}

// Appends the items of `word`, which starts with "--" and is longer.
void classify_long(std::string_view word, std::size_t index, std::vector<Item>& items) {
  const std::string_view rest = word.substr(2);
  const std::size_t equals = rest.find('=');
  const std::string_view name = rest.substr(0, equals);
  if (!is_valid_utf8(name)) {
    items.push_back({Kind::word, word, index});
    return;
  }
  items.push_back({Kind::long_option, name, index});
  if (equals != std::string_view::npos)
    items.push_back({Kind::value, rest.substr(equals + 1), index});
}

// Appends the items of `word`, a single dash and a group of letters.
void classify_short(const CommandLine& command_line, std::string_view word, std::size_t index,
                    std::vector<Item>& items) {
  const std::string_view group = word.substr(1);
  const std::size_t first = utf8_sequence_length(group);
  if (first == 0) {
    items.push_back({Kind::word, word, index});
    return;
  }
  if (const std::size_t equals = group.find('=', first); equals != std::string_view::npos) {
    items.push_back({Kind::short_option, group.substr(0, first), index});
    items.push_back({Kind::value, group.substr(equals == first ? first + 1 : first), index});
    return;
  }
  if (first == group.size()) {
    items.push_back({Kind::short_option, group, index});
    return;
  }
  const std::size_t start = items.size();
  for (std::string_view rest = group; !rest.empty();) {
    const std::string_view letter = rest.substr(0, utf8_sequence_length(rest));
    if (letter == command_line.help.letter || letter == kFlagLetterWithoutOption) {
      items.push_back({Kind::short_option, letter, index});
      rest.remove_prefix(letter.size());
    } else if (letter == command_line.port.letter) {
      items.push_back({Kind::short_option, letter, index});
      if (rest.size() > letter.size()) {
        items.push_back({Kind::value, rest.substr(letter.size()), index});
      }
      return;
    } else {
      items.resize(start);
      items.push_back({Kind::word, word, index});
      return;
    }
  }
}

std::vector<Item> classify(const CommandLine& command_line,
                           std::span<const std::string_view> words) {
  std::vector<Item> items;
  items.reserve(words.size());
  bool after_marker = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (after_marker) {
      items.push_back({Kind::positional, word, i});
    } else if (word == "--") {
      items.push_back({Kind::marker, word, i});
      after_marker = true;
    } else if (!word.starts_with('-') || word == "-") {
      items.push_back({Kind::word, word, i});
    } else if (word.starts_with("--")) {
      classify_long(word, i, items);
    } else {
      classify_short(command_line, word, i, items);
    }
  }
  return items;
}

// The port in `text`, or the reason why it is none. Digits are read left to
// right and the first problem met decides: 99999x is too large, 6553x has an
// invalid digit.
std::variant<std::uint16_t, std::string> parse_number(std::string_view text) {
  constexpr std::string_view kInvalidDigit = "invalid digit found in string";
  if (!is_valid_utf8(text)) return fmt::format("{} is not a valid utf8", to_valid_utf8(text));
  if (text.empty()) return std::string("cannot parse integer from empty string");
  if (text == "+") return std::string(kInvalidDigit);
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::string(kInvalidDigit);
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT16_MAX) return std::string("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

// The last component of `path` by path rules (empty, "." and trailing "/"
// components are skipped), or nothing when there is none, it is "..", or it
// is not valid UTF-8.
std::string_view program_name(std::string_view path) {
  std::string_view last;
  while (!path.empty()) {
    const std::size_t slash = std::min(path.find('/'), path.size());
    const std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") last = component;
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  if (last == ".." || !is_valid_utf8(last)) return {};
  return last;
}

// The restricted Damerau-Levenshtein distance (optimal string alignment):
// inserting, deleting or replacing a character, or swapping two adjacent
// ones, costs 1 each; no substring is edited twice.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  const std::size_t width = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * width);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 1);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

// Whether valid UTF-8 `text` is close enough to `target` to suggest it: a
// distance of 1 to 3 that is smaller than the shorter length.
bool is_close(std::string_view text, std::string_view target) {
  const std::u32string a = utf8_decode(text);
  const std::u32string b = utf8_decode(target);
  const std::size_t shorter = std::min(a.size(), b.size());
  const std::size_t longer = std::max(a.size(), b.size());
  if (longer - shorter > 3) return false;  // the distance is at least the difference
  const std::size_t distance = edit_distance(a, b);
  return distance >= 1 && distance <= 3 && distance < shorter;
}

// A message: pieces of text, the quoted ones between grave accents.
struct Piece {
  std::string text;
  bool quoted = false;
};
using Message = std::vector<Piece>;

Piece quoted(std::string text) { return {std::move(text), true}; }

constexpr std::size_t kWidth = 100;

// Lays text out in lines of at most `kWidth` columns, breaking before a word
// or space that would pass the edge. Grave accents never break a line.
class Layout {
 public:
  void add(const Piece& piece) {
    if (piece.quoted) add_grave();
    add_text(piece.text);
    if (piece.quoted) add_grave();
  }

  std::string take() { return std::move(out_); }

 private:
  void add_grave() {
    out_ += '`';
    ++column_;
  }

  // A single newline is laid out as a space; two in a row end the line.
  void add_text(std::string_view text) {
    while (!text.empty()) {
      if (text.starts_with("\n\n")) {
        end_line();
        text.remove_prefix(2);
      } else if (text[0] == ' ' || text[0] == '\n') {
        add_space();
        text.remove_prefix(1);
      } else {
        const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
        add_word(text.substr(0, end));
        text.remove_prefix(end);
      }
    }
  }

  // Unless nothing has been written yet: whether `bytes` more pass the edge.
  [[nodiscard]] bool overflows(std::size_t bytes) const {
    return !out_.empty() && column_ + bytes > kWidth;
  }

  void end_line() {
    while (out_.ends_with(' ')) out_.pop_back();
    out_ += '\n';
    column_ = 0;
  }

  // A space that would pass the edge is dropped for the line break.
  void add_space() {
    if (overflows(1)) {
      end_line();
      return;
    }
    out_ += ' ';
    ++column_;
  }

  void add_word(std::string_view word) {
    if (overflows(word.size())) end_line();
    out_ += word;
    column_ += utf8_length(word);
  }

  std::string out_;
  std::size_t column_ = 0;  // characters on the current line
};

std::string lay_out(const Message& message) {
  Layout layout;
  for (const Piece& piece : message) layout.add(piece);
  return layout.take();
}

ArgumentError argument_error(const Message& message) {
  return {fmt::format("Error: {}\n", lay_out(message))};
}

std::string entry(const OptionEntry& option) {
  std::string text = fmt::format("-{}, --{}", option.letter, option.name);
  if (!option.value_name.empty()) text += fmt::format("={}", option.value_name);
  return text;
}

std::string help_screen(const CommandLine& command_line, std::string_view name) {
  const std::string usage = fmt::format("Usage: {}{}[-{}={}]", name, name.empty() ? "" : " ",
                                        command_line.port.letter, command_line.port.value_name);
  std::string text = lay_out({Piece{usage}});  // only a long name can make it wrap
  text += "\n\nAvailable options:\n";

  // Descriptions start 2 columns after the widest entry; entries wider than
  // kMaxEntryWidth do not push them further.
  constexpr std::size_t kMaxEntryWidth = 24;
  const std::array<const OptionEntry*, 2> listed{&command_line.port, &command_line.help};
  std::size_t widest = 0;
  for (const OptionEntry* option : listed) {
    const std::size_t width = entry(*option).size();
    if (width <= kMaxEntryWidth) widest = std::max(widest, width);
  }
  for (const OptionEntry* option : listed) {
    text += fmt::format("    {:<{}}  {}\n", entry(*option), widest, option->help);
  }
  text += '\n';
  return text;
}

// One parse: the items of the words, and which of them the port took.
struct Parse {
  const CommandLine& command_line;
  std::span<const std::string_view> words;  // the arguments after the first
  std::vector<Item> items;
  std::vector<bool> consumed;
};

// Takes the first listen-port item and the value after it into `opts`,
// consuming both; returns the message when that fails.
std::optional<Message> take_port(Parse& parse, Options& opts) {
  const auto& items = parse.items;
  const OptionEntry& port = parse.command_line.port;
  const auto option = std::ranges::find_if(items, [&](const Item& i) { return names(i, port); });
  if (option == items.end()) return std::nullopt;
  const auto at = static_cast<std::size_t>(option - items.begin());
  parse.consumed[at] = true;

  const std::string shown_option = shown(*option);
  const Message requires_argument{
      quoted(shown_option), {" requires an argument "}, quoted(std::string(port.value_name))};
  if (at + 1 == items.size() || items[at + 1].kind == Kind::marker) return requires_argument;
  const Item& next = items[at + 1];
  if (is_option(next)) {
    const std::string typed = to_valid_utf8(parse.words[next.word]);
    Message message = requires_argument;
    message.insert(message.end(), {{", got a flag "},
                                   quoted(typed),
                                   {", try "},
                                   quoted(fmt::format("{}={}", shown_option, typed)),
                                   {" to use it as an argument"}});
    return message;
  }

  parse.consumed[at + 1] = true;
  auto number = parse_number(next.text);
  if (const auto* reason = std::get_if<std::string>(&number)) {
    return Message{{"couldn't parse "}, quoted(to_valid_utf8(next.text)), {": " + *reason}};
  }
  opts.port = std::get<std::uint16_t>(number);
  return std::nullopt;
}

// The message for the first left-over item, `items[at]`.
Message left_over_message(const Parse& parse, std::size_t at) {
  const Item& item = parse.items[at];
  const std::string text = shown(item);
  const auto earlier = std::span(parse.items).first(at);
  const bool repeated = is_option(item) && std::ranges::any_of(earlier, [&](const Item& other) {
                          return other.kind == item.kind && other.text == item.text;
                        });
  if (repeated) {
    return {{"argument "}, quoted(text), {" cannot be used multiple times in this context"}};
  }

  if (item.kind != Kind::positional && !parse.words[item.word].empty()) {
    const OptionEntry& port = parse.command_line.port;
    if (item.kind == Kind::long_option && item.text == port.letter) {
      return {{"no such flag: "},
              quoted(text),
              {" (with two dashes), did you mean "},
              quoted(fmt::format("-{}", port.letter)),
              {"?"}};
    }
    const std::string target = fmt::format("--{}", port.name);
    if (is_close(text, target)) {
      const std::string_view kind = text.starts_with('-') ? "flag" : "command or positional";
      return {{fmt::format("no such {}: ", kind)},
              quoted(text),
              {", did you mean "},
              quoted(target),
              {"?"}};
    }
  }
  return {quoted(text), {" is not expected in this context"}};
}

}  // namespace

CommandLine options() {
  return {
      .port = {.letter = "p",
               .name = "port",
               .value_name = "NUMBER",
               .help = "Relay listen port (default 14763)"},
      .help = {.letter = "h", .name = "help", .value_name = "", .help = "Prints help information"},
  };
}

ParseOutcome parse_command_line(const CommandLine& command_line,
                                std::span<const std::string_view> args) {
  const std::string_view program = args.empty() ? std::string_view() : args.front();
  const auto words = args.empty() ? args : args.subspan(1);
  std::vector<Item> items = classify(command_line, words);
  const std::size_t count = items.size();
  Parse parse{.command_line = command_line,
              .words = words,
              .items = std::move(items),
              .consumed = std::vector<bool>(count)};

  Options opts;
  const std::optional<Message> port_error = take_port(parse, opts);
  std::optional<std::size_t> left_over;
  for (std::size_t i = 0; i < parse.items.size() && !left_over; ++i) {
    if (!parse.consumed[i] && parse.items[i].kind != Kind::marker) left_over = i;
  }
  if (!port_error && !left_over) return opts;

  const bool help = std::ranges::any_of(
      parse.items, [&](const Item& item) { return names(item, command_line.help); });
  if (help) return HelpScreen{help_screen(command_line, program_name(program))};
  if (port_error) return argument_error(*port_error);
  return argument_error(left_over_message(parse, *left_over));
}

Options parse_or_exit(const CommandLine& command_line, std::span<char* const> args) {
  const std::vector<std::string_view> words(args.begin(), args.end());
  const ParseOutcome outcome = parse_command_line(command_line, words);
  if (const auto* opts = std::get_if<Options>(&outcome)) return *opts;
  if (const auto* help = std::get_if<HelpScreen>(&outcome)) {
    errno = 0;
    if (write_all(1, help->text)) std::exit(0);
    write_report(wrap_os_error(errno != 0 ? errno : EIO));
    std::exit(1);
  }
  (void)write_all(2, for_stderr(std::get<ArgumentError>(outcome).text, kErrorPriority));
  std::exit(1);
}

}  // namespace kestrum
