// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace kestrum::testing {
namespace {

// A socket of `type`, bound to `address`:`port` (0: the system's choice).
// Closed on destruction.
class Bound {
 public:
  Bound(int type, in_addr_t address, std::uint16_t port)
      : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address);
    socklen_t size = sizeof where;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size) == 0) {
      port_ = ntohs(where.sin_port);
    }
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  ~Bound() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }  // 0 when the bind failed

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The relay binds 0.0.0.0, so a port a client holds on another loopback
// address is not free for it. With 400 ports of the ephemeral range held on
// 127.0.0.2, some of 400 ports probed on 127.0.0.1 alone are almost surely
// among them.
TEST(FreePort, IsFreeOnEveryAddressAsTheRelayAndTheMetricsListenerBindThem) {
  constexpr int kHeld = 400;
  constexpr in_addr_t kOtherLoopback = 0x7F000002u;
  const struct {
    const char* what;
    int type;
    std::uint16_t (*draw)();
  } kinds[] = {{"udp", SOCK_DGRAM, free_udp_port}, {"tcp", SOCK_STREAM, free_tcp_port}};
  for (const auto& kind : kinds) {
    std::vector<std::unique_ptr<Bound>> held;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(std::make_unique<Bound>(kind.type, kOtherLoopback, 0));
      ASSERT_NE(held.back()->port(), 0) << kind.what;
    }
    for (int i = 0; i < kHeld; ++i) {
      const std::uint16_t port = kind.draw();
      ASSERT_NE(port, 0) << kind.what;
      EXPECT_NE(Bound(kind.type, INADDR_ANY, port).port(), 0) << kind.what << " port " << port;
    }
  }
}

}  // namespace
}  // namespace kestrum::testing
