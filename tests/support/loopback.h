// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Talking to a server over loopback UDP: clients on addresses of their own,
// free ports, and what the kernel says of a server's socket. For the unit,
// end-to-end, soak and bench code alike.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay/udp_socket.h"

namespace kestrum::testing {

// The socket address of `address` (in host order, as 0x7F000001 for
// 127.0.0.1) and `port`.
[[nodiscard]] sockaddr_in socket_address(std::uint32_t address, std::uint16_t port);

// `value` as the two bytes a datagram carries it in, high first.
[[nodiscard]] inline std::vector<std::uint8_t> u16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A UDP client bound to 127.0.0.`last_octet` on a port of the system's choice.
struct UdpClient {
  explicit UdpClient(std::uint8_t last_octet);

  void send(const std::vector<std::uint8_t>& data, std::uint16_t port,
            std::uint32_t to = 0x7F000001u) const;

  // The next datagram within `timeout`, or nullopt.
  std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;

  UdpSocket socket;
  std::uint8_t octets[4];
  std::uint16_t port = 0;
};

// ::1, the IPv6 loopback address.
inline constexpr std::array<std::uint8_t, 16> kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};

// Whether the machine has IPv6 loopback: a UDP socket can be bound to [::1].
// Tests of the IPv6 listener skip without it.
[[nodiscard]] bool has_ipv6_loopback();

// A UDP client bound to [::1] on a port of the system's choice.
struct UdpClient6 {
  UdpClient6();

  void send(const std::vector<std::uint8_t>& data, std::uint16_t port) const;

  // The next datagram within `timeout`, or nullopt.
  std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;

  UdpSocket socket;
  std::uint16_t port = 0;
};

// A UDP port that was free a moment ago on every local address, as the
// relay binds it (0.0.0.0), so that no socket on any loopback address holds
// it; 0 when none could be had.
std::uint16_t free_udp_port();

// The same for TCP, for a listener such as the metrics server.
std::uint16_t free_tcp_port();

// Sends a probe to 127.0.0.1:`server_port` every 10 ms until the server
// echoes one; false after `timeout`.
[[nodiscard]] bool wait_until_serving(std::uint16_t server_port, std::chrono::milliseconds timeout);

// The datagrams the kernel has dropped so far at the UDP sockets bound to
// `port`, on any address of either family, from its tables (/proc/net/udp
// and udp6).
[[nodiscard]] std::uint64_t udp_socket_drops(std::uint16_t port);

}  // namespace kestrum::testing
