// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's IPv6 listener (KESTRUM_IPV6=on), talked to over [::1] beside
// its IPv4 socket on 127.0.0.0/8; and without it, no IPv6 socket at all.
// Skipped where the machine has no IPv6 loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "relay/udp_socket.h"
#include "support/capture.h"
#include "support/fd.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/scrape.h"

namespace kestrum::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// The bytes of ::1, as datagrams carry it.
Bytes loopback6() { return Bytes(kIpv6Loopback.begin(), kIpv6Loopback.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Whether an IPv6 UDP socket (IPv6 alone) can be bound at `port`: nobody
// listens there on IPv6.
bool ipv6_port_free(std::uint16_t port) {
  UdpSocket probe;
  return !probe.bind6(port);
}

class Ipv6EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
  }
};

// With the listener on: a probe on [::1] is echoed; a registration and an
// introduction between two IPv6 clients give each the other's 20 bytes, in
// the requester-first order; another length is warned of; the log lines
// write the addresses in brackets; the IPv4 socket at the same port serves
// its clients meanwhile as ever, and its clients are not the IPv6 ones'.
TEST_F(Ipv6EndToEnd, EchoesRegistersAndIntroducesOverIpv6Loopback) {
  auto [relay, port] = start_relay({"KESTRUM_IPV6=on"});
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("listening on IPv6 too, at [::]:{}\n", port)))
      << relay.err();
  EXPECT_FALSE(ipv6_port_free(port));

  UdpClient6 a, b;
  UdpClient c(2);
  a.send({0xFF}, port);
  EXPECT_EQ(a.receive(), Bytes{0xFF});
  c.send({0xFE}, port);
  EXPECT_EQ(c.receive(), Bytes{0xFE});

  b.send(u16(700), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: [::1]:700")) << relay.err();
  c.send(u16(800), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.2:800")) << relay.err();

  a.send(concat({u16(500), loopback6(), u16(700)}), port);
  EXPECT_EQ(a.receive(), concat({u16(700), u16(b.port), loopback6()}));
  EXPECT_EQ(b.receive(), concat({u16(500), u16(a.port), loopback6()}));

  // An IPv4 client asking for the IPv4 one is introduced on IPv4, in 8 bytes.
  UdpClient d(3);
  d.send({0x01, 0x2C, 127, 0, 0, 2, 0x03, 0x20}, port);
  EXPECT_EQ(d.receive(),
            (Bytes{0x03, 0x20, std::uint8_t(c.port >> 8), std::uint8_t(c.port), 127, 0, 0, 2}));
  EXPECT_EQ(c.receive(),
            (Bytes{0x01, 0x2C, std::uint8_t(d.port >> 8), std::uint8_t(d.port), 127, 0, 0, 3}));

  a.send(Bytes(8, 0), port);  // an IPv4 request's length: not one on IPv6
  ASSERT_TRUE(relay.wait_for_stderr("ignored packet of invalid length 8")) << relay.err();
  a.send({0x5A}, port);  // served after everything before it
  EXPECT_EQ(a.receive(), Bytes{0x5A});
  EXPECT_EQ(b.receive(std::chrono::milliseconds(0)), std::nullopt);

  EXPECT_EQ(
      log_lines(relay.err()),
      (Lines{
          fmt::format("INFO  kestrum] Listening on port {}", port),
          fmt::format("INFO  kestrum] listening on IPv6 too, at [::]:{}", port),
          fmt::format("INFO  kestrum] setting mapping: [::1]:700 (nat={})", b.port),
          fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:800 (nat={})", c.port),
          fmt::format("INFO  kestrum] setting mapping: [::1]:500 (nat={})", a.port),
          fmt::format("INFO  kestrum] client [::1]:500 (nat={}) requested target: [::1]:700 "
                      "(nat={})",
                      a.port, b.port),
          fmt::format("INFO  kestrum] setting mapping: 127.0.0.3:300 (nat={})", d.port),
          fmt::format("INFO  kestrum] client 127.0.0.3:300 (nat={}) requested target: "
                      "127.0.0.2:800 (nat={})",
                      d.port, c.port),
          fmt::format("WARN  kestrum] ignored packet of invalid length 8 from [::1]:{}", a.port),
      }));
}

// An IPv6 client asking for an address that only an IPv4 client holds
// (::ffff:127.0.0.2, IPv4's 127.0.0.2 in IPv6 terms) finds no target: the
// families' registries are apart.
TEST_F(Ipv6EndToEnd, Ipv6ClientsAreNotIntroducedToIpv4Ones) {
  auto [relay, port] = start_relay({"KESTRUM_IPV6=on"});
  ASSERT_TRUE(relay.wait_for_stderr("listening on IPv6 too")) << relay.err();
  UdpClient c(2);
  c.send(u16(800), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.2:800")) << relay.err();
  UdpClient6 a;
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 2};
  a.send(concat({u16(500), mapped, u16(800)}), port);
  ASSERT_TRUE(relay.wait_for_stderr("requested unknown target")) << relay.err();
  EXPECT_EQ(a.receive(std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(c.receive(std::chrono::milliseconds(0)), std::nullopt);
}

// Without the setting, or with it off or not understood, the relay has no
// IPv6 socket: the port is free on IPv6, a probe to [::1] gets no echo, and
// the log is what it always was. A value not understood is warned of first.
TEST_F(Ipv6EndToEnd, OffNothingListensOnIpv6) {
  const struct {
    std::vector<std::string> env;
    Lines warnings;
  } cases[] = {
      {{}, {}},
      {{"KESTRUM_IPV6=off"}, {}},
      {{"KESTRUM_IPV6=yes"},
       {"warning: invalid KESTRUM_IPV6 'yes' (want on or off; the default off applies), "
        "ignoring it"}},
  };
  for (const auto& c : cases) {
    auto [relay, port] = start_relay(c.env);
    ASSERT_TRUE(wait_until_serving(port, std::chrono::seconds(5))) << relay.err();
    EXPECT_TRUE(ipv6_port_free(port));
    UdpClient6 a;
    a.send({0x01}, port);
    EXPECT_EQ(a.receive(std::chrono::milliseconds(100)), std::nullopt);
    Lines expected = c.warnings;
    expected.push_back(fmt::format("Listening on port {}", port));
    Lines lines;
    for (const std::string& line : log_lines(relay.err())) {
      const std::size_t info = line.find("INFO  kestrum] ");
      lines.push_back(info == std::string::npos ? line : line.substr(info + 15));
    }
    EXPECT_EQ(lines, expected);
  }
}

// When the port is taken on IPv6 the relay does not start: the fatal
// report with the system's error, status 1, no Listening line.
TEST_F(Ipv6EndToEnd, APortTakenOnIpv6EndsTheRelayBeforeItListens) {
  UdpSocket holder;
  ASSERT_EQ(holder.bind6(0).code, 0);
  const std::uint16_t port = holder.local_port();
  Child relay = Child::start(KESTRUM_BINARY, {"kestrum", "-p", std::to_string(port)},
                             relay_environment({"KESTRUM_IPV6=on"}));
  const std::optional<int> status = relay.wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(relay.err(), "Error: Address already in use (os error 98)\n");
}

// A connection to [::1]:`port`, retried for a while since the listener starts
// just after the relay's Listening line.
Fd connect6(std::uint16_t port) {
  for (int tries = 0; tries < 500; ++tries) {
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fd();
}

// KESTRUM_METRICS may name an IPv6 address in brackets; the scrape then
// has the IPv6 socket's series labelled family="ipv6" beside the IPv4 ones.
TEST_F(Ipv6EndToEnd, MetricsOnAnIpv6AddressCountByFamily) {
  const std::uint16_t metrics_port = free_tcp_port();
  auto [relay, port] =
      start_relay({"KESTRUM_IPV6=on", fmt::format("KESTRUM_METRICS=[::1]:{}", metrics_port)});
  UdpClient6 a;
  UdpClient c(2);
  for (std::uint8_t i = 0; i < 3; ++i) {
    a.send({i}, port);
    ASSERT_EQ(a.receive(), Bytes{i});
  }
  c.send({0x07}, port);
  ASSERT_EQ(c.receive(), Bytes{0x07});
  a.send(u16(500), port);
  a.send({0x08}, port);
  ASSERT_EQ(a.receive(), Bytes{0x08});

  const Fd connection = connect6(metrics_port);
  ASSERT_GE(connection.fd, 0) << relay.err();
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const std::map<std::string, std::string> figures = samples(body_of(read_all(connection.fd)));
  EXPECT_EQ(figures.at(R"(kestrum_datagrams_received_total{kind="probe"})"), "1");
  EXPECT_EQ(figures.at(R"(kestrum_datagrams_received_total{kind="probe",family="ipv6"})"), "4");
  EXPECT_EQ(figures.at(R"(kestrum_datagrams_received_total{kind="registration",family="ipv6"})"),
            "1");
  EXPECT_EQ(figures.at(R"(kestrum_datagrams_received_total{kind="registration"})"), "0");
}

}  // namespace
}  // namespace kestrum::testing
