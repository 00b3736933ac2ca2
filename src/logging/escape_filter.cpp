// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "logging/escape_filter.h"

#include <algorithm>
#include <array>

namespace kestrum {
namespace {

constexpr unsigned char kBel = 0x07;
constexpr unsigned char kLineFeed = 0x0A;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kDel = 0x7F;

// Tab, line feed, form feed and carriage return: the C0 controls a log line
// may keep.
constexpr bool is_kept_control(unsigned char byte) {
  return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D;
}

// The bytes the ground state keeps and stays in: everything but ESC, CAN,
// SUB, the other dropped C0 controls and DEL.
constexpr std::array<bool, 256> kKeptInGround = [] {
  std::array<bool, 256> kept{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    kept[byte] = byte >= 0x20 ? byte != kDel : is_kept_control(static_cast<unsigned char>(byte));
  }
  return kept;
}();

}  // namespace

bool EscapeFilter::step(unsigned char byte) {
  switch (byte) {
    case kLineFeed:
      state_ = State::ground;
      return true;
    case kCan:
    case kSub:
      state_ = State::ground;
      return false;
    case kEsc:
      state_ = State::escape;
      return false;
    default:
      break;
  }

  if (state_ == State::osc_string) {
    if (byte == kBel) state_ = State::ground;
    return false;
  }
  if (state_ == State::st_string) return false;
  if (byte < 0x20) return is_kept_control(byte);
  if (byte == kDel) return false;
  if (byte >= 0x80) {
    state_ = State::ground;
    return true;
  }

  // A byte from 0x20 to 0x7E.
  switch (state_) {
    case State::ground:
      return true;  // printable, by the checks above
    case State::escape:
      if (byte < 0x30) {
        state_ = State::escape_intermediate;
      } else if (byte == '[') {
        state_ = State::csi;
      } else if (byte == ']') {
        state_ = State::osc_string;
      } else if (byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
        state_ = State::st_string;
      } else {
        state_ = State::ground;
      }
      return false;
    case State::escape_intermediate:
      if (byte >= 0x30) state_ = State::ground;
      return false;
    case State::csi:
      if (byte >= 0x40) state_ = State::ground;
      return false;
    case State::osc_string:
    case State::st_string:
      break;
  }
  return false;
}

std::string_view EscapeFilter::next_run() {
  std::size_t start = 0;
  while (start < rest_.size() && !step(static_cast<unsigned char>(rest_[start]))) ++start;
  if (start == rest_.size()) {
    rest_ = {};
    return {};
  }
  std::size_t end = start + 1;
  for (; end < rest_.size(); ++end) {
    if (state_ == State::ground) {  // the common case, without the state machine
      const auto stop = std::find_if(rest_.begin() + end, rest_.end(), [](char c) {
        return !kKeptInGround[static_cast<unsigned char>(c)];
      });
      end = static_cast<std::size_t>(stop - rest_.begin());
      if (end == rest_.size()) break;
    }
    if (!step(static_cast<unsigned char>(rest_[end]))) break;
  }
  const std::string_view run = rest_.substr(start, end - start);
  // The byte at `end`, if any, has been stepped over and dropped.
  rest_.remove_prefix(end < rest_.size() ? end + 1 : end);
  return run;
}

}  // namespace kestrum
