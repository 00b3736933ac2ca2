// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "base/process_start.h"

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace kestrum {
namespace {

std::atomic<bool> hangup{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void note_hangup(int /*signal*/) { hangup.store(true, std::memory_order_relaxed); }

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, as the lower ones are open.
    if (::open("/dev/null", O_RDWR) != fd) std::abort();
  }
  (void)::signal(SIGPIPE, SIG_IGN);
  // SA_RESTART resumes the calls that can be resumed; the server loop's timed
  // receive cannot, and takes its EINTR for an idle turn.
  struct sigaction action {};
  action.sa_handler = note_hangup;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGHUP, &action, nullptr);
}

bool take_hangup() {
  return hangup.load(std::memory_order_relaxed) &&
         hangup.exchange(false, std::memory_order_relaxed);
}

HangupsBlocked::HangupsBlocked() {
  sigset_t hangups;
  sigemptyset(&hangups);
  sigaddset(&hangups, SIGHUP);
  (void)::pthread_sigmask(SIG_BLOCK, &hangups, &previous_);
}

HangupsBlocked::~HangupsBlocked() { (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace kestrum
