// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Runs the built relay and talks to it over loopback UDP.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "relay/udp_socket.h"
#include "support/capture.h"
#include "support/forge.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/scrape.h"

namespace kestrum::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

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

Bytes request(std::uint16_t declared, std::initializer_list<std::uint8_t> target_ip,
              std::uint16_t target_port) {
  Bytes out = u16(declared);
  out.insert(out.end(), target_ip);
  const Bytes port = u16(target_port);
  out.insert(out.end(), port.begin(), port.end());
  return out;
}

// The relay is bound to 0.0.0.0 and every address of 127.0.0.0/8 is the
// machine's: clients whose sockets are connected to 127.0.0.5 and 127.0.0.6,
// as a client behind a NAT that filters by source is, hear only datagrams
// from there. Each hears its echo, and each side of an introduction its own,
// the target's from the address it registered at.
TEST(RelayEndToEnd, RepliesLeaveFromTheAddressTheyWereAskedAt) {
  auto [relay, port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  UdpClient a(2), b(3);
  const auto connect_to = [&](const UdpClient& client, std::uint32_t address) {
    const sockaddr_in to = socket_address(address, port);
    ASSERT_EQ(::connect(client.socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
        << std::strerror(errno);
  };
  connect_to(a, 0x7F000005u);
  connect_to(b, 0x7F000006u);

  a.send({0x2A}, port, 0x7F000005u);
  EXPECT_EQ(a.receive(), Bytes{0x2A});
  b.send(u16(700), port, 0x7F000006u);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.3:700")) << relay.err();
  a.send(request(500, {127, 0, 0, 3}, 700), port, 0x7F000005u);
  EXPECT_EQ(a.receive(),
            (Bytes{0x02, 0xBC, std::uint8_t(b.port >> 8), std::uint8_t(b.port), 127, 0, 0, 3}));
  EXPECT_EQ(b.receive(),
            (Bytes{0x01, 0xF4, std::uint8_t(a.port >> 8), std::uint8_t(a.port), 127, 0, 0, 2}));
}

// The forged pair that used to start the relay talking to itself: a
// registration that seems to come from the relay's own address and port, then
// a request from there for that entry. From the relay's other loopback
// address too. Each is dropped with one line; a client registered before is
// still introduced correctly afterwards, and the relay stays quiet.
TEST(RelayEndToEnd, DatagramsForgedFromItsOwnAddressesAreDropped) {
  ForgingSender forger;
  if (!forger.ready()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW: " << std::strerror(errno);
  auto [relay, port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  UdpClient a(2), b(3);
  b.send(u16(700), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.3:700")) << relay.err();

  for (const std::uint32_t own : {0x7F000001u, 0x7F000002u}) {
    const auto octet = static_cast<std::uint8_t>(own & 0xFF);
    ASSERT_TRUE(forger.send(own, port, port, u16(port)));
    ASSERT_TRUE(forger.send(own, port, port, request(port, {127, 0, 0, octet}, port)));
  }
  a.send(request(500, {127, 0, 0, 3}, 700), port);
  EXPECT_EQ(a.receive(),
            (Bytes{0x02, 0xBC, std::uint8_t(b.port >> 8), std::uint8_t(b.port), 127, 0, 0, 3}));
  EXPECT_EQ(b.receive(),
            (Bytes{0x01, 0xF4, std::uint8_t(a.port >> 8), std::uint8_t(a.port), 127, 0, 0, 2}));
  // A second round trip gives a loop, had one started, time to show in the log.
  a.send({0x01}, port);
  EXPECT_EQ(a.receive(), Bytes{0x01});
  EXPECT_EQ(a.receive(100ms), std::nullopt);
  EXPECT_EQ(b.receive(100ms), std::nullopt);

  const std::string dropped = "WARN  kestrum] ignored packet from own address 127.0.0.{}:{}";
  EXPECT_EQ(log_lines(relay.err()),
            (Lines{
                fmt::format("INFO  kestrum] Listening on port {}", port),
                fmt::format("INFO  kestrum] setting mapping: 127.0.0.3:700 (nat={})", b.port),
                fmt::format(fmt::runtime(dropped), 1, port),
                fmt::format(fmt::runtime(dropped), 1, port),
                fmt::format(fmt::runtime(dropped), 2, port),
                fmt::format(fmt::runtime(dropped), 2, port),
                fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port),
                fmt::format("INFO  kestrum] client 127.0.0.2:500 (nat={}) requested target: "
                            "127.0.0.3:700 (nat={})",
                            a.port, b.port),
            }));
}

// The relay knows its interfaces' addresses from the start: in a namespace
// where an interface holds 192.0.2.1, a datagram forged from 192.0.2.1 at the
// relay's port is dropped, one from another port of that address served.
TEST(RelayEndToEnd, DatagramsForgedFromAnInterfacesAddressAreDropped) {
  std::string why;
  const auto ns = NetworkNamespace::create(
      {"link set lo up", "link add kt0 type veth peer name kt1", "address add 192.0.2.1/24 dev kt0",
       "link set kt0 up", "link set kt1 up"},
      why);
  if (!ns) GTEST_SKIP() << why;
  const std::uint16_t port = 14763;  // the namespace's ports are all free
  Child relay = Child::start(KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)},
                             relay_environment({}), StderrTo::file, [&] {
                               if (!ns->enter()) ::_exit(126);
                             });
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  std::unique_ptr<ForgingSender> forger;
  ASSERT_TRUE(ns->run([&] { forger = std::make_unique<ForgingSender>(); }));
  ASSERT_TRUE(forger->ready()) << std::strerror(errno);

  constexpr std::uint32_t kInterface = 0xC0000201u;  // 192.0.2.1
  ASSERT_TRUE(forger->send(kInterface, port, port, u16(500)));
  ASSERT_TRUE(forger->send(kInterface, port + 1, port, u16(500)));
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 192.0.2.1:500")) << relay.err();
  EXPECT_EQ(log_lines(relay.err()),
            (Lines{
                fmt::format("INFO  kestrum] Listening on port {}", port),
                fmt::format("WARN  kestrum] ignored packet from own address 192.0.2.1:{}", port),
                fmt::format("INFO  kestrum] setting mapping: 192.0.2.1:500 (nat={})", port + 1),
            }));
}

// The only test that waits for the real clock: the relay's expiry pass runs
// on it, the first one more than 15 seconds after the start. The rules of
// the passes, and which clients they clear when, are the server loop's
// tests on an injected clock.
TEST(RelayEndToEnd, ExpiryPassRunsOnTheRealClock) {
  const std::uint16_t metrics_port = free_tcp_port();
  const auto started = std::chrono::steady_clock::now();
  auto [relay, port] = start_relay({fmt::format("KESTRUM_METRICS=127.0.0.1:{}", metrics_port)});
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  const auto passes = [&] {
    return samples(body_of(ask(metrics_port, kScrape)))["kestrum_expiry_passes_total"];
  };
  ASSERT_EQ(passes(), "0") << relay.err();
  std::string seen = "0";
  for (const auto deadline = started + 25s;
       seen == "0" && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(250ms);
    seen = passes();
  }
  EXPECT_EQ(seen, "1") << relay.err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace kestrum::testing
