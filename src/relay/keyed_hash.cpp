// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/keyed_hash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace kestrum {
namespace {

HashKey draw_key() {
  HashKey key{};
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  std::size_t filled = 0;
  while (filled < sizeof key) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof key - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here; a relay
      // whose tables anyone could flood is not worth running.
      std::abort();
    }
  }
  return key;
}

}  // namespace

const HashKey& process_hash_key() {
  static const HashKey key = draw_key();
  return key;
}

}  // namespace kestrum
