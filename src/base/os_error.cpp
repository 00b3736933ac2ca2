// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/os_error.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "base/utf8.h"

// The XSI form of strerror_r, which fills the caller's buffer. glibc exports it
// under this name when, as in C++, the GNU variant is declared as strerror_r.
extern "C" int __xpg_strerror_r(int error, char* buffer, std::size_t size) noexcept;

namespace kestrum {

std::string os_error_message(int error) {
  std::array<char, 128> buffer{};
  (void)__xpg_strerror_r(error, buffer.data(), buffer.size());
  return fmt::format("{} (os error {})", to_valid_utf8(buffer.data()), error);
}

}  // namespace kestrum
