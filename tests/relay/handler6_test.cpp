// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The datagrams of the IPv6 socket, handed to the handler from forged
// sources: what it logs, counts and asks to send.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "base/ipv6_format.h"
#include "relay/handler.h"
#include "support/capture.h"

namespace kestrum {
namespace {

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

Ipv6 ip6(const char* text) {
  Ipv6 ip{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, ip.data()), 1) << text;
  return ip;
}

Bytes u16(std::uint16_t value) { return {std::uint8_t(value >> 8), std::uint8_t(value)}; }
Bytes octets(const Ipv6& ip) { return {ip.begin(), ip.end()}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes bytes(const Reply6& reply) {
  const auto data = reply.data();
  Bytes out(data.size());
  std::memcpy(out.data(), data.data(), data.size());
  return out;
}

// An endpoint of an IPv6 client as the relay sees it.
struct Client6 {
  Ipv6 ip;
  std::uint16_t nat_port;
};

class Handler6Test : public ::testing::Test {
 protected:
  void SetUp() override { ::kestrum::testing::ensure_logging(); }

  // Hands `data` to the handler as from `from`, sent to `destination` and
  // answered from `local`; returns the log lines, the replies in `sent`.
  Lines receive(const Client6& from, const Bytes& data, const Ipv6& destination = kRelayIp,
                const Ipv6& local = kRelayIp) {
    const sockaddr_in6 source = to_sockaddr6(from.ip, from.nat_port);
    sent.clear();
    StderrCapture capture;
    handle_packet(state,
                  Datagram6{.bytes = std::as_bytes(std::span(data)),
                            .source = source,
                            .destination = destination,
                            .local = local},
                  now, sent);
    return log_lines(capture.take());
  }

  static std::string endpoint(const Client6& c, std::uint16_t declared) {
    return fmt::format("[{}]:{} (nat={})", format_ipv6(c.ip), declared, c.nat_port);
  }

  static inline const Ipv6 kRelayIp = ip6("2001:db8:ffff::1");
  static inline const Ipv6 kInterface = ip6("2001:db8:ffff::2");  // the relay's other address
  static constexpr std::uint16_t kPort = 3478;

  RelayState state{.own = {.port = kPort, .interfaces = {}, .interfaces6 = {kInterface}},
                   .connections = {},
                   .budget = Budget(kDefaultBudget, kPort),
                   .counters = {}};
  RelayCounters::Ipv6Counters& counters = state.counters.ipv6;
  std::vector<Reply6> sent;
  Clock::time_point now = Clock::time_point{} + std::chrono::seconds(1000);
  Client6 a{ip6("2001:db8::7"), 401};
  Client6 b{ip6("2001:db8:1::9"), 50000};
};

TEST_F(Handler6Test, ProbeIsEchoedFromTheAddressItCameToAndSilently) {
  for (const std::uint8_t value : Bytes{0x00, 0x5A, 0xFF}) {
    EXPECT_EQ(receive(a, {value}, kRelayIp, kInterface), Lines{});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(bytes(sent[0]), Bytes{value});
    EXPECT_EQ(to_ipv6(sent[0].to.sin6_addr), a.ip);
    EXPECT_EQ(ntohs(sent[0].to.sin6_port), a.nat_port);
    EXPECT_EQ(sent[0].from, kInterface);
  }
  EXPECT_TRUE(state.connections6.empty());
}

TEST_F(Handler6Test, RegistrationLogsTheAddressInBracketsAndKeepsBothPorts) {
  EXPECT_EQ(receive(a, u16(500)),
            Lines{"INFO  kestrum] setting mapping: [2001:db8::7]:500 (nat=401)"});
  EXPECT_TRUE(sent.empty());
  const Connection6* entry = find_target(state.connections6, a.ip, 500);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->nat_port, 401);
  EXPECT_TRUE(state.connections.empty());
  a.nat_port = 402;
  EXPECT_EQ(receive(a, u16(500)),
            Lines{"INFO  kestrum] setting mapping to new nat port: [2001:db8::7]:500 (nat=402) "
                  "(oldnat=401)"});
}

// A declares 500 and asks for B, found by its declared port or by its
// NAT-mapped one: A learns B's ports and address first, from the address A
// asked at, then B learns A's, from the address B registered at.
TEST_F(Handler6Test, IntroductionDescribesEachSideToTheOther) {
  for (const std::uint16_t asked : {std::uint16_t{700}, b.nat_port}) {
    SCOPED_TRACE(asked);
    state.connections6 = Connections6();
    receive(b, u16(700), kInterface, kInterface);
    const Lines lines = receive(a, cat({u16(500), octets(b.ip), u16(asked)}));
    EXPECT_EQ(lines, (Lines{"INFO  kestrum] setting mapping: [2001:db8::7]:500 (nat=401)",
                            fmt::format("INFO  kestrum] client {} requested target: {}",
                                        endpoint(a, 500), endpoint(b, 700))}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(bytes(sent[0]), cat({u16(700), u16(b.nat_port), octets(b.ip)}));
    EXPECT_EQ(to_ipv6(sent[0].to.sin6_addr), a.ip);
    EXPECT_EQ(ntohs(sent[0].to.sin6_port), a.nat_port);
    EXPECT_EQ(sent[0].from, kRelayIp);
    EXPECT_EQ(bytes(sent[1]), cat({u16(500), u16(a.nat_port), octets(a.ip)}));
    EXPECT_EQ(to_ipv6(sent[1].to.sin6_addr), b.ip);
    EXPECT_EQ(ntohs(sent[1].to.sin6_port), b.nat_port);
    EXPECT_EQ(sent[1].from, kInterface);
  }
}

TEST_F(Handler6Test, UnknownTargetStillRegistersTheRequesterFirst) {
  EXPECT_EQ(receive(a, cat({u16(500), octets(b.ip), u16(700)})),
            (Lines{"INFO  kestrum] setting mapping: [2001:db8::7]:500 (nat=401)",
                   "WARN  kestrum] client [2001:db8::7]:500 (nat=401) requested unknown target: "
                   "[2001:db8:1::9]:700"}));
  EXPECT_TRUE(sent.empty());
  EXPECT_NE(find_target(state.connections6, a.ip, 500), nullptr);
}

// The IPv4 socket's 8-byte request among them.
TEST_F(Handler6Test, EveryOtherLengthIsIgnoredWithTheIpv4Warning) {
  for (const std::size_t length : {0, 3, 4, 8, 19, 21, 100, 4096}) {
    EXPECT_EQ(
        receive(a, Bytes(length, 0)),
        Lines{fmt::format(
            "WARN  kestrum] ignored packet of invalid length {} from [2001:db8::7]:401", length)})
        << "length " << length;
    EXPECT_TRUE(sent.empty());
  }
  EXPECT_TRUE(state.connections6.empty());
  EXPECT_EQ(counters.invalid_lengths.get(), 8u);
}

// IPv6 clients are introduced to IPv6 clients only: an IPv4 client is not
// found by its IPv4-mapped address, and neither registry sees the other's.
TEST_F(Handler6Test, FamiliesAreKeptApart) {
  const Ipv4 v4{{192, 0, 2, 7}};
  add_connection(state.connections, v4, 700, 700, now);
  const Ipv6 mapped = ip6("::ffff:192.0.2.7");
  EXPECT_EQ(receive(a, cat({u16(500), octets(mapped), u16(700)})).back(),
            "WARN  kestrum] client [2001:db8::7]:500 (nat=401) requested unknown target: "
            "[::ffff:192.0.2.7]:700");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state.connections.client_count(), 1u);
  EXPECT_EQ(state.connections6.client_count(), 1u);
  EXPECT_EQ(find_target(state.connections, v4, 500), nullptr);
}

// A source that is an IPv4-mapped address is an IPv4 endpoint, which the
// IPv6 socket never receives: nothing is done, logged or counted.
TEST_F(Handler6Test, Ipv4MappedSourceIsIgnoredEntirely) {
  const Client6 mapped{ip6("::ffff:192.0.2.7"), 401};
  for (const Bytes& data : {Bytes{1}, u16(500), Bytes(20, 0), Bytes(3, 0)}) {
    EXPECT_EQ(receive(mapped, data), Lines{});
    EXPECT_TRUE(sent.empty());
  }
  EXPECT_TRUE(state.connections6.empty());
  EXPECT_TRUE(state.connections.empty());
  EXPECT_EQ(counters.probes.get() + counters.registrations.get() +
                counters.introduction_requests.get() + counters.invalid_lengths.get(),
            0u);
}

TEST_F(Handler6Test, DatagramsFromTheRelaysOwnAddressesAreDropped) {
  const Ipv6 unlisted = ip6("2001:db8:ffff::9");  // the relay's, not yet listed
  const struct {
    const char* source;
    std::uint16_t port;
    Ipv6 destination;
    bool own;
  } cases[] = {
      {"2001:db8:ffff::1", kPort, kRelayIp, true},  // the address it came to
      {"::1", kPort, kRelayIp, true},
      {"::", kPort, kRelayIp, true},
      {"2001:db8:ffff::2", kPort, kRelayIp, true},  // its other address
      {"2001:db8:ffff::9", kPort, unlisted, true},  // sent to itself at a new address
      {"2001:db8:ffff::1", kPort + 1, kRelayIp, false},
      {"::1", kPort - 1, kRelayIp, false},
      {"2001:db8:ffff::9", kPort, kRelayIp, false},  // not known as its own here
      {"2001:db8::5", kPort, kRelayIp, false},       // another host at its port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    state.connections6 = Connections6();
    const Client6 from{ip6(c.source), c.port};
    const Lines registration = receive(from, u16(c.port), c.destination);
    const Lines probe = receive(from, {0x2A}, c.destination);
    const std::string dropped = fmt::format(
        "WARN  kestrum] ignored packet from own address [{}]:{}", format_ipv6(from.ip), c.port);
    if (c.own) {
      EXPECT_EQ(registration, Lines{dropped});
      EXPECT_EQ(probe, Lines{dropped});
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(state.connections6.empty());
    } else {
      EXPECT_EQ(registration.size(), 1u);
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_EQ(state.connections6.client_count(), 1u);
    }
  }
}

// The endpoint budget is kept over the 16 octets and the port: a neighbour
// in the same /64 and another port of the same address have their own.
TEST_F(Handler6Test, OverBudgetADatagramIsDroppedUnseen) {
  state.budget = Budget(BudgetSetting{.rate = 1, .burst = 3});
  receive(a, u16(500));
  receive(a, {0x01});  // and its echo
  EXPECT_EQ(receive(a, u16(600)), Lines{});
  EXPECT_EQ(receive(a, {0x02}), Lines{});
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(find_target(state.connections6, a.ip, 600), nullptr);
  EXPECT_EQ(counters.budget_drops.get(), 2u);
  EXPECT_EQ(state.counters.budget_drops.get(), 0u);
  receive(Client6{ip6("2001:db8::8"), 401}, {0x03});
  EXPECT_EQ(sent.size(), 1u);
  receive(Client6{a.ip, 402}, {0x04});
  EXPECT_EQ(sent.size(), 1u);
}

// Each kind counts once in the IPv6 counters; the IPv4 ones are untouched.
TEST_F(Handler6Test, CountsEachDatagramByKindApartFromIpv4) {
  receive(b, u16(700));
  receive(b, u16(700));
  receive(a, cat({u16(500), octets(b.ip), u16(700)}));
  receive(a, cat({u16(500), octets(b.ip), u16(701)}));
  receive(a, {0x01});
  receive(a, Bytes(3, 0));
  const struct {
    const char* name;
    const Counter& counter;
    std::uint64_t value;
  } expected[] = {
      {"probes", counters.probes, 1},
      {"registrations", counters.registrations, 2},
      {"introduction_requests", counters.introduction_requests, 2},
      {"invalid_lengths", counters.invalid_lengths, 1},
      {"introductions", counters.introductions, 1},
      {"unknown_targets", counters.unknown_targets, 1},
      {"clients", counters.clients, 2},
      {"addresses", counters.addresses, 2},
  };
  for (const auto& e : expected) EXPECT_EQ(e.counter.get(), e.value) << e.name;
  const RelayCounters& v4 = state.counters;
  for (const Counter* c :
       {&v4.probes, &v4.registrations, &v4.introduction_requests, &v4.invalid_lengths,
        &v4.introductions, &v4.unknown_targets, &v4.clients, &v4.addresses}) {
    EXPECT_EQ(c->get(), 0u);
  }
}

// KESTRUM_MAX_CLIENTS counts the clients of both families together; the
// limit per address is each address's own.
TEST_F(Handler6Test, TheClientLimitCountsBothFamilies) {
  state.connections = Connections({.clients = 2, .clients_per_address = 16});
  state.connections6 = Connections6({.clients = 2, .clients_per_address = 16});
  const auto receive4 = [&](Ipv4 ip) {
    const Bytes registration = u16(700);
    const sockaddr_in v4 = to_sockaddr(ip, 700);
    sockaddr_storage source{};
    std::memcpy(&source, &v4, sizeof v4);
    std::vector<Reply> replies;
    StderrCapture capture;
    handle_packet(state, Datagram{std::as_bytes(std::span(registration)), source, Ipv4{}}, now,
                  replies);
    return log_lines(capture.take());
  };
  receive4(Ipv4{{192, 0, 2, 7}});
  receive(a, u16(500));
  EXPECT_EQ(receive(b, u16(500)),
            Lines{"WARN  kestrum] not registering client [2001:db8:1::9]:500 (nat=50000): the "
                  "registry holds its most clients, 2 (KESTRUM_MAX_CLIENTS)"});
  EXPECT_EQ(counters.registrations_refused.get(), 1u);
  // And the other way round.
  EXPECT_EQ(receive4(Ipv4{{192, 0, 2, 8}}),
            Lines{"WARN  kestrum] not registering client 192.0.2.8:700 (nat=700): the registry "
                  "holds its most clients, 2 (KESTRUM_MAX_CLIENTS)"});
  EXPECT_EQ(state.counters.registrations_refused.get(), 1u);
}

}  // namespace
}  // namespace kestrum
