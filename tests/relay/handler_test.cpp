// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/ipv4_format.h"
#include "relay/udp_socket.h"
#include "support/capture.h"

namespace kestrum {
namespace {

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A client on its own loopback address. The handler is driven directly with
// the client's address as the datagram's source, so its replies really arrive.
struct Peer {
  explicit Peer(std::uint8_t last_octet) : ip{{127, 0, 0, last_octet}} {
    EXPECT_EQ(socket.bind(0, 0x7F000000u | last_octet).code, 0);
    port = socket.local_port();
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(0x7F000000u | last_octet);
  }

  // The next datagram already delivered to this client, if any. Loopback
  // delivery is complete when `sendto` returns, so there is nothing to wait for.
  std::optional<Bytes> next() const {
    Bytes buffer(65536);
    const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  UdpSocket socket;
  Ipv4 ip;
  std::uint16_t port = 0;
  sockaddr_storage addr{};
};

Bytes u16(std::uint16_t value) { return {std::uint8_t(value >> 8), std::uint8_t(value)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes octets(Ipv4 ip) { return {ip.octets.begin(), ip.octets.end()}; }

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::kestrum::testing::ensure_logging();
    ASSERT_EQ(relay.bind(0, INADDR_LOOPBACK).code, 0);
    own = OwnAddresses{.port = relay.local_port(), .interfaces = {kInterface}};
  }

  // Hands `data` to the handler as if it came from `from` and was sent to
  // 127.0.0.1, and sends the replies from the relay's socket; returns the log
  // lines.
  Lines receive(const Peer& from, const Bytes& data) {
    StderrCapture capture;
    sent.clear();
    handle_packet(state, Datagram{std::as_bytes(std::span(data)), from.addr, kRelayIp}, now, sent);
    counters.send_failures.add(relay.send_batch(sent));
    return log_lines(capture.take());
  }

  // Hands `data` to the handler as if it came from `ip`:`port` and was sent
  // to `destination`; returns the log lines, and the replies in `replies`.
  Lines receive_forged(Ipv4 ip, std::uint16_t port, const Bytes& data, Ipv4 destination,
                       std::vector<Reply>& replies) {
    sockaddr_storage from{};
    reinterpret_cast<sockaddr_in&>(from) = to_sockaddr(ip, port);
    StderrCapture capture;
    handle_packet(state, Datagram{std::as_bytes(std::span(data)), from, destination}, now, replies);
    return log_lines(capture.take());
  }

  static constexpr Ipv4 kRelayIp{{127, 0, 0, 1}};
  static constexpr Ipv4 kInterface{{192, 0, 2, 1}};  // the relay's other address

  std::string client(const Peer& peer, std::uint16_t declared) {
    return fmt::format("client {}:{} (nat={})", peer.ip, declared, peer.port);
  }

  UdpSocket relay;
  std::vector<Reply> sent;  // what the last `receive` sent, in order
  RelayState state{.own = {}, .connections = {}, .budget = Budget(kDefaultBudget), .counters = {}};
  OwnAddresses& own = state.own;
  Connections& connections = state.connections;
  Budget& budget = state.budget;
  RelayCounters& counters = state.counters;
  // The budget's time; any instant serves, since every bucket starts full.
  Clock::time_point now = Clock::time_point{} + std::chrono::seconds(1000);
  Peer a{2};
  Peer b{3};
};

TEST_F(HandlerTest, ProbeIsEchoedUnchangedAndSilently) {
  for (const std::uint8_t value : Bytes{0x00, 0x5A, 0xFF}) {
    EXPECT_EQ(receive(a, {value}), Lines{});
    EXPECT_EQ(a.next(), Bytes{value});
  }
  EXPECT_TRUE(connections.empty());
}

TEST_F(HandlerTest, RegistrationRecordsDeclaredAndSourcePorts) {
  EXPECT_EQ(receive(a, u16(500)),
            Lines{fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port)});
  EXPECT_EQ(a.next(), std::nullopt);
  const Connection* entry = find_target(connections, a.ip, 500);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->nat_port, a.port);
}

// A declares 500, B declares 700 and has registered; A asks for B by its
// declared port. A learns B's ports and address first, then B learns A's.
TEST_F(HandlerTest, IntroductionDescribesEachSideToTheOther) {
  receive(b, u16(700));
  const Bytes request = cat({u16(500), octets(b.ip), u16(700)});

  EXPECT_EQ(receive(a, request),
            (Lines{fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port),
                   fmt::format("INFO  kestrum] {} requested target: {}", client(a, 500),
                               fmt::format("127.0.0.3:700 (nat={})", b.port))}));
  EXPECT_EQ(a.next(), cat({u16(700), u16(b.port), octets(b.ip)}));
  EXPECT_EQ(b.next(), cat({u16(500), u16(a.port), octets(a.ip)}));
  EXPECT_EQ(a.next(), std::nullopt);
  EXPECT_EQ(b.next(), std::nullopt);
  // The requester's introduction leaves first: it asked, and it is the one
  // that punches first.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(ntohs(sent[0].to.sin_port), a.port);
  EXPECT_EQ(ntohs(sent[1].to.sin_port), b.port);
}

