// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the relay and a STUN server send a peer, as it arrives: for the
// tests that drive a Peer.
#pragma once

#include <array>
#include <cstddef>
#include <kestrum/peer.hpp>
#include <vector>

#include "peer/datagrams.h"
#include "peer/stun.h"

namespace kestrum::peer {

// `endpoint` at the next IPv4 address: its last octet one up, wrapping.
inline Endpoint next_address(Endpoint endpoint) {
  std::array<std::uint8_t, 4> ip = endpoint.ip.ipv4();
  ++ip[3];
  endpoint.ip = ip;
  return endpoint;
}

// The relay's introduction of `intro`, as a relay of its family sends it: 8
// bytes for an IPv4 peer, 20 for an IPv6 one.
inline std::vector<std::byte> introduction_datagram(const Introduction& intro) {
  const std::span<const std::uint8_t> octets = intro.ip.octets();
  std::vector<std::byte> out(4 + octets.size());
  write_u16(out, 0, intro.port);
  write_u16(out, 2, intro.nat_port);
  for (std::size_t i = 0; i < octets.size(); ++i) out[4 + i] = std::byte{octets[i]};
  return out;
}

// A Binding success response to `transaction` naming `address` in an
// XOR-MAPPED-ADDRESS: family 1 for an IPv4 address, xored with the magic
// cookie; family 2 for an IPv6 one, xored with the cookie and the transaction.
inline std::vector<std::byte> binding_response(const StunTransaction& transaction,
                                               Endpoint address) {
  const auto request = stun_binding_request(transaction);
  std::vector<std::byte> out(request.begin(), request.end());
  const bool ipv6 = address.ip.is_ipv6();
  out[0] = std::byte{0x01};
  out[3] = std::byte(ipv6 ? 24 : 12);
  for (const int b : {0x00, 0x20, 0x00, ipv6 ? 0x14 : 0x08, 0x00, ipv6 ? 0x02 : 0x01}) {
    out.push_back(std::byte(b));
  }
  const auto port = static_cast<std::uint16_t>(address.port ^ 0x2112);
  out.push_back(std::byte(port >> 8));
  out.push_back(std::byte(port & 0xFF));
  // The cookie and the transaction id: request bytes 4 to 19.
  const std::span<const std::uint8_t> octets = address.ip.octets();
  for (std::size_t i = 0; i < octets.size(); ++i) {
    out.push_back(std::byte{octets[i]} ^ request[4 + i]);
  }
  return out;
}

}  // namespace kestrum::peer
