// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Numbers in the relay's settings, and the word that turns a limit off.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace kestrum {

// `text` as a decimal number from `min` to `max`: digits only, no sign or
// space around them; nullopt for anything else.
template <std::unsigned_integral Number>
[[nodiscard]] std::optional<Number> parse_decimal(std::string_view text, Number min, Number max) {
  Number value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// Whether `text` is "off", in any case of its letters.
[[nodiscard]] constexpr bool is_off(std::string_view text) {
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return text.size() == 3 && lower(text[0]) == 'o' && lower(text[1]) == 'f' &&
         lower(text[2]) == 'f';
}

}  // namespace kestrum
