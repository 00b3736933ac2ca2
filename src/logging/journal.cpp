// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace kestrum {
namespace {

// A decimal number that is all of `text`.
template <typename Number>
bool parse_whole(std::string_view text, Number& number) {
  // The end pointer lets the last check require that from_chars used every byte, so text such as
  // "12x" or "12 " fails instead of parsing as its leading number.
  const char* end = text.data() + text.size();
  // A number too large for the type gives result_out_of_range, so it fails as well.
  const auto [rest, error] = std::from_chars(text.data(), end, number);
  return !text.empty() && error == std::errc{} && rest == end;
}

}  // namespace

bool names_file(std::string_view journal_stream, dev_t device, ino_t inode) {
  // Only the first colon splits the value; in "8:1:2" the inode part "1:2" is not a whole number,
  // so the match fails.
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  dev_t named_device = 0;
  ino_t named_inode = 0;
  return parse_whole(journal_stream.substr(0, colon), named_device) &&
         parse_whole(journal_stream.substr(colon + 1), named_inode) && named_device == device &&
         named_inode == inode;
}

bool stderr_is_journal() {
  // The static local is set up once, at the first call; later changes to the environment or to
  // descriptor 2 are not seen.
  static const bool journal = [] {
    const char* value = std::getenv("JOURNAL_STREAM");
    // fstat on descriptor 2 checks the file actually written to; when descriptor 2 is closed,
    // fstat fails and the answer is false.
    struct stat file {};
    return value != nullptr && ::fstat(2, &file) == 0 &&
           names_file(value, file.st_dev, file.st_ino);
  }();
  return journal;
}

void append_prefixed_lines(std::string& out, std::string_view text, std::string_view prefix) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Each piece keeps its line feed, so "a\nb" becomes prefix, "a\n", prefix, "b", while "a\n"
    // gives one piece and no empty prefixed line after it.
    const std::size_t size = end == std::string_view::npos ? text.size() : end + 1;
    out += prefix;
    out += text.substr(0, size);
    text.remove_prefix(size);
  }
}

std::string for_stderr(std::string_view text, std::string_view priority) {
  if (!stderr_is_journal()) return std::string(text);
  std::string prefixed;
  // The reserve allows for eight lines' worth of prefixes; more lines only grow the string.
  prefixed.reserve(text.size() + 8 * priority.size());
  append_prefixed_lines(prefixed, text, priority);
  return prefixed;
}

}  // namespace kestrum
