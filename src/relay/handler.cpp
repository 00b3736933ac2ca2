// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/handler.h"

#include <array>
#include <cstring>

#include "logging/log.h"
#include "relay/wire.h"

namespace kestrum {
namespace {

// An introduction: the peer's declared port, its NAT-mapped port, its address.
using Introduction = std::array<std::byte, 8>;

Introduction describe(std::uint16_t port, std::uint16_t nat_port, Ipv4 ip) {
  Introduction payload;
  write_u16(payload, 0, port);
  write_u16(payload, 2, nat_port);
  std::memcpy(payload.data() + 4, ip.octets.data(), 4);
  return payload;
}

}  // namespace

void handle_packet(const UdpSocket& socket, Connections& connections,
                   std::span<const std::byte> data, const sockaddr_storage& addr) {
  if (addr.ss_family != AF_INET) return;
  const auto& source = reinterpret_cast<const sockaddr_in&>(addr);
  const Ipv4 sender_ip = to_ipv4(source.sin_addr);
  const std::uint16_t sender_nat_port = ntohs(source.sin_port);

  switch (data.size()) {
    case 1:
      socket.send_to(data, source);
      return;
    case 2:
    case 8:
      break;
    default:
      log(LogLevel::warn, kTarget, "ignored packet of invalid length {} from {}:{}", data.size(),
          sender_ip, sender_nat_port);
      return;
  }

  const std::uint16_t sender_port = read_u16(data, 0);
  add_connection(connections, sender_ip, sender_port, sender_nat_port);
  if (data.size() == 2) return;

  Ipv4 target_ip;
  std::memcpy(target_ip.octets.data(), data.data() + 2, 4);
  const std::uint16_t target_port = read_u16(data, 6);
  const Connection* target = find_target(connections, target_ip, target_port);
  if (target == nullptr) {
    log(LogLevel::warn, kTarget, "client {}:{} (nat={}) requested unknown target: {}:{}", sender_ip,
        sender_port, sender_nat_port, target_ip, target_port);
    return;
  }
  log(LogLevel::info, kTarget, "client {}:{} (nat={}) requested target: {}:{} (nat={})", sender_ip,
      sender_port, sender_nat_port, target->ip, target->port, target->nat_port);
  socket.send_to(describe(target->port, target->nat_port, target->ip), source);
  socket.send_to(describe(sender_port, sender_nat_port, sender_ip),
                 to_sockaddr(target->ip, target->nat_port));
}

}  // namespace kestrum
