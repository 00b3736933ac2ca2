// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Hashing of values that senders choose (addresses, ports), keyed with a
// secret drawn at start so that nobody outside can pick values that collide.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace kestrum {

// Two random words from getrandom, drawn once per process on first use.
struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

[[nodiscard]] const HashKey& process_hash_key();

// A 64-bit hash of `value` under `key`: the value, masked with the key, is
// multiplied by the other key word in 128 bits and the halves are folded, as
// seeded table hashes do. Not a cryptographic MAC: enough that collisions
// cannot be chosen without the key, at the cost of one multiplication.
[[nodiscard]] inline std::uint64_t keyed_hash(std::uint64_t value, const HashKey& key) {
  __extension__ using U128 = unsigned __int128;  // GCC's and clang's, on 64-bit targets
  const U128 product = static_cast<U128>(value ^ key.k0) * (key.k1 | 1);
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

[[nodiscard]] inline std::uint64_t keyed_hash(std::uint64_t value) {
  return keyed_hash(value, process_hash_key());
}

// The same over an IPv6 address's 16 octets: the first half hashed into the
// second, so that the addresses of one /64, which differ in the second
// half only, never collide, and those of different /64s only as the keyed
// hashes of their first halves do, which nobody outside can arrange.
[[nodiscard]] inline std::uint64_t keyed_hash(const std::array<std::uint8_t, 16>& octets) {
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, octets.data(), sizeof high);
  std::memcpy(&low, octets.data() + 8, sizeof low);
  return keyed_hash(keyed_hash(high) ^ low);
}

}  // namespace kestrum
