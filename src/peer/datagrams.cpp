// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/datagrams.h"

#include <algorithm>
#include <cstring>

namespace kestrum::peer {

std::array<std::byte, 1> probe_datagram(std::byte value) { return {value}; }

std::array<std::byte, 2> registration_datagram(std::uint16_t port) {
  return encode_registration(port);
}

std::vector<std::byte> introduction_request(std::uint16_t port, Endpoint target) {
  if (target.ip.is_ipv6()) {
    const auto request = encode_request6(port, target.ip.ipv6(), target.port);
    return {request.begin(), request.end()};
  }
  const auto request = encode_request(port, Ipv4{target.ip.ipv4()}, target.port);
  return {request.begin(), request.end()};
}

std::optional<RelayDatagram> parse_relay_datagram(std::span<const std::byte> data,
                                                  Address::Family family) {
  if (data.size() == kProbeSize) return ProbeEcho{.value = data[0]};
  const bool ipv6 = family == Address::Family::ipv6;
  if (!ipv6 && data.size() == kIntroductionSize) {
    return Introduction{
        .port = read_u16(data, 0), .nat_port = read_u16(data, 2), .ip = introduction_ip(data).octets};
  }
  if (ipv6 && data.size() == kIntroduction6Size) {
    const Address ip = Address::ipv6(introduction6_ip(data));
    // A mapped address would be an IPv4 peer's, which an IPv6 relay never introduces.
    if (!ip.is_ipv6()) return std::nullopt;
    return Introduction{.port = read_u16(data, 0), .nat_port = read_u16(data, 2), .ip = ip};
  }
  return std::nullopt;
}

std::vector<std::byte> peer_datagram(PeerKind kind, std::string_view text) {
  std::vector<std::byte> out(kPeerMagic.begin(), kPeerMagic.end());
  out.push_back(static_cast<std::byte>(kind));
  const auto bytes = std::as_bytes(std::span(text));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

bool has_peer_magic(std::span<const std::byte> data) {
  return data.size() >= kPeerMagic.size() &&
         std::ranges::equal(data.first(kPeerMagic.size()), kPeerMagic);
}

std::optional<PeerDatagram> parse_peer_datagram(std::span<const std::byte> data) {
  constexpr std::size_t kHeader = kPeerMagic.size() + 1;
  if (data.size() < kHeader || !has_peer_magic(data)) return std::nullopt;
  const auto kind = static_cast<PeerKind>(data[kPeerMagic.size()]);
  const auto rest = data.subspan(kHeader);
  switch (kind) {
    case PeerKind::hello:
    case PeerKind::answer:
    case PeerKind::goodbye:
      if (!rest.empty()) return std::nullopt;
      return PeerDatagram{.kind = kind, .text = {}};
    case PeerKind::message:
      if (rest.size() > kMaxMessage) return std::nullopt;
      return PeerDatagram{
          .kind = kind,
          .text = std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())};
  }
  return std::nullopt;
}

}  // namespace kestrum::peer
