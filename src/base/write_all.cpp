// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace kestrum {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && errno == EBADF) {
      return true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kestrum
