// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the reading of STUN Binding responses with whatever a server, or
// anyone at its endpoint, can send. Checked: an address is read only from a
// Binding success response to our own transaction whose length field is the
// datagram's, only of the family asked for, and never for any other
// transaction.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "peer/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum::peer;
  const auto bytes = std::as_bytes(std::span(data, size));
  const StunTransaction ours = {std::byte{1}, std::byte{2},  std::byte{3},  std::byte{4},
                                std::byte{5}, std::byte{6},  std::byte{7},  std::byte{8},
                                std::byte{9}, std::byte{10}, std::byte{11}, std::byte{12}};
  for (const Address::Family family : {Address::Family::ipv4, Address::Family::ipv6}) {
    const auto address = parse_stun_binding_response(bytes, ours, family);
    if (!address) continue;
    CHECK(address->ip.family() == family);
    CHECK(size >= 20 && size % 4 == 0);
    CHECK(data[0] == 0x01 && data[1] == 0x01);
    CHECK((std::size_t{data[2]} << 8 | data[3]) == size - 20);
    CHECK(std::ranges::equal(bytes.subspan(8, 12), ours));
    for (std::size_t i = 0; i < ours.size(); ++i) {
      StunTransaction theirs = ours;
      theirs[i] ^= std::byte{0x80};
      CHECK(!parse_stun_binding_response(bytes, theirs, family));
    }
  }
  return 0;
}
