// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's UDP socket: a move-only owner of one IPv4 datagram descriptor.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "relay/reply.h"

namespace kestrum {

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Opens a UDP socket bound to `address`:`port` (0.0.0.0 unless given) that
  // reports each datagram's destination address. Returns 0, or the errno of
  // the failing `socket`, `setsockopt` or `bind`.
  [[nodiscard]] int bind(std::uint16_t port, in_addr_t address = INADDR_ANY);

  // Returns 0, or the errno of the failing `setsockopt`.
  [[nodiscard]] int set_receive_timeout(std::chrono::microseconds timeout) const;

  struct Received {
    std::size_t size;       // bytes stored; a longer datagram is truncated to the buffer
    int error;              // 0, or the errno of the failing `recvmsg`
    in_addr destination{};  // the address the datagram was sent to (IP_PKTINFO)
  };

  // Waits for one datagram, as long as the receive timeout allows.
  [[nodiscard]] Received receive(std::span<std::byte> buffer, sockaddr_storage& from) const;

  // Sends one datagram; false when the socket refused it. Failures are the
  // caller's to count and otherwise ignore.
  bool send_to(std::span<const std::byte> data, const sockaddr_in& to) const;

  // Sends each reply in order with `send_to`; returns how many the socket
  // refused.
  [[nodiscard]] std::size_t send_each(std::span<const Reply> replies) const;

  // The locally bound port, for a socket bound to port 0.
  [[nodiscard]] std::uint16_t local_port() const;

  // Datagrams the kernel dropped because the receive queue was full (the
  // socket's drop counter, 32 bits wide), or nullopt when it cannot be read.
  // Safe to call from any thread.
  [[nodiscard]] std::optional<std::uint32_t> receive_queue_drops() const;

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace kestrum
