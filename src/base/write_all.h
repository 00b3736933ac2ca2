// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Writing a whole buffer to a descriptor, as the log lines and the fatal
// report need it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrum {

// Writes all of `bytes` to `fd`, continuing partial writes and repeating calls
// interrupted by a signal. A closed descriptor (EBADF) counts as success: the
// bytes are dropped. Returns false when a write fails otherwise or writes
// nothing; the rest of `bytes` is then abandoned.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

// The same, returning how many bytes of `bytes` were written before a write
// failed: all of them when none failed (or the descriptor is closed).
[[nodiscard]] std::size_t write_prefix(int fd, std::string_view bytes);

}  // namespace kestrum
