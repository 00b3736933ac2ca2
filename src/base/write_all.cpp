// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace kestrum {

bool write_all(int fd, std::string_view bytes) { return write_prefix(fd, bytes) == bytes.size(); }

std::size_t write_prefix(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && errno == EBADF) {
      return bytes.size();
    } else {
      return done;
    }
  }
  return done;
}

}  // namespace kestrum
