// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/udp_socket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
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

OsError UdpSocket::adopt(int fd, bool ready) {
  if (!ready) {
    const OsError error{errno};
    ::close(fd);
    return error;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

OsError UdpSocket::bind(std::uint16_t port, in_addr_t address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError{errno};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(address);
  return adopt(fd, ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0);
}

OsError UdpSocket::bind6(std::uint16_t port, const in6_addr& address) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OsError{errno};
  const int on = 1;
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(port);
  local.sin6_addr = address;
  return adopt(fd, ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
                       ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0);
}

OsError UdpSocket::report_destinations() const {
  const int on = 1;
  return OsError{::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 0 : errno};
}

OsError UdpSocket::report_destinations6() const {
  const int on = 1;
  return OsError{::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) == 0 ? 0
                                                                                        : errno};
}

OsError UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) const {
  const timeval tv{.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000),
                   .tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000)};
  return OsError{::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : errno};
}

bool UdpSocket::is_idle(int error) {
  // The relay's one signal handler, SIGHUP's, only notes the signal, so EINTR
  // means a hangup or that the process was stopped and continued (job
  // control, a debugger, a container pause): an idle turn like the timeout,
  // not a reason to drop every registration.
  return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR;
}

namespace {

// The control message of `level` and `type` of a received datagram, as an
// `Info`; all zero when there is none.
template <typename Info, int kLevel, int kType>
Info control_message(const msghdr& message) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == kLevel && c->cmsg_type == kType) {
      Info info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info;
    }
  }
  return Info{};
}

// Room for the control message that makes a send leave from a given address.
template <typename Info>
using SourceControl = std::array<char, CMSG_SPACE(sizeof(Info))>;

// Puts `info` in `control` as the one control message of `header`.
template <typename Info, int kLevel, int kType>
void set_control(msghdr& header, SourceControl<Info>& control, const Info& info) {
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = kLevel;
  c->cmsg_type = kType;
  c->cmsg_len = CMSG_LEN(sizeof(Info));
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// The control message that makes a send leave from `from`: IP_PKTINFO with
// the source address in `ipi_spec_dst` and no interface, so that the route
// to the destination still chooses the interface.
void set_source(msghdr& header, SourceControl<in_pktinfo>& control, Ipv4 from) {
  in_pktinfo info{};
  std::memcpy(&info.ipi_spec_dst.s_addr, from.octets.data(), sizeof info.ipi_spec_dst.s_addr);
  set_control<in_pktinfo, IPPROTO_IP, IP_PKTINFO>(header, control, info);
}

// The same for IPv6: IPV6_PKTINFO with the source address in `ipi6_addr`
// and no interface.
void set_source(msghdr& header, SourceControl<in6_pktinfo>& control, const Ipv6& from) {
  in6_pktinfo info{};
  std::memcpy(&info.ipi6_addr, from.data(), sizeof info.ipi6_addr);
  set_control<in6_pktinfo, IPPROTO_IPV6, IPV6_PKTINFO>(header, control, info);
}

// Replies sent by one `sendmmsg` at most: two for each datagram of a batch.
constexpr std::size_t kSendChunk = 2 * ReceiveBatch::kSize;

// Sends `replies` on `fd` as `UdpSocket::send_batch` says, for either
// family: `Control` is the room for its source message, `kNoSource` the
// `from` that leaves the choice to the kernel.
template <typename Reply, typename Control, auto kNoSource>
std::size_t send_replies(int fd, std::span<const Reply> replies) {
  std::size_t failed = 0;
  std::array<mmsghdr, kSendChunk> headers;
  std::array<iovec, kSendChunk> io;
  alignas(cmsghdr) std::array<Control, kSendChunk> control;
  while (!replies.empty()) {
    const std::size_t count = std::min(replies.size(), kSendChunk);
    for (std::size_t i = 0; i < count; ++i) {
      const Reply& reply = replies[i];
      io[i] = iovec{.iov_base = const_cast<std::byte*>(reply.bytes.data()), .iov_len = reply.size};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = const_cast<decltype(reply.to)*>(&reply.to);
      headers[i].msg_hdr.msg_namelen = sizeof reply.to;
      headers[i].msg_hdr.msg_iov = &io[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      if (reply.from != kNoSource) set_source(headers[i].msg_hdr, control[i], reply.from);
    }
    // `sendmmsg` stops at the first send that fails and, when some went
    // before it, returns their number and drops the error: the one after
    // them is the one that failed.
    std::size_t done = 0;
    while (done < count) {
      const int sent =
          ::sendmmsg(fd, headers.data() + done, static_cast<unsigned>(count - done), 0);
      done += sent > 0 ? static_cast<std::size_t>(sent) : 0;
      if (done < count) {  // the failed one, skipped
        ++done;
        ++failed;
      }
    }
    replies = replies.subspan(count);
  }
  return failed;
}

}  // namespace

ReceiveBatch::ReceiveBatch() : slots_(kSize), headers_(kSize) {
  for (std::size_t i = 0; i < kSize; ++i) {
    Slot& slot = slots_[i];
    slot.io = iovec{.iov_base = slot.buffer.data(), .iov_len = slot.buffer.size()};
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = &slot.source;
    header.msg_iov = &slot.io;
    header.msg_iovlen = 1;
    header.msg_control = slot.control.data();
    reset(i);
  }
}

void ReceiveBatch::reset(std::size_t i) {
  msghdr& header = headers_[i].msg_hdr;
  header.msg_namelen = sizeof(sockaddr_storage);
  header.msg_controllen = slots_[i].control.size();
  header.msg_flags = 0;
}

std::span<const std::byte> ReceiveBatch::data(std::size_t i) const {
  return std::span(slots_[i].buffer).first(headers_[i].msg_len);
}

in_pktinfo ReceiveBatch::packet_info(std::size_t i) const {
  return control_message<in_pktinfo, IPPROTO_IP, IP_PKTINFO>(headers_[i].msg_hdr);
}

in6_pktinfo ReceiveBatch::packet_info6(std::size_t i) const {
  return control_message<in6_pktinfo, IPPROTO_IPV6, IPV6_PKTINFO>(headers_[i].msg_hdr);
}

void ReceiveBatch::clear() {
  // The kernel shortened these to what it stored in the headers it used;
  // the next receive starts afresh.
  for (std::size_t i = 0; i < size_; ++i) reset(i);
  size_ = 0;
}

OsError UdpSocket::receive_batch(ReceiveBatch& batch, bool wait) const {
  batch.clear();
  const int n = ::recvmmsg(fd_, batch.headers_.data(), ReceiveBatch::kSize,
                           wait ? MSG_WAITFORONE : MSG_WAITFORONE | MSG_DONTWAIT, nullptr);
  if (n < 0) return OsError{is_idle(errno) ? 0 : errno};
  batch.size_ = static_cast<std::size_t>(n);
  return {};
}

bool UdpSocket::send_to(std::span<const std::byte> data, const sockaddr_in& to) const {
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) >= 0;
}

bool UdpSocket::send_to(std::span<const std::byte> data, const sockaddr_in6& to) const {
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

std::size_t UdpSocket::send_batch(std::span<const Reply> replies) const {
  return send_replies<Reply, SourceControl<in_pktinfo>, Ipv4{}>(fd_, replies);
}

std::size_t UdpSocket::send_batch(std::span<const Reply6> replies) const {
  return send_replies<Reply6, SourceControl<in6_pktinfo>, Ipv6{}>(fd_, replies);
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  switch (local.ss_family) {
    case AF_INET:
      return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    default:
      return 0;
  }
}

}  // namespace kestrum