TEST_F(HandlerTest, TargetFoundByNatPortIsShownWithItsDeclaredPort) {
  receive(b, u16(700));
  receive(a, u16(500));
  EXPECT_EQ(receive(a, cat({u16(500), octets(b.ip), u16(b.port)})),
            Lines{fmt::format("INFO  kestrum] {} requested target: 127.0.0.3:700 (nat={})",
                              client(a, 500), b.port)});
  EXPECT_EQ(a.next(), cat({u16(700), u16(b.port), octets(b.ip)}));
  EXPECT_EQ(b.next(), cat({u16(500), u16(a.port), octets(a.ip)}));
}

TEST_F(HandlerTest, ClientAskingForItselfGetsItsOwnDescriptionTwice) {
  receive(a, u16(500));
  receive(a, cat({u16(500), octets(a.ip), u16(500)}));
  const Bytes self = cat({u16(500), u16(a.port), octets(a.ip)});
  EXPECT_EQ(a.next(), self);
  EXPECT_EQ(a.next(), self);
  EXPECT_EQ(a.next(), std::nullopt);
}

TEST_F(HandlerTest, UnknownTargetStillRegistersTheRequesterFirst) {
  EXPECT_EQ(receive(a, cat({u16(500), octets(b.ip), u16(700)})),
            (Lines{fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port),
                   fmt::format("WARN  kestrum] {} requested unknown target: 127.0.0.3:700",
                               client(a, 500))}));
  EXPECT_NE(find_target(connections, a.ip, 500), nullptr);
  EXPECT_EQ(a.next(), std::nullopt);
  EXPECT_EQ(b.next(), std::nullopt);
}

TEST_F(HandlerTest, EveryOtherLengthIsIgnoredWithAWarning) {
  for (const std::size_t length : {0, 3, 4, 5, 6, 7, 9, 100, 4096}) {
    // Zeros would form a valid request in the first 8 bytes of a longer datagram.
    const Bytes data(length, 0);
    EXPECT_EQ(receive(a, data),
              Lines{fmt::format("WARN  kestrum] ignored packet of invalid length {} from "
                                "127.0.0.2:{}",
                                length, a.port)})
        << "length " << length;
  }
  EXPECT_TRUE(connections.empty());
  EXPECT_EQ(a.next(), std::nullopt);
}

// Every kind of datagram counts once; a pair of introductions counts as one;
// a send the socket refuses (here, to port 0) is counted, not retried.
TEST_F(HandlerTest, CountsEachDatagramByKindAndWhatCameOfIt) {
  receive(b, u16(700));
  receive(b, u16(700));                                 // a refresh: no new client
  receive(a, cat({u16(500), octets(b.ip), u16(700)}));  // found: a new client and a pair
  receive(a, cat({u16(500), octets(b.ip), u16(701)}));  // unknown target
  receive(a, {0x01});
  receive(a, Bytes(3, 0));
  Peer nowhere(4);
  reinterpret_cast<sockaddr_in&>(nowhere.addr).sin_port = 0;
  receive(nowhere, {0x02});

  struct Expected {
    const char* name;
    const Counter& counter;
    std::uint64_t value;
  };
  const Expected expected[] = {
      {"probes", counters.probes, 2},
      {"registrations", counters.registrations, 2},
      {"introduction_requests", counters.introduction_requests, 2},
      {"invalid_lengths", counters.invalid_lengths, 1},
      {"introductions", counters.introductions, 1},
      {"unknown_targets", counters.unknown_targets, 1},
      {"send_failures", counters.send_failures, 1},
      {"clients", counters.clients, 2},
      {"addresses", counters.addresses, 2},
  };
  for (const Expected& e : expected) EXPECT_EQ(e.counter.get(), e.value) << e.name;
}

