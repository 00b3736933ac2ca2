// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Numbers in the relay's settings.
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

}  // namespace kestrum
