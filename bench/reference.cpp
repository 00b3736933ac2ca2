// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The yardstick for the relay's server loop: per datagram it makes exactly the
// system calls the relay's loop must make (set the 100 ms receive timeout,
// receive, send the replies) and does nothing else. It keeps no registry: an
// introduction request is answered from the request alone, which gives the
// relay's answer for clients that declare the port they are bound to, as the
// load generator's clients do.
//
// Usage: kestrum_reference PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kestrum_reference PORT\n", stderr);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("kestrum_reference");
    return 1;
  }

  std::array<unsigned char, 4096> buffer{};
  const timeval timeout{.tv_sec = 0, .tv_usec = 100'000};
  for (;;) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return 1;
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) continue;
      return 1;
    }
    if (from.ss_family != AF_INET) continue;
    const auto& source = reinterpret_cast<const sockaddr_in&>(from);
    if (n == 1) {
      (void)::sendto(fd, buffer.data(), 1, 0, reinterpret_cast<const sockaddr*>(&source),
                     sizeof source);
    } else if (n == 8) {
      // Declared port, target address, target port; the target's NAT-mapped
      // port is taken to be the port it declared. Ports stay in wire order.
      sockaddr_in target{};
      target.sin_family = AF_INET;
      std::memcpy(&target.sin_addr.s_addr, buffer.data() + 2, 4);
      std::memcpy(&target.sin_port, buffer.data() + 6, 2);

      std::array<unsigned char, 8> payload{};
      std::memcpy(payload.data(), buffer.data() + 6, 2);
      std::memcpy(payload.data() + 2, buffer.data() + 6, 2);
      std::memcpy(payload.data() + 4, buffer.data() + 2, 4);
      (void)::sendto(fd, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&source), sizeof source);

      std::memcpy(payload.data(), buffer.data(), 2);
      std::memcpy(payload.data() + 2, &source.sin_port, 2);
      std::memcpy(payload.data() + 4, &source.sin_addr.s_addr, 4);
      (void)::sendto(fd, payload.data(), payload.size(), 0,
                     reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
  }
}