TEST_F(HandlerTest, NonIpv4SourceIsIgnoredEntirely) {
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  StderrCapture capture;
  const Bytes probe{1};
  std::vector<Reply> replies;
  handle_packet(state, Datagram{std::as_bytes(std::span(probe)), v6, kRelayIp}, now, replies);
  EXPECT_EQ(capture.take(), "");
  EXPECT_TRUE(connections.empty());
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(counters.probes.get(), 0u);
}

// Sources forged to be one of the relay's own socket addresses are dropped
// whatever the datagram, so that the relay never registers itself or sends to
// itself; sources that only share its address or its port are served.
TEST_F(HandlerTest, DatagramsFromTheRelaysOwnAddressesAreDropped) {
  const std::uint16_t port = own.port;
  const Ipv4 unlisted{{198, 51, 100, 9}};  // an address the relay has but not yet listed
  const struct {
    Ipv4 ip;
    std::uint16_t port;
    Ipv4 destination;
    bool own;
  } cases[] = {
      {kRelayIp, port, kRelayIp, true},          // its own address and port
      {{{127, 0, 0, 5}}, port, kRelayIp, true},  // all of 127.0.0.0/8 reaches it
      {{{127, 255, 255, 254}}, port, kInterface, true},
      {{{0, 0, 0, 0}}, port, kRelayIp, true},  // a send to 0.0.0.0 is delivered locally
      {kInterface, port, kRelayIp, true},      // its other address
      {unlisted, port, unlisted, true},        // sent to itself at a new address
      {kRelayIp, std::uint16_t(port + 1), kRelayIp, false},  // its address, another port
      {kInterface, std::uint16_t(port - 1), kInterface, false},
      {{{203, 0, 113, 5}}, port, kRelayIp, false},  // another host, its port
      {unlisted, port, kRelayIp, false},            // not known as its own here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{} to {}", c.ip, c.port, c.destination));
    connections = Connections();
    receive(b, u16(700));
    // The forged loop: a registration, then a request for that very entry.
    const Bytes self_request = cat({u16(c.port), octets(c.ip), u16(c.port)});
    std::vector<Reply> replies;
    const Lines registration = receive_forged(c.ip, c.port, u16(c.port), c.destination, replies);
    const Lines request = receive_forged(c.ip, c.port, self_request, c.destination, replies);
    const Lines probe = receive_forged(c.ip, c.port, {0x2A}, c.destination, replies);
    const Lines invalid = receive_forged(c.ip, c.port, {1, 2, 3}, c.destination, replies);
    const std::string dropped =
        fmt::format("WARN  kestrum] ignored packet from own address {}:{}", c.ip, c.port);
    const Connection* entry = find_target(connections, c.ip, c.port);
    if (c.own) {
      for (const Lines* lines : {&registration, &request, &probe, &invalid}) {
        EXPECT_EQ(*lines, Lines{dropped});
      }
      EXPECT_TRUE(replies.empty());
      EXPECT_EQ(entry, nullptr);
    } else {
      EXPECT_EQ(registration, Lines{fmt::format("INFO  kestrum] setting mapping: {}:{} (nat={})",
                                                c.ip, c.port, c.port)});
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->nat_port, c.port);
      EXPECT_EQ(replies.size(), 3u);  // two introductions and the echo
    }
    // A client registered before is still served, and no request reaches the
    // relay through it.
    const Bytes request_b = cat({u16(500), octets(b.ip), u16(700)});
    receive(a, request_b);
    EXPECT_EQ(a.next(), cat({u16(700), u16(b.port), octets(b.ip)}));
    EXPECT_EQ(b.next(), cat({u16(500), u16(a.port), octets(a.ip)}));
    if (c.own) {
      EXPECT_EQ(receive(a, cat({u16(500), octets(c.ip), u16(c.port)})),
                Lines{fmt::format("WARN  kestrum] {} requested unknown target: {}:{}",
                                  client(a, 500), c.ip, c.port)});
    }
    EXPECT_EQ(a.next(), std::nullopt);
    EXPECT_EQ(b.next(), std::nullopt);
  }
}

