// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// How `kestrum-peer` shows text that another peer chose: nothing in it can
// drive the terminal or reorder the line it is printed on.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::peer {

// `text` with each byte of every control written as \xNN (lower-case hex):
// C0 controls and DEL, C1 controls both as raw bytes and as UTF-8
// (U+0080-U+009F), the bidirectional formatting characters (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), and every byte that does
// not start a well-formed UTF-8 sequence. Everything else stays as it is.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace kestrum::peer
