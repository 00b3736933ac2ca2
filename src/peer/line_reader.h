// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Cuts the bytes read from standard input into the lines `kestrum-peer`
// sends, holding at most `kMaxMessage` + 1 bytes of an unfinished line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::peer {

struct InputLine {
  std::size_t size;  // of the whole line, without its line end ("\n" or "\r\n")
  std::string text;  // the line when `size` is at most `kMaxMessage`; empty otherwise
  friend bool operator==(const InputLine&, const InputLine&) = default;
};

class LineReader {
 public:
  // The lines that `chunk` completes, in order; empty lines are skipped.
  [[nodiscard]] std::vector<InputLine> feed(std::string_view chunk);

  // At the end of input: the unfinished last line, if it is not empty.
  [[nodiscard]] std::optional<InputLine> finish();

 private:
  void append(std::string_view part);
  std::optional<InputLine> take();

  std::string kept_;         // the unfinished line's first bytes
  std::size_t dropped_ = 0;  // its bytes beyond `kept_`
  bool ends_in_cr_ = false;  // its last byte is '\r'
};

}  // namespace kestrum::peer