// Datagrams forged to come from the relay's own address pay their
// endpoint's budget before they are looked at: past the burst they are
// dropped unseen, so a flood of them cannot flood the log.
TEST_F(HandlerTest, DatagramsFromOwnAddressesSpendTheBudgetFirst) {
  budget = Budget(BudgetSetting{.rate = 1, .burst = 2});
  const std::string dropped =
      fmt::format("WARN  kestrum] ignored packet from own address 127.0.0.1:{}", own.port);
  std::vector<Reply> replies;
  EXPECT_EQ(receive_forged(kRelayIp, own.port, {0x01}, kRelayIp, replies), Lines{dropped});
  EXPECT_EQ(receive_forged(kRelayIp, own.port, u16(500), kRelayIp, replies), Lines{dropped});
  for (const Bytes& data : {Bytes{0x01}, u16(500), Bytes(3, 0)}) {
    EXPECT_EQ(receive_forged(kRelayIp, own.port, data, kRelayIp, replies), Lines{});
  }
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(connections.empty());
}

// A budget of 3 datagrams at once, 1 a second more: the registration and
// the probe with its echo spend A's, so its next request is lost.
TEST_F(HandlerTest, RequestOverBudgetChangesNothingAndLogsNothing) {
  budget = Budget(BudgetSetting{.rate = 1, .burst = 3});
  receive(a, u16(500));
  receive(a, {0x01});
  EXPECT_EQ(a.next(), Bytes{0x01});

  for (const Bytes& request :
       {Bytes{0x02}, u16(600), cat({u16(700), octets(b.ip), u16(1)}), Bytes(3, 0)}) {
    EXPECT_EQ(receive(a, request), Lines{});
  }
  EXPECT_EQ(a.next(), std::nullopt);
  EXPECT_EQ(find_target(connections, a.ip, 600), nullptr);
  EXPECT_EQ(find_target(connections, a.ip, 700), nullptr);
  // B's budget is its own.
  receive(b, {0x03});
  EXPECT_EQ(b.next(), Bytes{0x03});
}

// B has spent its own budget on its registration and two probes; A's request
// still reaches B, whose own budget pays only for what B sent and was sent
// on its own behalf. (Until the introduction was charged to B, anyone asking
// for B could starve B's own datagrams this way.)
TEST_F(HandlerTest, TargetOverItsOwnBudgetStillGetsItsIntroduction) {
  budget = Budget(BudgetSetting{.rate = 1, .burst = 5});
  receive(b, u16(700));
  receive(b, {0x01});
  receive(b, {0x02});
  EXPECT_EQ(b.next(), Bytes{0x01});
  EXPECT_EQ(b.next(), Bytes{0x02});

  EXPECT_EQ(receive(a, cat({u16(500), octets(b.ip), u16(700)})),
            (Lines{fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:500 (nat={})", a.port),
                   fmt::format("INFO  kestrum] {} requested target: 127.0.0.3:700 (nat={})",
                               client(a, 500), b.port)}));
  EXPECT_EQ(a.next(), cat({u16(700), u16(b.port), octets(b.ip)}));
  EXPECT_EQ(b.next(), cat({u16(500), u16(a.port), octets(a.ip)}));
  receive(b, {0x03});
  EXPECT_EQ(b.next(), std::nullopt);
}

// Every datagram the budget drops is counted for the metrics, as the log's
// report counts it: one received and not served, an echo not sent, the
// requester's introduction not sent, and the target's.
TEST_F(HandlerTest, EveryDropOverTheBudgetIsCountedAsTheReportCountsIt) {
  budget = Budget(BudgetSetting{.rate = 1, .burst = 3});
  const Peer c{4}, d{5};
  receive(a, u16(500));
  receive(a, {0x01});
  receive(a, {0x02});  // over: not served
  EXPECT_EQ(counters.budget_drops.get(), 1u);
  receive(b, {0x01});
  receive(b, {0x02});  // served, its echo over
  EXPECT_EQ(counters.budget_drops.get(), 2u);
  const Bytes request = cat({u16(600), octets(a.ip), u16(500)});
  receive(c, request);
  receive(c, request);  // its introduction over
  receive(c, request);  // over: not served
  EXPECT_EQ(counters.budget_drops.get(), 4u);
  receive(d, request);  // the target's third introduction, its last
  receive(d, request);  // both introductions over
  EXPECT_EQ(counters.budget_drops.get(), 6u);

  StderrCapture capture;
  budget.report_drops();
  EXPECT_EQ(log_lines(capture.take()),
            Lines{"WARN  kestrum] datagrams dropped over the per-endpoint budget: 6"});
}

