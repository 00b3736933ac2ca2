// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/printable.h"

#include <fmt/format.h>

#include <optional>

#include "base/utf8.h"

namespace kestrum::peer {
namespace {

constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::optional<Utf8Char> c = utf8_first_char(text);
    const std::size_t length = c ? c->length : 1;
    if (c && !is_control(c->code_point)) {
      out += text.substr(0, length);
    } else {
      for (const char byte : text.substr(0, length)) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(byte));
      }
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace kestrum::peer
