// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "support/forge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/loopback.h"

namespace kestrum::testing {

ForgingSender::ForgingSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}

ForgingSender::~ForgingSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool ForgingSender::send(std::uint32_t from, std::uint16_t from_port, std::uint16_t to_port,
                         const std::vector<std::uint8_t>& payload) const {
  std::vector<std::uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = htonl(from);
  ip.daddr = htonl(INADDR_LOOPBACK);
  udphdr udp{};
  udp.source = htons(from_port);
  udp.dest = htons(to_port);
  udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
  const sockaddr_in to = socket_address(INADDR_LOOPBACK, 0);
  return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(packet.size());
}

}  // namespace kestrum::testing