// What a flood of requests for a victim V costs V, and who still reaches V.
struct FloodOutcome {
  int victim_probes = 0, victim_echoes = 0;
  int victim_refreshes = 0, refreshes_counted = 0;
  int requests = 0, introductions_to_requester = 0, introductions_to_victim = 0;
  int unwanted_introductions = 0;
};

// For 4 s of the budget's time, an attacker at 203.0.113.66 asks for V from 7
// source ports at `rate` requests a second; V probes 20 times a second and
// refreshes every second; a requester at 198.51.100.9 asks for V every 2 s.
FloodOutcome run_flood(int rate) {
  constexpr Ipv4 kVictim{{192, 0, 2, 7}}, kAttacker{{203, 0, 113, 66}},
      kRequester{{198, 51, 100, 9}}, kRelayIp{{192, 0, 2, 1}};
  constexpr std::uint16_t kVictimNat = 40000, kRequesterNat = 50000;
  RelayState relay{.own = {.port = 14763, .interfaces = {kRelayIp}},
                   .connections = {},
                   .budget = Budget(kDefaultBudget, 14763),
                   .counters = {}};
  RelayCounters& counters = relay.counters;
  const Clock::time_point start = Clock::time_point{} + std::chrono::seconds(1000);
  FloodOutcome outcome;
  std::vector<Reply> replies;
  const auto deliver = [&](Ipv4 ip, std::uint16_t port, const Bytes& data, Clock::time_point at) {
    sockaddr_storage from{};
    reinterpret_cast<sockaddr_in&>(from) = to_sockaddr(ip, port);
    replies.clear();
    handle_packet(relay, Datagram{std::as_bytes(std::span(data)), from, kRelayIp}, at, replies);
  };
  const auto to = [](const Reply& reply, Ipv4 ip, std::uint16_t port) {
    return to_ipv4(reply.to.sin_addr) == ip && ntohs(reply.to.sin_port) == port;
  };
  const Bytes request = cat({u16(9000), octets(kVictim), u16(500)});
  ::kestrum::testing::StderrCapture quiet;
  deliver(kVictim, kVictimNat, u16(500), start);
  constexpr int kSteps = 4000;  // of 1 ms
  int attacks = 0;
  for (int ms = 0; ms < kSteps; ++ms) {
    const Clock::time_point at = start + std::chrono::milliseconds(ms);
    for (; attacks < (ms + 1) * rate / 1000; ++attacks) {
      deliver(kAttacker, static_cast<std::uint16_t>(6000 + attacks % 7), request, at);
      for (const Reply& reply : replies)
        outcome.unwanted_introductions += to(reply, kVictim, kVictimNat);
    }
    if (ms % 50 == 0) {
      ++outcome.victim_probes;
      deliver(kVictim, kVictimNat, Bytes{0x5A}, at);
      for (const Reply& reply : replies) outcome.victim_echoes += to(reply, kVictim, kVictimNat);
    }
    if (ms % 1000 == 500) {
      const std::uint64_t before = counters.registrations.get();
      ++outcome.victim_refreshes;
      deliver(kVictim, kVictimNat, u16(500), at);
      outcome.refreshes_counted += static_cast<int>(counters.registrations.get() - before);
    }
    if (ms % 2000 == 1000) {
      ++outcome.requests;
      deliver(kRequester, kRequesterNat, request, at);
      for (const Reply& reply : replies) {
        outcome.introductions_to_requester += to(reply, kRequester, kRequesterNat);
        outcome.introductions_to_victim += to(reply, kVictim, kVictimNat);
      }
    }
  }
  return outcome;
}

// With no flood, at 400 and at 4,000 requests a second: V's probes and
// refreshes are all served, every request of the genuine requester reaches
// V, and the attacker gets V sent no more than its pair's burst and rate.
TEST(HandlerFlood, RequestsForAClientNeitherStarveItNorFloodIt) {
  for (const int rate : {0, 400, 4000}) {
    const FloodOutcome o = run_flood(rate);
    SCOPED_TRACE(fmt::format("{} requests a second", rate));
    EXPECT_EQ(o.victim_echoes, o.victim_probes);
    EXPECT_EQ(o.refreshes_counted, o.victim_refreshes);
    EXPECT_EQ(o.introductions_to_requester, o.requests);
    EXPECT_EQ(o.introductions_to_victim, o.requests);
    // 4 s at the pair's rate after its burst.
    EXPECT_LE(o.unwanted_introductions,
              static_cast<int>(kPairBudget.burst + 4 * kPairBudget.rate + 1));
    if (rate > 0) {
      EXPECT_GE(o.unwanted_introductions, static_cast<int>(kPairBudget.burst));
    }
  }
}

