// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/process_start.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>

namespace kestrum {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, as the lower ones are open.
    if (::open("/dev/null", O_RDWR) != fd) std::abort();
  }
  (void)::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kestrum
