// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// UTF-8 checks and the lossy conversion used wherever outside bytes are shown
// to the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The length of the well-formed UTF-8 sequence that starts `text`, or 0 when
// `text` is empty or does not start with one.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// One character of UTF-8 text.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;  // in bytes
};

// The character that starts `text`; nothing when `text` is empty or does not
// start with a well-formed sequence.
[[nodiscard]] std::optional<Utf8Char> utf8_first_char(std::string_view text);

// `text` with each invalid sequence (each maximal prefix of a well-formed
// sequence that cannot be completed, or else a single byte) replaced by U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

// The number of characters in valid UTF-8 `text`.
[[nodiscard]] std::size_t utf8_length(std::string_view text);

// The characters of valid UTF-8 `text` (a byte that starts no sequence is
// taken as one character).
[[nodiscard]] std::u32string utf8_decode(std::string_view text);

}  // namespace kestrum
