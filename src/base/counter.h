// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A count that one thread changes and any thread may read, for the figures
// the relay reports about itself.
#pragma once

#include <atomic>
#include <cstdint>

namespace kestrum {

// Only the owning thread may call `add`, `subtract` and `set`: with one
// writer, a change is a relaxed load and store, which compiles to plain moves
// (no locked read-modify-write, no fence). A reader on another thread sees
// every value whole, at most a moment late.
class Counter {
 public:
  void add(std::uint64_t n = 1) { set(get() + n); }
  void subtract(std::uint64_t n) { set(get() - n); }
  void set(std::uint64_t value) { value_.store(value, std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace kestrum
