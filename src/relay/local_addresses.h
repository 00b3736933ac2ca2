// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's own addresses that datagrams have come to, numbered from 1 in
// the order first seen, so that a registry entry keeps where its client last
// registered in the four bits its stamp has for it (`Stamp`), and the
// introduction sent to that client can leave from there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/ipv6.h"
#include "base/wire.h"
#include "relay/connections.h"

namespace kestrum {

// `Address` is Ipv4 or Ipv6: each socket numbers its own.
template <class Address>
class BasicLocalAddresses {
 public:
  static constexpr std::size_t kSize = Stamp::kMaxAddress;

  // The number of `address`, which it gets now when it is new. 0 for
  // 0.0.0.0 or :: (the socket did not say where the datagram came to) and for a
  // new address once all kSize numbers are taken: a client registered there
  // gets its introductions from the address the kernel chooses. Numbers are
  // never given back, since entries may hold them; a host would have to take
  // kSize addresses in the relay's life for that to happen.
  [[nodiscard]] std::uint8_t number(const Address& address) {
    if (address == Address{}) return 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (addresses_[i] == address) return static_cast<std::uint8_t>(i + 1);
    }
    if (size_ == kSize) return 0;
    addresses_[size_++] = address;
    return static_cast<std::uint8_t>(size_);
  }

  // The address numbered `number`; 0.0.0.0 (::) for 0 or a number not given.
  [[nodiscard]] Address address(std::uint8_t number) const {
    return number == 0 || number > size_ ? Address{} : addresses_[number - 1];
  }

  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::array<Address, kSize> addresses_{};
  std::size_t size_ = 0;
};

using LocalAddresses = BasicLocalAddresses<Ipv4>;
using LocalAddresses6 = BasicLocalAddresses<Ipv6>;

}  // namespace kestrum
