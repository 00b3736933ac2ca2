// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the soak's rounds send: client addresses on loopback, the datagrams'
// fields, and a socket that sends from any of those addresses in batches.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/udp_socket.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::soak {

// The most datagrams a `ClientSocket` sends with one sendmmsg.
inline constexpr std::size_t kSendBatch = 64;
inline constexpr std::uint16_t kFirstDeclaredPort = 1000;

inline std::uint32_t client_address(std::size_t address) {
  // 127.x.y.z with z from 1 to 254, never 127.0.0.x: the prober's.
  const auto high = static_cast<std::uint32_t>(address / 254 + 256);
  return 0x7F000000u | high << 8 | static_cast<std::uint32_t>(address % 254 + 1);
}

// Where an address's clearings are counted: 127.0.0.0/8 has 2^24 addresses.
inline std::size_t address_index(std::uint32_t address) { return address & 0xFFFFFFu; }

inline std::uint16_t declared_port(std::size_t port_index) {
  return static_cast<std::uint16_t>(kFirstDeclaredPort + port_index);
}

inline void put_u16(std::span<std::uint8_t> out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value >> 8);
  out[offset + 1] = static_cast<std::uint8_t>(value);
}

// A small deterministic generator (xorshift64), so that every run sends the
// same datagrams.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  std::size_t below(std::size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % bound);
  }
};

// A UDP socket on 0.0.0.0 that sends datagrams from any loopback address
// (IP_PKTINFO) with one sendmmsg per window, and counts what comes back.
class ClientSocket {
 public:
  explicit ClientSocket(std::uint16_t relay_port)
      : relay_(testing::socket_address(INADDR_LOOPBACK, relay_port)) {
    if (socket_.bind(0)) std::abort();
    const int size = 4 << 20;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    port_ = socket_.local_port();
  }

  // Queues a datagram from `source`; `payload` is copied when it has up to 8
  // bytes and must otherwise stay alive until `send`.
  void add(std::uint32_t source, std::span<const std::uint8_t> payload) {
    Slot& slot = slots_[count_];
    if (payload.size() <= slot.bytes.size()) {
      std::ranges::copy(payload, slot.bytes.begin());
      slot.iov = {slot.bytes.data(), payload.size()};
    } else {
      slot.iov = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
    }
    cmsghdr* control = reinterpret_cast<cmsghdr*>(slot.control);
    control->cmsg_level = IPPROTO_IP;
    control->cmsg_type = IP_PKTINFO;
    control->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(control), &info, sizeof info);
    headers_[count_] = mmsghdr{.msg_hdr = {.msg_name = &relay_,
                                           .msg_namelen = sizeof relay_,
                                           .msg_iov = &slot.iov,
                                           .msg_iovlen = 1,
                                           .msg_control = slot.control,
                                           .msg_controllen = sizeof slot.control,
                                           .msg_flags = 0},
                               .msg_len = 0};
    ++count_;
    ++sent_;
  }

  void send() {
    for (std::size_t done = 0; done < count_;) {
      const int n =
          ::sendmmsg(socket_.fd(), headers_.data() + done, static_cast<unsigned>(count_ - done), 0);
      if (n < 0) {
        std::perror("sendmmsg");
        std::exit(2);
      }
      done += static_cast<std::size_t>(n);
    }
    count_ = 0;
  }

  // Counts the introductions waiting in the socket.
  void drain() {
    std::array<std::uint8_t, 64> buffer;
    for (ssize_t n; (n = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0;) {
      if (n == 8) ++introductions_;
    }
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::size_t sent() const { return sent_; }
  [[nodiscard]] std::size_t introductions() const { return introductions_; }

 private:
  struct Slot {
    std::array<std::uint8_t, 8> bytes;
    iovec iov;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  };

  UdpSocket socket_;
  sockaddr_in relay_;
  std::uint16_t port_ = 0;
  std::array<Slot, kSendBatch> slots_{};
  std::array<mmsghdr, kSendBatch> headers_{};
  std::size_t count_ = 0;
  std::size_t sent_ = 0;
  std::size_t introductions_ = 0;
};

// A relay of a round of its own, on a free port, writing its log to the
// file at `log_path` with every line in it (the rounds count them), and
// serving every datagram (the load comes from few endpoints, far over any
// one's budget); `env` adds to that. Nullopt, with the reason printed, when
// the file cannot be opened.
struct SoakRelay {
  testing::Child child;
  std::uint16_t port;
};
inline std::optional<SoakRelay> start_soak_relay(const std::string& log_path,
                                                 std::vector<std::string> env = {}) {
  env.insert(env.begin(),
             {"KESTRUM_LOG_STYLE=never", "KESTRUM_BUDGET=off", "KESTRUM_LOG_RATE=off"});
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    std::perror(log_path.c_str());
    return std::nullopt;
  }
  const std::uint16_t port = testing::free_udp_port();
  testing::Child child =
      testing::Child::start(KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)}, env,
                            testing::StderrTo::file, [log_fd] { ::dup2(log_fd, 2); });
  ::close(log_fd);
  return SoakRelay{.child = std::move(child), .port = port};
}

}  // namespace kestrum::soak
