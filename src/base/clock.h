// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's clock: monotonic, read by the server loop and passed down as
// `now`, so that code below the loop never reads a clock of its own.
#pragma once

#include <chrono>

namespace kestrum {

using Clock = std::chrono::steady_clock;

}  // namespace kestrum
