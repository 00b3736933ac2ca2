// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/line_reader.h"

#include <algorithm>

#include "peer/datagrams.h"

namespace kestrum::peer {

// One byte more than a message holds, for the '\r' of a "\r\n" line end.
constexpr std::size_t kKept = kMaxMessage + 1;

void LineReader::append(std::string_view part) {
  if (part.empty()) return;
  const std::size_t room = kKept - kept_.size();
  kept_.append(part.substr(0, room));
  dropped_ += part.size() - std::min(room, part.size());
  ends_in_cr_ = part.back() == '\r';
}

std::optional<InputLine> LineReader::take() {
  std::size_t size = kept_.size() + dropped_ - (ends_in_cr_ ? 1 : 0);
  std::optional<InputLine> line;
  if (size > 0) {
    line = InputLine{.size = size, .text = size <= kMaxMessage ? kept_.substr(0, size) : ""};
  }
  kept_.clear();
  dropped_ = 0;
  ends_in_cr_ = false;
  return line;
}

std::vector<InputLine> LineReader::feed(std::string_view chunk) {
  std::vector<InputLine> lines;
  for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
    append(chunk.substr(0, end));
    if (auto line = take()) lines.push_back(*std::move(line));
    chunk.remove_prefix(end + 1);
  }
  append(chunk);
  return lines;
}

std::optional<InputLine> LineReader::finish() { return take(); }

}  // namespace kestrum::peer
