// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/utf8.h"

namespace kestrum {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many bytes at the start of `text` belong to a sequence that is
// well-formed so far, and whether that sequence is complete. Follows the
// table of well-formed byte sequences of the Unicode standard (no overlong
// forms, no surrogates, nothing above U+10FFFF).
struct Prefix {
  std::size_t length;
  bool complete;
};

Prefix well_formed_prefix(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  std::size_t size = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < size; ++i) {
    if (i >= text.size()) return {i, false};
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool fits = i == 1 ? byte >= low && byte <= high : is_continuation(byte);
    if (!fits) return {i, false};
  }
  return {size, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const Prefix prefix = well_formed_prefix(text);
  return prefix.complete ? prefix.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // where the run of valid bytes not yet copied starts
  for (std::size_t at = 0; at < text.size();) {
    const Prefix prefix = well_formed_prefix(text.substr(at));
    if (!prefix.complete) {
      out.append(text.substr(copied, at - copied)).append(kReplacement);
      copied = at + prefix.length;
    }
    at += prefix.length;
  }
  out.append(text.substr(copied));
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t length = 0;
  for (const char byte : text) length += is_continuation(static_cast<unsigned char>(byte)) ? 0 : 1;
  return length;
}

std::optional<Utf8Char> utf8_first_char(std::string_view text) {
  const std::size_t length = utf8_sequence_length(text);
  if (length == 0) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  char32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
  }
  return Utf8Char{.code_point = c, .length = length};
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const auto c = utf8_first_char(text);
    out.push_back(c ? c->code_point : static_cast<unsigned char>(text[0]));
    text.remove_prefix(c ? c->length : 1);
  }
  return out;
}

}  // namespace kestrum
