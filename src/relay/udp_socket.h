// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's UDP sockets: a move-only owner of one datagram descriptor, of
// IPv4 or, for the relay's second listener, of IPv6.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/os_error.h"
#include "relay/reply.h"

namespace kestrum {

// Room for the datagrams of one receive: up to `kSize` of them, each with its
// buffer, its source and the control message that tells its destination.
// About 270 KiB, allocated once and reused for every receive; the message
// headers point into it, so it is neither copied nor moved.
class ReceiveBatch {
 public:
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kBufferSize = 4096;  // a longer datagram is truncated to it

  ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // How many datagrams the last receive stored, in arrival order.
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<const std::byte> data(std::size_t i) const;
  [[nodiscard]] const sockaddr_storage& source(std::size_t i) const { return slots_[i].source; }
  // The address the datagram was sent to; 0.0.0.0 unless the socket
  // reports destinations.
  [[nodiscard]] in_addr destination(std::size_t i) const { return packet_info(i).ipi_addr; }
  // The relay's address that a reply to it leaves from: the destination, or
  // the receiving interface's address when that was a broadcast one;
  // 0.0.0.0 unless the socket reports destinations.
  [[nodiscard]] in_addr local(std::size_t i) const { return packet_info(i).ipi_spec_dst; }
  // Both, from one look at the datagram's control message; all zero unless
  // the socket reports destinations.
  [[nodiscard]] in_pktinfo packet_info(std::size_t i) const;
  // The same for a datagram received on an IPv6 socket: its destination in
  // `ipi6_addr` (IPV6_PKTINFO); all zero unless the socket reports them.
  [[nodiscard]] in6_pktinfo packet_info6(std::size_t i) const;

  // Forgets the last receive, as a turn that received nothing has.
  void clear();

 private:
  friend class UdpSocket;
  // Gives the `i`th header its full name and control lengths back.
  void reset(std::size_t i);

  struct Slot {
    std::array<std::byte, kBufferSize> buffer;
    sockaddr_storage source;
    // Room for either family's message; IPv6's is the larger.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control;
    iovec io;
  };
  std::vector<Slot> slots_;
  std::vector<mmsghdr> headers_;
  std::size_t size_ = 0;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Opens a UDP socket bound to `address`:`port` (0.0.0.0 unless given).
  // The error of the failing `socket` or `bind`, if one fails.
  OsError bind(std::uint16_t port, in_addr_t address = INADDR_ANY);

  // Opens an IPv6 UDP socket bound to `address`:`port` ([::] unless given),
  // for IPv6 alone (IPV6_V6ONLY), so that IPv4 datagrams never arrive on it
  // as mapped addresses but at the IPv4 socket on the same port. The error
  // of the failing `socket`, `setsockopt` or `bind`, if one fails.
  OsError bind6(std::uint16_t port, const in6_addr& address = in6addr_any);

  // Has each received datagram's destination address reported (IP_PKTINFO),
  // which costs every datagram received a control message, so only the
  // relay asks for it. The error of the failing `setsockopt`, if it fails.
  OsError report_destinations() const;
  // The same for an IPv6 socket (IPV6_RECVPKTINFO).
  OsError report_destinations6() const;

  // The error of the failing `setsockopt`, if it fails.
  OsError set_receive_timeout(std::chrono::microseconds timeout) const;

  // Waits for a datagram as long as the receive timeout allows, then takes
  // those already queued behind it without waiting, up to a full batch
  // (`recvmmsg` with MSG_WAITFORONE). An idle receive (see `is_idle`) stores
  // nothing and is no error; any other failure of `recvmmsg` stores nothing
  // and is returned, and the socket cannot go on. An error met after the
  // first datagram is reported by the next call, once the datagrams before
  // it are handled.
  // With `wait` false it does not wait at all: nothing queued is an idle
  // receive (for a socket the caller has seen readable, as when it waits on
  // two at once).
  OsError receive_batch(ReceiveBatch& batch, bool wait = true) const;

  // Whether a receive that failed with `error` only found nothing to take:
  // the timeout ran out (EAGAIN, EWOULDBLOCK, ETIMEDOUT) or the wait was
  // interrupted (EINTR).
  [[nodiscard]] static bool is_idle(int error);

  // Sends one datagram; false when the socket refused it. Failures are the
  // caller's to count and otherwise ignore.
  bool send_to(std::span<const std::byte> data, const sockaddr_in& to) const;
  bool send_to(std::span<const std::byte> data, const sockaddr_in6& to) const;

  // Sends the replies in order with as few `sendmmsg` calls as they take:
  // one, unless a send fails. A reply with a `from` address leaves from it
  // (IP_PKTINFO); the others from the address the route gives. A reply whose send fails is skipped, never
  // tried again, and the replies after it are still sent, as sending them one
  // at a time would. Returns how many failed.
  [[nodiscard]] std::size_t send_batch(std::span<const Reply> replies) const;
  // The same on an IPv6 socket: a reply with a `from` address other than ::
  // leaves from it (IPV6_PKTINFO's `ipi6_addr`, no interface).
  [[nodiscard]] std::size_t send_batch(std::span<const Reply6> replies) const;

  // The locally bound port, for a socket bound to port 0; either family.
  [[nodiscard]] std::uint16_t local_port() const;

  // Datagrams the kernel dropped because the receive queue was full (the
  // socket's drop counter, 32 bits wide), or nullopt when it cannot be read.
  // Safe to call from any thread.
  [[nodiscard]] std::optional<std::uint32_t> receive_queue_drops() const;

  [[nodiscard]] int fd() const { return fd_; }

 private:
  // Takes `fd` in place of the socket it held when its set-up succeeded
  // (`ready`), else closes it and returns the error in errno.
  OsError adopt(int fd, bool ready);

  int fd_ = -1;
};

}  // namespace kestrum
