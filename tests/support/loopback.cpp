// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>

namespace kestrum::testing {

sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr.s_addr = htonl(address);
  return out;
}

UdpClient::UdpClient(std::uint8_t last_octet) : octets{127, 0, 0, last_octet} {
  if (!socket.bind(0, 0x7F000000u | last_octet)) port = socket.local_port();
}

void UdpClient::send(const std::vector<std::uint8_t>& data, std::uint16_t to_port,
                     std::uint32_t to) const {
  socket.send_to(std::as_bytes(std::span(data.data(), data.size())), socket_address(to, to_port));
}

namespace {

// The next datagram at `socket` within `timeout`, or nullopt.
std::optional<std::vector<std::uint8_t>> receive_one(const UdpSocket& socket,
                                                     std::chrono::milliseconds timeout) {
  pollfd ready{.fd = socket.fd(), .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> UdpClient::receive(
    std::chrono::milliseconds timeout) const {
  return receive_one(socket, timeout);
}

bool has_ipv6_loopback() {
  UdpSocket probe;
  return !probe.bind6(0, in6addr_loopback);
}

UdpClient6::UdpClient6() {
  if (!socket.bind6(0, in6addr_loopback)) port = socket.local_port();
}

void UdpClient6::send(const std::vector<std::uint8_t>& data, std::uint16_t to_port) const {
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(to_port);
  to.sin6_addr = in6addr_loopback;
  socket.send_to(std::as_bytes(std::span(data.data(), data.size())), to);
}

std::optional<std::vector<std::uint8_t>> UdpClient6::receive(
    std::chrono::milliseconds timeout) const {
  return receive_one(socket, timeout);
}

std::uint16_t free_udp_port() {
  UdpSocket probe;
  if (probe.bind(0, INADDR_ANY)) return 0;
  return probe.local_port();
}

std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

bool wait_until_serving(std::uint16_t server_port, std::chrono::milliseconds timeout) {
  UdpSocket socket;
  if (socket.bind(0, INADDR_LOOPBACK)) return false;
  const sockaddr_in server = socket_address(INADDR_LOOPBACK, server_port);
  const std::byte probe{0x5A};
  for (const auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline;) {
    socket.send_to(std::span(&probe, 1), server);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::byte echo{};
    if (::recv(socket.fd(), &echo, 1, MSG_DONTWAIT) == 1 && echo == probe) return true;
  }
  return false;
}

std::uint64_t udp_socket_drops(std::uint16_t port) {
  // The local address is the second field, as hex address:port; the drop
  // count is the last. IPv6 sockets have a table of their own.
  std::uint64_t drops = 0;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, field, last;
      fields >> slot >> local;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      unsigned bound = 0;
      std::from_chars(local.data() + colon + 1, local.data() + local.size(), bound, 16);
      if (bound != port) continue;
      while (fields >> field) last = field;
      std::uint64_t count = 0;
      std::from_chars(last.data(), last.data() + last.size(), count);
      drops += count;
    }
  }
  return drops;
}

}  // namespace kestrum::testing
