// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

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
    EXPECT_EQ(socket.bind(0, 0x7F000000u | last_octet), 0);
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
    ASSERT_EQ(relay.bind(0, INADDR_LOOPBACK), 0);
    own = OwnAddresses{.port = relay.local_port(), .interfaces = {kInterface}};
  }

  // Hands `data` to the handler as if it came from `from` and was sent to
  // 127.0.0.1, and sends the replies from the relay's socket; returns the log
  // lines.
  Lines receive(const Peer& from, const Bytes& data) {
    StderrCapture capture;
    std::vector<Reply> replies;
    handle_packet(replies, own, connections, budget,
                  std::as_bytes(std::span(data.data(), data.size())), from.addr, kRelayIp,
                  counters);
    counters.send_failures.add(relay.send_batch(replies));
    return log_lines(capture.take());
  }

  // Hands `data` to the handler as if it came from `ip`:`port` and was sent
  // to `destination`; returns the log lines, and the replies in `replies`.
  Lines receive_forged(Ipv4 ip, std::uint16_t port, const Bytes& data, Ipv4 destination,
                       std::vector<Reply>& replies) {
    sockaddr_storage from{};
    reinterpret_cast<sockaddr_in&>(from) = to_sockaddr(ip, port);
    StderrCapture capture;
    handle_packet(replies, own, connections, budget,
                  std::as_bytes(std::span(data.data(), data.size())), from, destination,
                  counters);
    return log_lines(capture.take());
  }

  static constexpr Ipv4 kRelayIp{{127, 0, 0, 1}};
  static constexpr Ipv4 kInterface{{192, 0, 2, 1}};  // the relay's other address

  std::string client(const Peer& peer, std::uint16_t declared) {
    return fmt::format("client {}:{} (nat={})", peer.ip, declared, peer.port);
  }

  UdpSocket relay;
  OwnAddresses own{};
  Connections connections;
  Budget budget{kDefaultBudget};
  RelayCounters counters;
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
  handle_packet(replies, own, connections, budget,
                std::as_bytes(std::span(probe.data(), probe.size())), v6, kRelayIp, counters);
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

// B has spent its budget on its registration and two probes; A still gets
// its answer, B misses the introduction, and the request is logged.
TEST_F(HandlerTest, TargetOverBudgetMissesOnlyItsIntroduction) {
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
  EXPECT_EQ(b.next(), std::nullopt);
}

}  // namespace
}  // namespace kestrum
