// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Giving up a capability in a process of the test's own (a child), so that
// a test run as root can see what an unprivileged relay sees.
#pragma once

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrum::testing {

// Drops `capability` from the calling thread's effective, permitted and
// inheritable sets for good, and from its bounding set, so that a program it
// then executes does not get it back as root would; false when the system
// refused. Without CAP_SETPCAP the bounding set stays, which matters only to
// root, which has it.
inline bool drop_capability(int capability) {
  (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (capability % 32);
  __user_cap_data_struct& word = data[capability / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace kestrum::testing
