// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/udp_socket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrum {

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int UdpSocket::bind(std::uint16_t port, in_addr_t address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address);
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return 0;
}

int UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) const {
  const timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000)};
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : errno;
}

namespace {

// Room for the one control message the socket asks for, IP_PKTINFO, aligned
// as control messages must be.
union PacketInfoBuffer {
  cmsghdr align;
  char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// The header's destination address from the IP_PKTINFO message of a received
// datagram; 0.0.0.0 when there is none.
in_addr packet_destination(const msghdr& message) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info.ipi_addr;
    }
  }
  return in_addr{};
}

}  // namespace

UdpSocket::Received UdpSocket::receive(std::span<std::byte> buffer, sockaddr_storage& from) const {
  iovec io{.iov_base = buffer.data(), .iov_len = buffer.size()};
  PacketInfoBuffer control;
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  const ssize_t n = ::recvmsg(fd_, &message, 0);
  if (n < 0) return {.size = 0, .error = errno};
  return {
      .size = static_cast<std::size_t>(n), .error = 0, .destination = packet_destination(message)};
}

bool UdpSocket::send_to(std::span<const std::byte> data, const sockaddr_in& to) const {
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) >= 0;
}

std::optional<std::uint32_t> UdpSocket::receive_queue_drops() const {
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t size = sizeof meminfo;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &size) != 0) return std::nullopt;
  if (size <= SK_MEMINFO_DROPS * sizeof(std::uint32_t)) return std::nullopt;
  return meminfo[SK_MEMINFO_DROPS];
}

std::size_t UdpSocket::send_each(std::span<const Reply> replies) const {
  std::size_t failed = 0;
  for (const Reply& reply : replies) failed += send_to(reply.data(), reply.to) ? 0 : 1;
  return failed;
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace kestrum
