// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Operating-system errors as values: the errno of a failing call, and the one
// place where an errno becomes text.
#pragma once

#include <string>

namespace kestrum {

// The errno of a failing system call; a code of 0 is no error, so a result is
// tested like a flag: `if (const OsError error = socket.bind(port)) ...`.
struct [[nodiscard]] OsError {
  int code = 0;

  explicit operator bool() const { return code != 0; }
  friend bool operator==(OsError, OsError) = default;
};

// The C library's default-locale description of `error` (XSI strerror_r into
// a zeroed 128-byte buffer, invalid UTF-8 replaced by U+FFFD), then
// " (os error N)".
[[nodiscard]] std::string os_error_message(int error);

}  // namespace kestrum
