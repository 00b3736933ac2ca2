// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The per-endpoint budget on the real relay: loops that a reply starts, with a
// second relay or with an echo service, end within the budget's burst, while
// ordinary clients are served in full. Each loop is first shown running with
// the budget off, so that the fixture is known to start one.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "base/wire.h"
#include "relay/udp_socket.h"
#include "support/capture.h"
#include "support/fd.h"
#include "support/forge.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The loops run against this budget: a slow rate, so that the bound holds
// however slowly a loaded machine runs a round trip (up to 1 s; at 20 a
// second a loop whose round trips took 50 ms under load ran on).
constexpr std::string_view kLoopBudget = "KESTRUM_BUDGET=1/100";
constexpr std::size_t kLoopBurst = 100;
// A loop that reaches this many datagrams runs on.
constexpr std::size_t kRunsOn = 5000;

constexpr Ipv4 kLoopback{{127, 0, 0, 1}};

// Calls `on_readable(i)` for every descriptor in `fds` with a datagram
// waiting, until `done` says so, nothing has arrived for 300 ms, or 10 s have
// passed.
void pump(std::span<pollfd> fds, const std::function<void(std::size_t)>& on_readable,
          const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!done() && Clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 300) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) != 0) on_readable(i);
    }
  }
}

// The fixed point: a client at 127.b.127.b : 127 * 256 + b, introduced to an
// echo service. The relay's introduction of the client, echoed back, is a
// request from the echo service for that same client.
struct EchoLoop {
  std::size_t client_received = 0;
  std::size_t echoed = 0;
};

