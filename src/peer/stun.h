// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// STUN Binding (RFC 5389): the request a peer sends to learn the address and
// port its datagrams leave its NAT from, and the reading of the answer. Both
// kinds of server answer: an RFC 5389 one with XOR-MAPPED-ADDRESS, an RFC 3489
// one (which takes the magic cookie for part of its 128-bit transaction id and
// echoes it) with MAPPED-ADDRESS.
#pragma once

#include <array>
#include <cstddef>
#include <kestrum/peer.hpp>
#include <optional>
#include <span>

namespace kestrum::peer {

// A Binding request without attributes: 20 bytes.
[[nodiscard]] std::array<std::byte, 20> stun_binding_request(const StunTransaction& transaction);

// The mapped address of a Binding success response to `transaction`: the
// header's type, length and magic cookie, the transaction id, and every
// attribute's length must hold. Only an address of `family` (the server's: what
// it saw this peer's datagrams come from) counts. XOR-MAPPED-ADDRESS wins over
// MAPPED-ADDRESS; of each the first that reads as an endpoint of `family`
// counts, so an attribute of the other family is passed over. Anything else, an
// error response included, is nullopt.
[[nodiscard]] std::optional<Endpoint> parse_stun_binding_response(
    std::span<const std::byte> data, const StunTransaction& transaction, Address::Family family);

}  // namespace kestrum::peer
