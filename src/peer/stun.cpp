// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/stun.h"

#include <algorithm>
#include <cstdint>

#include "base/wire.h"
#include "peer/turn.h"

namespace kestrum::peer {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

}  // namespace

std::array<std::byte, 20> stun_binding_request(const StunTransaction& transaction) {
  std::array<std::byte, turn::kHeader> request{};
  write_u16(request, 0, kBindingRequest);
  write_u16(request, 2, 0);
  write_u32(request, 4, turn::kMagicCookie);
  std::ranges::copy(transaction, request.begin() + 8);
  return request;
}

std::optional<Endpoint> parse_stun_binding_response(std::span<const std::byte> data,
                                                    const StunTransaction& transaction,
                                                    Address::Family family) {
  if (!turn::well_formed(data) || read_u16(data, 0) != kBindingSuccess ||
      !std::ranges::equal(data.subspan(8, 12), transaction)) {
    return std::nullopt;
  }
  std::optional<Endpoint> mapped;
  std::optional<Endpoint> xor_mapped;
  // An address of another family is passed over, as one that does not read.
  const auto of_family = [family](std::optional<Endpoint> address) {
    return address && address->ip.family() == family ? address : std::nullopt;
  };
  const bool whole = turn::for_each_attribute(
      data, [&](std::uint16_t type, std::span<const std::byte> value, std::size_t) {
        if (type == kXorMappedAddress && !xor_mapped) {
          xor_mapped = of_family(turn::read_address(value, transaction));
        }
        if (type == kMappedAddress && !mapped) {
          mapped = of_family(turn::read_mapped_address(value));
        }
        return true;
      });
  if (!whole) return std::nullopt;
  return xor_mapped ? xor_mapped : mapped;
}

}  // namespace kestrum::peer
