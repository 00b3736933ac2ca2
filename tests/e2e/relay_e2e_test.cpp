// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay and talks to it over loopback UDP.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/udp_socket.h"
#include "support/capture.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

Bytes u16(std::uint16_t value) { return {std::uint8_t(value >> 8), std::uint8_t(value)}; }

TEST(RelayEndToEnd, EchoesRegistersAndIntroducesOverLoopback) {
  auto [relay, port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();

  UdpClient a(2), b(3);
  a.send({0xFF}, port);
  EXPECT_EQ(a.receive(), Bytes{0xFF});

  b.send(u16(700), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.3:700")) << relay.err();

  Bytes request = u16(500);
  request.insert(request.end(), {127, 0, 0, 3});
  const Bytes target_port = u16(700);
  request.insert(request.end(), target_port.begin(), target_port.end());
  a.send(request, port);

  EXPECT_EQ(a.receive(),
            (Bytes{0x02, 0xBC, std::uint8_t(b.port >> 8), std::uint8_t(b.port), 127, 0, 0, 3}));
  EXPECT_EQ(b.receive(),
            (Bytes{0x01, 0xF4, std::uint8_t(a.port >> 8), std::uint8_t(a.port), 127, 0, 0, 2}));

  a.send(Bytes(5000, 0), port);  // truncated to the 4096-byte buffer
  ASSERT_TRUE(relay.wait_for_stderr("ignored packet of invalid length 4096")) << relay.err();

  EXPECT_EQ(log_lines(relay.err()),
            (Lines{
                fmt::format("INFO  kestrum] Listening on port {}", port),
                fmt::format("INFO  kestrum] setting mapping: 127.0.0.3:700 (nat={})", b.port),
                fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port),
                fmt::format("INFO  kestrum] client 127.0.0.2:500 (nat={}) requested target: "
                            "127.0.0.3:700 (nat={})",
                            a.port, b.port),
                fmt::format("WARN  kestrum] ignored packet of invalid length 4096 from "
                            "127.0.0.2:{}",
                            a.port),
            }));
}

// The only test that waits for the real clock: an idle client is cleared by
// the expiry pass between 15 and about 30 seconds after its registration.
TEST(RelayEndToEnd, IdleClientIsClearedByTheExpiryPass) {
  auto [relay, port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  UdpClient a(4);
  // Taken before the send, so that it precedes the entry's own time stamp.
  const auto registered = std::chrono::steady_clock::now();
  a.send(u16(500), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.4:500")) << relay.err();

  ASSERT_TRUE(relay.wait_for_stderr("clearing mapping: 127.0.0.4 (all ports)\n", 35s))
      << relay.err();
  EXPECT_GE(std::chrono::steady_clock::now() - registered, 15s);
}

}  // namespace
}  // namespace kestrum::testing