// Two relays on the same port, 198.51.100.1 and 198.51.100.2, and one probe
// forged to reach the first from the second: each echo is a probe for the
// other. Returns the datagrams that pass between them before one is dropped,
// each round trip taking `round_trip`; stops counting at 10,000.
int run_relay_loop(Clock::duration round_trip) {
  struct Relay {
    Ipv4 ip;
    RelayState state{.own = {.port = 14763, .interfaces = {ip}},
                     .connections = {},
                     .budget = Budget(kDefaultBudget, 14763),
                     .counters = {}};
  };
  Relay relays[2] = {Relay{.ip = {{198, 51, 100, 1}}}, Relay{.ip = {{198, 51, 100, 2}}}};
  Clock::time_point at = Clock::time_point{} + std::chrono::seconds(1000);
  Bytes datagram{0x42};
  int passed = 0;
  for (int to = 0; passed < 10'000; to = 1 - to, at += round_trip / 2) {
    Relay& relay = relays[to];
    sockaddr_storage from{};
    reinterpret_cast<sockaddr_in&>(from) = to_sockaddr(relays[1 - to].ip, 14763);
    std::vector<Reply> replies;
    handle_packet(relay.state, Datagram{std::as_bytes(std::span(datagram)), from, relay.ip}, at,
                  replies);
    if (replies.empty()) break;
    ++passed;
  }
  return passed;
}

// A loop between two relays on one port ends within a few round trips, also
// where a round trip is slow; a client at that port still has a probe a
// second answered.
// The relay's socket bound to 0.0.0.0, as the relay binds it, at addresses
// of 127.0.0.0/8 that are all its own: each reply must leave from the one the
// datagram it answers came to, and the introduction to a target from the one
// the target last registered at, or a NAT that filters by source (or a
// connected socket) drops it.
class HandlerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::kestrum::testing::ensure_logging();
    ASSERT_EQ(relay.bind(0).code, 0);
  }

  // Hands `data` to the handler as if `from` sent it to `to` (the relay's
  // address), sends the replies, and returns them.
  std::vector<Reply> receive(const Peer& from, const Bytes& data, Ipv4 to) {
    std::vector<Reply> replies;
    StderrCapture capture;
    handle_packet(state,
                  Datagram{std::as_bytes(std::span(data)), from.addr, /*destination=*/to,
                           /*local=*/to},
                  now, replies);
    EXPECT_EQ(relay.send_batch(replies), 0u);
    (void)capture.take();
    return replies;
  }

  // The next datagram delivered to `peer` and the address it came from.
  static std::optional<std::pair<Bytes, Ipv4>> next_from(const Peer& peer) {
    Bytes buffer(64);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(peer.socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return std::pair{buffer, to_ipv4(from.sin_addr)};
  }

  static Ipv4 loopback(std::uint8_t last) { return Ipv4{{127, 0, 0, last}}; }

  UdpSocket relay;
  RelayState state{.own = {}, .connections = {}, .budget = Budget(kDefaultBudget), .counters = {}};
  Clock::time_point now = Clock::time_point{} + std::chrono::seconds(1000);
  Peer a{2};
  Peer b{3};
};

TEST_F(HandlerSourceTest, EachReplyLeavesFromTheAddressItAnswersOrTheTargetRegisteredAt) {
  // A probe, at two addresses in turn.
  for (const std::uint8_t last : {std::uint8_t{5}, std::uint8_t{6}}) {
    const std::vector<Reply> echo = receive(a, {0x2A}, loopback(last));
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].from, loopback(last));
    EXPECT_EQ(next_from(a), std::pair(Bytes{0x2A}, loopback(last))) << int{last};
  }

  // B registers at .6, A asks for it at .5: A hears from .5, B from .6.
  receive(b, u16(700), loopback(6));
  receive(a, cat({u16(500), octets(b.ip), u16(700)}), loopback(5));
  EXPECT_EQ(next_from(a), std::pair(cat({u16(700), u16(b.port), octets(b.ip)}), loopback(5)));
  EXPECT_EQ(next_from(b), std::pair(cat({u16(500), u16(a.port), octets(a.ip)}), loopback(6)));

  // B's refresh at .7 moves it there; a refresh that only changes the
  // address logs nothing new and keeps the NAT-mapped port.
  receive(b, u16(700), loopback(7));
  receive(a, cat({u16(500), octets(b.ip), u16(700)}), loopback(5));
  EXPECT_EQ(next_from(a)->second, loopback(5));
  EXPECT_EQ(next_from(b)->second, loopback(7));
  EXPECT_EQ(next_from(a), std::nullopt);
  EXPECT_EQ(next_from(b), std::nullopt);
}