EchoLoop run_echo_loop(std::string_view budget) {
  auto [relay, port] = start_relay({std::string(budget)});
  EXPECT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();

  UdpSocket echo;
  EXPECT_EQ(echo.bind(0, INADDR_LOOPBACK).code, 0);
  UdpSocket client;
  for (std::uint32_t b = 1; b < 50 && client.fd() < 0; ++b) {
    (void)client.bind(static_cast<std::uint16_t>(127 * 256 + b), 0x7F007F00u | b << 16 | b);
  }
  EXPECT_GE(client.fd(), 0) << "no free 127.b.127.b:127*256+b to bind";
  const sockaddr_in relay_address = to_sockaddr(kLoopback, port);

  const Bytes registration = u16(9);
  echo.send_to(std::as_bytes(std::span(registration)), relay_address);
  EXPECT_TRUE(relay.wait_for_stderr(
      fmt::format("setting mapping: 127.0.0.1:9 (nat={})", echo.local_port())))
      << relay.err();
  Bytes request = u16(4000);
  request.insert(request.end(), {127, 0, 0, 1, 0, 9});
  client.send_to(std::as_bytes(std::span(request)), relay_address);

  EchoLoop loop;
  std::array<pollfd, 2> fds{pollfd{.fd = echo.fd(), .events = POLLIN, .revents = 0},
                            pollfd{.fd = client.fd(), .events = POLLIN, .revents = 0}};
  pump(
      fds,
      [&](std::size_t i) {
        std::array<std::byte, 64> buffer;
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom((i == 0 ? echo : client).fd(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) return;
        const auto size = static_cast<std::size_t>(n);
        if (i == 1) {
          ++loop.client_received;
        } else {
          (void)echo.send_to(std::span(buffer).first(size), from);
          ++loop.echoed;
        }
      },
      [&] { return loop.client_received >= kRunsOn; });
  return loop;
}

TEST(BudgetEndToEnd, EchoServiceLoopEndsWithinTheBurst) {
  EXPECT_GE(run_echo_loop("KESTRUM_BUDGET=off").client_received, kRunsOn);

  // Each turn spends two of the echo service's datagrams at the relay (its
  // request and the answer to it), one of the client's.
  const EchoLoop loop = run_echo_loop(kLoopBudget);
  EXPECT_GE(loop.client_received, 10u);
  EXPECT_LE(loop.client_received, kLoopBurst);
  EXPECT_LE(loop.echoed, kLoopBurst);
}

// One forged probe from relay B's port to relay A's; the datagrams between the
// two are counted on the loopback interface.
std::size_t run_relay_loop(std::string_view budget) {
  const ForgingSender forger;
  const Fd sniffer(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
  EXPECT_TRUE(forger.ready());
  EXPECT_GE(sniffer.fd, 0);
  sockaddr_ll lo{};
  lo.sll_family = AF_PACKET;
  lo.sll_protocol = htons(ETH_P_IP);
  lo.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
  EXPECT_EQ(::bind(sniffer.fd, reinterpret_cast<const sockaddr*>(&lo), sizeof lo), 0);
  const int buffer_size = 8 << 20;
  ::setsockopt(sniffer.fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_size, sizeof buffer_size);

  auto [a, a_port] = start_relay({std::string(budget)});
  auto [b, b_port] = start_relay({std::string(budget)});
  EXPECT_TRUE(a.wait_for_stderr("Listening on port")) << a.err();
  EXPECT_TRUE(b.wait_for_stderr("Listening on port")) << b.err();

  EXPECT_TRUE(forger.send(INADDR_LOOPBACK, b_port, a_port, {0x42}));

  std::size_t between = 0;
  std::array<pollfd, 1> fds{pollfd{.fd = sniffer.fd, .events = POLLIN, .revents = 0}};
  pump(
      fds,
      [&](std::size_t) {
        std::array<std::uint8_t, 128> packet;
        sockaddr_ll from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(sniffer.fd, packet.data(), packet.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        // Loopback shows each packet leaving and arriving; count arrivals.
        if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_pkttype == PACKET_OUTGOING) return;
        iphdr ip;
        std::memcpy(&ip, packet.data(), sizeof ip);
        const std::size_t header = ip.ihl * 4u;
        if (ip.protocol != IPPROTO_UDP || static_cast<std::size_t>(n) < header + sizeof(udphdr)) {
          return;
        }
        udphdr udp;
        std::memcpy(&udp, packet.data() + header, sizeof udp);
        const std::array ports = {ntohs(udp.source), ntohs(udp.dest)};
        if (std::ranges::is_permutation(ports, std::array{a_port, b_port})) ++between;
      },
      [&] { return between >= kRunsOn; });
  return between;
}

TEST(BudgetEndToEnd, LoopBetweenTwoRelaysEndsWithinTheBurst) {
  if (!ForgingSender().ready()) {
    GTEST_SKIP() << "forging a datagram needs a raw socket (CAP_NET_RAW): " << std::strerror(errno);
  }
  EXPECT_GE(run_relay_loop("KESTRUM_BUDGET=off"), kRunsOn);

  // Each round trip spends two datagrams of the other relay at either relay.
  const std::size_t between = run_relay_loop(kLoopBudget);
  EXPECT_GE(between, 10u);
  EXPECT_LE(between, 2 * kLoopBurst);
}

// With the default budget: a client probing 20 times a second for 2 s, and
// 300 clients behind one address, each registering and sending 5 probes at
// once, 3,300 datagrams from that one address. Every probe is answered.
TEST(BudgetEndToEnd, OrdinaryClientsAreServedInFull) {
  auto [relay, port] = start_relay();
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();

  UdpClient prober(5);
  std::size_t answered = 0;
  for (std::uint8_t i = 0; i < 40; ++i) {
    const Clock::time_point next = Clock::now() + 50ms;
    prober.send({i}, port);
    answered += prober.receive(1s) == Bytes{i};
    std::this_thread::sleep_until(next);
  }
  EXPECT_EQ(answered, 40u);

  std::vector<UdpClient> clients;
  for (int i = 0; i < 300; ++i) clients.emplace_back(6);
  answered = 0;
  for (std::uint16_t i = 0; i < clients.size(); ++i) {
    clients[i].send(u16(static_cast<std::uint16_t>(1000 + i)), port);
    for (std::uint8_t k = 0; k < 5; ++k) clients[i].send({k}, port);
    for (std::uint8_t k = 0; k < 5; ++k) answered += clients[i].receive(1s) == Bytes{k};
  }
  EXPECT_EQ(answered, 1500u);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.6:1299")) << relay.err();
  const std::string log = relay.err();
  std::size_t registered = 0;
  for (std::size_t at = 0; (at = log.find("setting mapping: 127.0.0.6:", at)) != std::string::npos;
       ++at) {
    ++registered;
  }
  EXPECT_EQ(registered, 300u);
}

TEST(BudgetEndToEnd, FaultySettingWarnsOnceAndTheRelayStarts) {
  auto [relay, port] = start_relay({"KESTRUM_BUDGET=1000"});
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  const std::string err = relay.err();
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "warning: invalid KESTRUM_BUDGET '1000' (want RATE/BURST, each 1 to 1000000, or off; "
            "the default 200/200 applies), ignoring it\n");
  EXPECT_EQ(log_lines(err.substr(err.find('\n') + 1)),
            std::vector<std::string>{fmt::format("INFO  kestrum] Listening on port {}", port)});
}

}  // namespace
}  // namespace kestrum::testing
