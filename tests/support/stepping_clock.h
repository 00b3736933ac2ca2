// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A clock for the server loop under test: the time the test sets, moved on by
// `step` at each reading, so that a slice of the expiry pass takes time of its
// own. One clock per program: the loop takes a plain function.
#pragma once

#include "base/clock.h"

namespace kestrum::testing {

struct SteppingClock {
  static inline Clock::time_point now{};
  static inline Clock::duration step{};
  static Clock::time_point read() {
    const Clock::time_point t = now;
    now += step;
    return t;
  }
};

}  // namespace kestrum::testing