// A datagram whose destination is not known (a socket that does not report
// it) gets replies with no source, the route's choice, as a target
// registered that way does; so does one at an address past the table's last
// number.
TEST_F(HandlerSourceTest, AnAddressNotKnownOrPastTheTableLeavesTheSourceToTheRoute) {
  receive(b, u16(700), Ipv4{});
  std::vector<Reply> replies = receive(a, cat({u16(500), octets(b.ip), u16(700)}), loopback(5));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].from, loopback(5));
  EXPECT_EQ(replies[1].from, Ipv4{});
  EXPECT_EQ(state.local.size(), 1u);  // 0.0.0.0 takes no number

  for (std::uint8_t last = 10; state.local.size() < LocalAddresses::kSize; ++last) {
    receive(a, {0x01}, loopback(last));  // a probe numbers nothing
    receive(a, u16(500), loopback(last));
  }
  const Ipv4 past = loopback(200);
  receive(b, u16(700), past);
  replies = receive(a, cat({u16(500), octets(b.ip), u16(700)}), past);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].from, past);    // the answer still leaves from where it was asked
  EXPECT_EQ(replies[1].from, Ipv4{});  // the target's has no number to go by
  EXPECT_EQ(state.local.size(), LocalAddresses::kSize);
}

TEST(LocalAddressesTest, NumbersAddressesFromOneInTheOrderFirstSeenUpToItsSize) {
  LocalAddresses local;
  EXPECT_EQ(local.number(Ipv4{}), 0);
  EXPECT_EQ(local.address(0), Ipv4{});
  EXPECT_EQ(local.address(1), Ipv4{});  // not given yet
  for (std::size_t i = 1; i <= LocalAddresses::kSize; ++i) {
    const Ipv4 address{{192, 0, 2, static_cast<std::uint8_t>(i)}};
    EXPECT_EQ(local.number(address), i);
    EXPECT_EQ(local.number(address), i);  // once
    EXPECT_EQ(local.address(static_cast<std::uint8_t>(i)), address);
  }
  EXPECT_EQ(local.number(Ipv4{{192, 0, 2, 99}}), 0);  // full
  EXPECT_EQ(local.number(Ipv4{{192, 0, 2, 1}}), 1);   // the known ones keep theirs
  EXPECT_EQ(local.address(LocalAddresses::kSize + 1), Ipv4{});
  EXPECT_EQ(local.address(0xFF), Ipv4{});
}

TEST(HandlerLoop, ProbeForgedBetweenTwoRelaysEndsWithinAFewRoundTrips) {
  for (const auto round_trip : {std::chrono::microseconds(50), std::chrono::microseconds(20'000),
                                std::chrono::microseconds(400'000)}) {
    const int passed = run_relay_loop(round_trip);
    EXPECT_GE(passed, 2) << round_trip.count() << " us";
    // 7 round trips, each two datagrams.
    EXPECT_LE(passed, 14) << round_trip.count() << " us";
  }

  const Ipv4 relay_ip{{198, 51, 100, 1}};
  RelayState relay{.own = {.port = 14763, .interfaces = {relay_ip}},
                   .connections = {},
                   .budget = Budget(kDefaultBudget, 14763),
                   .counters = {}};
  int answered = 0;
  for (int i = 0; i < 120; ++i) {
    sockaddr_storage from{};
    reinterpret_cast<sockaddr_in&>(from) = to_sockaddr(Ipv4{{203, 0, 113, 5}}, 14763);
    const Bytes probe{static_cast<std::uint8_t>(i)};
    std::vector<Reply> replies;
    handle_packet(relay, Datagram{std::as_bytes(std::span(probe)), from, relay_ip},
                  Clock::time_point{} + std::chrono::seconds(1000) + i * std::chrono::seconds(1),
                  replies);
    answered += static_cast<int>(replies.size());
  }
  EXPECT_EQ(answered, 120);
}

}  // namespace
}  // namespace kestrum
