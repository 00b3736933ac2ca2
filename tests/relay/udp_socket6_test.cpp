// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's IPv6 socket on [::1]: IPv6 alone at the IPv4 socket's port,
// destinations reported, replies from the address they name.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "base/ipv6.h"
#include "relay/udp_socket.h"
#include "support/loopback.h"

namespace kestrum {
namespace {

using ::kestrum::testing::kIpv6Loopback;
using Bytes = std::vector<std::uint8_t>;

class UdpSocket6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::kestrum::testing::has_ipv6_loopback()) {
      GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
    }
  }
};

// The IPv6 socket shares the IPv4 socket's port, takes no IPv4 datagram
// (IPV6_V6ONLY), and says which of its addresses each datagram came to.
TEST_F(UdpSocket6Test, SharesThePortWithIpv4AndTakesIpv6Alone) {
  UdpSocket relay;
  ASSERT_EQ(relay.bind(0).code, 0);
  UdpSocket relay6;
  ASSERT_EQ(relay6.bind6(relay.local_port()).code, 0);
  ASSERT_EQ(relay6.report_destinations6().code, 0);
  EXPECT_EQ(relay6.local_port(), relay.local_port());
  int only = 0;
  socklen_t size = sizeof only;
  ASSERT_EQ(::getsockopt(relay6.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &size), 0);
  EXPECT_EQ(only, 1);

  ::kestrum::testing::UdpClient client(2);
  ::kestrum::testing::UdpClient6 client6;
  client.send({0x04}, relay.local_port());
  client6.send({0x06}, relay.local_port());
  ReceiveBatch batch;
  ASSERT_EQ(relay6.receive_batch(batch, false).code, 0);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.data(0)[0], std::byte{0x06});
  EXPECT_EQ(batch.source(0).ss_family, AF_INET6);
  EXPECT_EQ(to_ipv6(batch.packet_info6(0).ipi6_addr), kIpv6Loopback);
  ASSERT_EQ(relay.receive_batch(batch, false).code, 0);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch.data(0)[0], std::byte{0x04});

  // Nothing more on either: a receive that does not wait is idle at once.
  EXPECT_EQ(relay6.receive_batch(batch, false).code, 0);
  EXPECT_EQ(batch.size(), 0u);
}

// A port that another program holds on IPv6 alone is not the relay's: the
// second bind fails with the system's error, which the relay reports.
TEST_F(UdpSocket6Test, APortTakenOnIpv6FailsTheBind) {
  UdpSocket holder;
  ASSERT_EQ(holder.bind6(0).code, 0);
  UdpSocket relay6;
  EXPECT_EQ(relay6.bind6(holder.local_port()).code, EADDRINUSE);
}

Reply6 reply(const sockaddr_in6& to, const Ipv6& from, std::uint8_t byte) {
  Reply6 out{.to = to, .from = from, .size = 1, .bytes = {}};
  out.bytes[0] = std::byte{byte};
  return out;
}

// Replies leave in order, from the address each names (IPV6_PKTINFO) or from
// the kernel's choice for ::; one from an address the machine does not have
// is refused, counted, and the ones after it still go.
TEST_F(UdpSocket6Test, RepliesLeaveFromTheirAddressAndARefusedOneIsSkipped) {
  UdpSocket relay6;
  ASSERT_EQ(relay6.bind6(0).code, 0);
  ::kestrum::testing::UdpClient6 client6;
  const sockaddr_in6 to = to_sockaddr6(kIpv6Loopback, client6.port);
  const Ipv6 not_ours{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
  const std::vector<Reply6> replies = {reply(to, kIpv6Loopback, 1), reply(to, not_ours, 2),
                                       reply(to, Ipv6{}, 3)};
  EXPECT_EQ(relay6.send_batch(replies), 1u);
  for (const std::uint8_t expected : {std::uint8_t{1}, std::uint8_t{3}}) {
    sockaddr_in6 from{};
    socklen_t size = sizeof from;
    std::uint8_t byte = 0;
    ASSERT_EQ(::recvfrom(client6.socket.fd(), &byte, 1, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &size),
              1);
    EXPECT_EQ(byte, expected);
    EXPECT_EQ(to_ipv6(from.sin6_addr), kIpv6Loopback);
    EXPECT_EQ(ntohs(from.sin6_port), relay6.local_port());
  }
  EXPECT_EQ(client6.receive(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace kestrum
