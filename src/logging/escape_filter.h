// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The escape filter for uncoloured log lines: removes terminal escape and
// control sequences from a line and keeps its text.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrum {

// Splits one line into the maximal runs of bytes that survive filtering, in
// order. Dropped: ESC sequences, CSI sequences, OSC strings (ended by BEL or
// by ST, which is ESC and a backslash), DCS, SOS, PM and APC strings (ended
// by ST), C0 controls other than tab, line feed, form feed and carriage
// return, and DEL. Kept: every other byte outside a sequence, UTF-8 included.
//
// Inside an escape or CSI sequence, tab, form feed and carriage return are
// kept and the sequence goes on, as a terminal acts on them there; a byte of
// 0x80 or above cannot belong to such a sequence, so it ends the sequence and
// is kept. CAN and SUB end any sequence and are dropped. A line feed ends any
// sequence and is kept, so an unterminated string swallows at most the rest
// of its own line and never the line terminator. A filter serves one line: a
// sequence left open at its end cannot reach the next line, which gets a new
// filter.
//
// The runs are views into the line, which must outlive the filter.
class EscapeFilter {
 public:
  explicit EscapeFilter(std::string_view line) : rest_(line) {}

  // The next run of kept bytes, never empty; an empty view once the line is
  // used up.
  [[nodiscard]] std::string_view next_run();

 private:
  // The states of a VT-style parser that matter for dropping bytes; its
  // parameter, intermediate and ignore substates only matter for acting on a
  // sequence, which a filter never does.
  enum class State : std::uint8_t {
    ground,
    escape,               // after ESC
    escape_intermediate,  // after ESC and bytes 0x20-0x2F, until a final byte
    csi,                  // after ESC [, until a final byte 0x40-0x7E
    osc_string,           // after ESC ], until BEL or ST
    st_string,            // after ESC P, X, ^ or _ (DCS, SOS, PM, APC), until ST
  };

  // Moves the state on by `byte`; true when the byte is kept.
  bool step(unsigned char byte);

  std::string_view rest_;
  State state_ = State::ground;
};

}  // namespace kestrum
