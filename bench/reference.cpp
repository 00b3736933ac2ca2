// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The yardsticks for the relay's server loop. One at a time, per datagram it
// makes exactly the system calls a plain loop must make (set the 100 ms
// receive timeout, receive, send the replies); batched (--batched), per turn
// it sets the timeout, receives up to 64 datagrams with one recvmmsg
// (MSG_WAITFORONE) and sends their replies with one sendmmsg. Either does
// nothing else. It keeps no registry: an introduction request is answered from
// the request alone, which gives the relay's answer for clients that declare
// the port they are bound to, as the load generator's clients do.
//
// Usage: kestrum_reference PORT [--batched]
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
#include <string_view>

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kBufferSize = 4096;

// One reply: its bytes and where it goes.
struct Reply {
  sockaddr_in to;
  std::size_t size;
  std::array<unsigned char, 8> bytes;
};

// Appends the replies to the `n` bytes of `data` from `source` to `out`, at
// most two; returns how many.
std::size_t answer(const unsigned char* data, std::size_t n, const sockaddr_storage& from,
                   Reply* out) {
  if (from.ss_family != AF_INET) return 0;
  const auto& source = reinterpret_cast<const sockaddr_in&>(from);
  if (n == 1) {
    out[0] = Reply{.to = source, .size = 1, .bytes = {data[0]}};
    return 1;
  }
  if (n != 8) return 0;
  // Declared port, target address, target port; the target's NAT-mapped
  // port is taken to be the port it declared. Ports stay in wire order.
  sockaddr_in target{};
  target.sin_family = AF_INET;
  std::memcpy(&target.sin_addr.s_addr, data + 2, 4);
  std::memcpy(&target.sin_port, data + 6, 2);

  out[0] = Reply{.to = source, .size = 8, .bytes = {}};
  std::memcpy(out[0].bytes.data(), data + 6, 2);
  std::memcpy(out[0].bytes.data() + 2, data + 6, 2);
  std::memcpy(out[0].bytes.data() + 4, data + 2, 4);
  out[1] = Reply{.to = target, .size = 8, .bytes = {}};
  std::memcpy(out[1].bytes.data(), data, 2);
  std::memcpy(out[1].bytes.data() + 2, &source.sin_port, 2);
  std::memcpy(out[1].bytes.data() + 4, &source.sin_addr.s_addr, 4);
  return 2;
}

bool idle(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

int serve_one_at_a_time(int fd, const timeval& timeout) {
  std::array<unsigned char, kBufferSize> buffer{};
  std::array<Reply, 2> replies;
  for (;;) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return 1;
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) {
      if (idle(errno)) continue;
      return 1;
    }
    const std::size_t count =
        answer(buffer.data(), static_cast<std::size_t>(n), from, replies.data());
    for (std::size_t i = 0; i < count; ++i) {
      (void)::sendto(fd, replies[i].bytes.data(), replies[i].size, 0,
                     reinterpret_cast<const sockaddr*>(&replies[i].to), sizeof replies[i].to);
    }
  }
}

int serve_batched(int fd, const timeval& timeout) {
  static std::array<std::array<unsigned char, kBufferSize>, kBatch> buffers{};
  std::array<sockaddr_storage, kBatch> sources{};
  std::array<iovec, kBatch> receive_io{};
  std::array<mmsghdr, kBatch> received{};
  std::array<Reply, 2 * kBatch> replies;
  std::array<iovec, 2 * kBatch> send_io{};
  std::array<mmsghdr, 2 * kBatch> sends{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    receive_io[i] = iovec{.iov_base = buffers[i].data(), .iov_len = kBufferSize};
    received[i].msg_hdr.msg_name = &sources[i];
    received[i].msg_hdr.msg_iov = &receive_io[i];
    received[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return 1;
    for (mmsghdr& m : received) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    const int n = ::recvmmsg(fd, received.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (idle(errno)) continue;
      return 1;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      count += answer(buffers[i].data(), received[i].msg_len, sources[i], &replies[count]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      send_io[i] = iovec{.iov_base = replies[i].bytes.data(), .iov_len = replies[i].size};
      sends[i].msg_hdr.msg_name = &replies[i].to;
      sends[i].msg_hdr.msg_namelen = sizeof replies[i].to;
      sends[i].msg_hdr.msg_iov = &send_io[i];
      sends[i].msg_hdr.msg_iovlen = 1;
    }
    // A failed send is skipped; the rest still go.
    for (std::size_t done = 0; done < count;) {
      const int sent = ::sendmmsg(fd, &sends[done], static_cast<unsigned>(count - done), 0);
      done += (sent > 0 ? static_cast<std::size_t>(sent) : 0);
      if (done < count) ++done;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool batched = argc == 3 && std::string_view(argv[2]) == "--batched";
  if (argc != 2 && !batched) {
    std::fputs("usage: kestrum_reference PORT [--batched]\n", stderr);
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
  const timeval timeout{.tv_sec = 0, .tv_usec = 100'000};
  return batched ? serve_batched(fd, timeout) : serve_one_at_a_time(fd, timeout);
}
