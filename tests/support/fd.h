// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A descriptor closed on destruction.
#pragma once

#include <unistd.h>

#include <utility>

namespace kestrum::testing {

struct Fd {
  explicit Fd(int value = -1) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace kestrum::testing
