// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/batch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "logging/logger.h"
#include "ops/server_loop.h"
#include "relay/handler.h"
#include "support/capture.h"

namespace kestrum {
namespace {

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using Bytes = std::vector<std::uint8_t>;

// A reply as it can be compared: destination address, port, bytes.
using Sent = std::tuple<Ipv4, std::uint16_t, Bytes>;

Sent sent(const Reply& reply) {
  const auto data = reply.data();
  return {to_ipv4(reply.to.sin_addr), ntohs(reply.to.sin_port),
          Bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                reinterpret_cast<const std::uint8_t*>(data.data()) + data.size())};
}

// A client socket on a loopback address of its own.
struct Client {
  explicit Client(std::uint8_t last_octet, std::uint16_t bind_port = 0)
      : ip{{127, 0, 0, last_octet}} {
    EXPECT_EQ(socket.bind(bind_port, 0x7F000000u | last_octet).code, 0);
    port = socket.local_port();
    reinterpret_cast<sockaddr_in&>(addr) = to_sockaddr(ip, port);
  }

  // Every datagram already delivered to it, in order.
  std::vector<Bytes> drain() const {
    std::vector<Bytes> out;
    Bytes buffer(65536);
    for (ssize_t n; (n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0;) {
      out.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return out;
  }

  UdpSocket socket;
  Ipv4 ip;
  std::uint16_t port = 0;
  sockaddr_storage addr{};
};

// A datagram to send from client number `client`.
struct Planned {
  std::size_t client;
  Bytes bytes;
};

// The registry without time stamps, in an order of its own.
using Entries = std::map<std::tuple<std::array<std::uint8_t, 4>, std::size_t>,
                         std::tuple<std::uint16_t, std::uint16_t>>;

Entries contents(const Connections& connections) {
  Entries out;
  for (const Ipv4& ip : connections.addresses()) {
    const std::vector<Connection> list = connections.list(ip);
    for (std::size_t i = 0; i < list.size(); ++i) {
      out[{ip.octets, i}] = {list[i].port, list[i].nat_port};
    }
  }
  return out;
}

// Random sequences of datagrams from many clients go through the server
// loop's turns over real loopback sockets, as the relay serves them, and,
// one at a time, through `handle_packet` alone. The replies (bytes, destination and order), the log
// lines and the final registry must be the same, whatever the batch boundaries.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::kestrum::testing::ensure_logging();
    ASSERT_EQ(relay.bind(0, INADDR_LOOPBACK).code, 0);
    ASSERT_EQ(relay.report_destinations().code, 0);
    ASSERT_EQ(relay.set_receive_timeout(std::chrono::seconds(2)).code, 0);
    own = OwnAddresses{.port = relay.local_port(), .interfaces = {}};
    loop.emplace(
        relay, state, notifier, [] { return std::optional<std::vector<Ipv4>>(); }, &frozen);
    // Two sockets on each of six addresses, so that NAT ports change under
    // one declared port; the last shares the relay's port on another
    // loopback address, so its datagrams are the relay's own.
    for (std::uint8_t octet = 2; octet < 8; ++octet) {
      clients.emplace_back(std::make_unique<Client>(octet));
      clients.emplace_back(std::make_unique<Client>(octet));
    }
    clients.emplace_back(std::make_unique<Client>(8, own.port));
  }

  Bytes random_datagram(std::mt19937& random) {
    const auto pick = [&](auto... values) {
      const std::array options{values...};
      return options[random() % options.size()];
    };
    const auto u16 = [](std::uint16_t v) { return Bytes{std::uint8_t(v >> 8), std::uint8_t(v)}; };
    const std::uint16_t declared = static_cast<std::uint16_t>(pick(500, 501, 502));
    switch (random() % 8) {
      case 0:
        return {std::uint8_t(random())};
      case 1:
      case 2:
        return u16(declared);
      case 3: {  // any length but the valid ones; rarely a long one
        const auto length = static_cast<std::size_t>(
            random() % 16 == 0 ? pick(100, 4096, 4097, 5000) : pick(0, 3, 4, 7, 9));
        return Bytes(length, std::uint8_t(random()));
      }
      default: {  // a request, for a known client or not
        Bytes request = u16(declared);
        const Client& target = *clients[random() % clients.size()];
        const Ipv4 ip = random() % 8 == 0 ? Ipv4{{127, 0, 0, 50}} : target.ip;
        request.insert(request.end(), ip.octets.begin(), ip.octets.end());
        const std::uint16_t port =
            pick(declared, std::uint16_t(500), target.port, std::uint16_t(random()));
        const Bytes p = u16(port);
        request.insert(request.end(), p.begin(), p.end());
        return request;
      }
    }
  }

  // Sends the datagrams of one group, then serves batches until all of them
  // are handled; returns the batch sizes.
  std::vector<std::size_t> serve_group(std::span<const Planned> group) {
    for (const Planned& d : group) {
      clients[d.client]->socket.send_to(std::as_bytes(std::span(d.bytes)),
                                        to_sockaddr({{127, 0, 0, 1}}, own.port));
    }
    std::vector<std::size_t> sizes;
    for (std::size_t handled = 0; handled < group.size();) {
      EXPECT_EQ(loop->turn().code, 0);
      if (loop->received() == 0) break;
      sizes.push_back(loop->received());
      handled += loop->received();
      for (const Reply& reply : loop->replies()) batched_replies.push_back(sent(reply));
    }
    for (std::size_t c = 0; c < clients.size(); ++c) {
      for (Bytes& bytes : clients[c]->drain()) delivered[c].push_back(std::move(bytes));
    }
    return sizes;
  }

  // Runs `groups` both ways and compares.
  void check(const std::vector<std::vector<Planned>>& groups,
             const std::vector<std::vector<std::size_t>>& expected_sizes = {}) {
    std::vector<std::string> batched_lines;
    {
      StderrCapture capture;
      hold_log_lines(true);
      for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<std::size_t> sizes = serve_group(groups[g]);
        if (g < expected_sizes.size()) {
          EXPECT_EQ(sizes, expected_sizes[g]) << "group " << g;
        }
      }
      hold_log_lines(false);
      batched_lines = log_lines(capture.take());
    }

    RelayState one_by_one{
        .own = own, .connections = {}, .budget = Budget(std::nullopt), .counters = {}};
    std::vector<Reply> recorded;
    StderrCapture capture;
    for (const auto& group : groups) {
      for (const Planned& d : group) {
        const auto bytes = std::as_bytes(std::span(d.bytes));
        handle_packet(one_by_one,
                      Datagram{bytes.first(std::min<std::size_t>(bytes.size(), 4096)),
                               clients[d.client]->addr,
                               {{127, 0, 0, 1}}},
                      frozen(), recorded);
      }
    }
    const std::vector<std::string> lines = log_lines(capture.take());

    std::vector<Sent> expected;
    for (const Reply& reply : recorded) expected.push_back(sent(reply));
    EXPECT_EQ(batched_replies, expected);
    EXPECT_EQ(batched_lines, lines);
    EXPECT_EQ(contents(state.connections), contents(one_by_one.connections));
    // What the clients received is what was sent to them, in order.
    for (std::size_t c = 0; c < clients.size(); ++c) {
      std::vector<Bytes> to_client;
      for (const auto& [ip, port, bytes] : expected) {
        if (ip == clients[c]->ip && port == clients[c]->port) to_client.push_back(bytes);
      }
      EXPECT_EQ(delivered[c], to_client) << "client " << c;
    }
  }

  // The loop's clock stands still: no expiry pass or address refresh comes due.
  static Clock::time_point frozen() { return Clock::time_point{} + std::chrono::seconds(1000); }

  UdpSocket relay;
  // The budget is off on both paths: the sequences come from a few endpoints,
  // far over a budget.
  RelayState state{.own = {}, .connections = {}, .budget = Budget(std::nullopt), .counters = {}};
  OwnAddresses& own = state.own;
  Notifier notifier{[](std::string_view) { return true; }, Clock::duration{}, frozen()};
  std::optional<ServerLoop> loop;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Sent> batched_replies;
  std::map<std::size_t, std::vector<Bytes>> delivered;
};

TEST_F(BatchTest, AwkwardBoundariesGiveWhatOneAtATimeGives) {
  const auto u16 = [](std::uint16_t v) { return Bytes{std::uint8_t(v >> 8), std::uint8_t(v)}; };
  const Client& b = *clients[2];
  Bytes request_b = u16(500);
  request_b.insert(request_b.end(), b.ip.octets.begin(), b.ip.octets.end());
  request_b.insert(request_b.end(), {0x02, 0xBC});  // 700
  std::mt19937 random(1);
  std::vector<Planned> full, over_full;
  for (int i = 0; i < 64; ++i) full.push_back({random() % clients.size(), random_datagram(random)});
  for (int i = 0; i < 65; ++i) {
    over_full.push_back({random() % clients.size(), random_datagram(random)});
  }
  check(
      {
          {{0, {0x2A}}},                                 // a batch of one
          {{2, u16(700)}, {0, request_b}, {1, {0x01}}},  // a registration and its lookup
          full,
          over_full,
          {{12, u16(500)}, {0, request_b}},  // from the relay's own port, then served
      },
      {{1}, {3}, {64}, {64, 1}, {2}});
}

TEST_F(BatchTest, RandomSequencesGiveWhatOneAtATimeGives) {
  for (const unsigned seed : {2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::vector<Planned>> groups;
    for (int g = 0; g < 12; ++g) {
      std::vector<Planned> group(random() % 130 + 1);
      for (Planned& d : group) d = {random() % clients.size(), random_datagram(random)};
      groups.push_back(std::move(group));
    }
    check(groups);
    state.connections = Connections();
    batched_replies.clear();
    delivered.clear();
  }
}

// One receive takes every datagram queued, each with its source and the
// address it was sent to, a long one truncated.
TEST(ReceiveBatch, TellsEachDatagramsSourceAndDestination) {
  UdpSocket relay;
  ASSERT_EQ(relay.bind(0).code, 0);
  ASSERT_EQ(relay.report_destinations().code, 0);
  const Client a(2);
  const Bytes probe{0x2A}, long_one(5000, 7);
  a.socket.send_to(std::as_bytes(std::span(probe)),
                   to_sockaddr({{127, 0, 0, 1}}, relay.local_port()));
  a.socket.send_to(std::as_bytes(std::span(long_one)),
                   to_sockaddr({{127, 0, 0, 5}}, relay.local_port()));
  // To the loopback's broadcast address: the destination is the header's
  // (IP_PKTINFO's ipi_addr), not the address a reply would come from
  // (ipi_spec_dst, here 127.0.0.1), as for unicast the two are the same.
  const int on = 1;
  ASSERT_EQ(::setsockopt(a.socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  ASSERT_TRUE(a.socket.send_to(std::as_bytes(std::span(probe)),
                               to_sockaddr({{127, 255, 255, 255}}, relay.local_port())));
  ReceiveBatch batch;
  ASSERT_EQ(relay.receive_batch(batch).code, 0);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.data(0).size(), 1u);
  EXPECT_EQ(batch.data(1).size(), ReceiveBatch::kBufferSize);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& source = reinterpret_cast<const sockaddr_in&>(batch.source(i));
    EXPECT_EQ(to_ipv4(source.sin_addr), a.ip);
    EXPECT_EQ(ntohs(source.sin_port), a.port);
  }
  EXPECT_EQ(to_ipv4(batch.destination(0)), (Ipv4{{127, 0, 0, 1}}));
  EXPECT_EQ(to_ipv4(batch.destination(1)), (Ipv4{{127, 0, 0, 5}}));
  EXPECT_EQ(to_ipv4(batch.destination(2)), (Ipv4{{127, 255, 255, 255}}));
}

// The kernel shortens the headers of a receive to what it stored; each
// receive starts again with the full room. Here the first receive stores no
// control message (destinations are not reported yet), so a header left as
// it was would have no room for the destination of a later datagram.
TEST(ReceiveBatch, EachReceiveStartsWithFullHeaders) {
  UdpSocket relay;
  ASSERT_EQ(relay.bind(0).code, 0);
  const Client a(2);
  const Bytes probe{0x2A};
  const auto send_to = [&](std::uint8_t last_octet, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      a.socket.send_to(std::as_bytes(std::span(probe)),
                       to_sockaddr({{127, 0, 0, last_octet}}, relay.local_port()));
    }
  };
  ReceiveBatch batch;
  send_to(5, 3);
  ASSERT_EQ(relay.receive_batch(batch).code, 0);
  ASSERT_EQ(batch.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(to_ipv4(batch.destination(i)), Ipv4{});

  ASSERT_EQ(relay.report_destinations().code, 0);
  send_to(6, 4);
  ASSERT_EQ(relay.receive_batch(batch).code, 0);
  ASSERT_EQ(batch.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(to_ipv4(batch.destination(i)), (Ipv4{{127, 0, 0, 6}})) << i;
    const auto& source = reinterpret_cast<const sockaddr_in&>(batch.source(i));
    EXPECT_EQ(to_ipv4(source.sin_addr), a.ip);
    EXPECT_EQ(batch.data(i).size(), 1u);
  }
}

// A reply that cannot be sent (to the broadcast address, without
// SO_BROADCAST) is skipped alone; the ones after it still go, in order.
TEST(SendBatch, FailedSendIsSkippedAndTheRestStillGo) {
  UdpSocket relay;
  ASSERT_EQ(relay.bind(0, INADDR_LOOPBACK).code, 0);
  Client a(2), b(3);
  const auto reply = [](const Client& to, std::uint8_t value) {
    Reply r{.to = reinterpret_cast<const sockaddr_in&>(to.addr), .size = 1, .bytes = {}};
    r.bytes[0] = std::byte{value};
    return r;
  };
  Reply broadcast = reply(a, 0);
  broadcast.to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const std::vector<Reply> replies = {broadcast, reply(a, 1), broadcast,   reply(b, 2), reply(a, 3),
                                      broadcast, broadcast,   reply(b, 4), reply(a, 5), broadcast};
  EXPECT_EQ(relay.send_batch(replies), 5u);  // each failure counted
  EXPECT_EQ(a.drain(), (std::vector<Bytes>{{1}, {3}, {5}}));
  EXPECT_EQ(b.drain(), (std::vector<Bytes>{{2}, {4}}));
}

// A client that has connected its socket to one of the relay's addresses,
// as a client behind a NAT that filters by source is: only datagrams from
// that address and port reach it.
struct ConnectedClient : Client {
  ConnectedClient(std::uint8_t last_octet, Ipv4 relay_ip, std::uint16_t relay_port)
      : Client(last_octet) {
    const sockaddr_in relay = to_sockaddr(relay_ip, relay_port);
    EXPECT_EQ(::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&relay), sizeof relay), 0);
  }
  void send(const Bytes& data) const {
    EXPECT_EQ(::send(socket.fd(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
};

// The relay bound to 0.0.0.0 and asked at two of its addresses: every reply
// leaves from the address it answers, the target's introduction from where
// the target registered, so that clients that listen only to that address
// hear them all.
TEST(ServeBatch, RepliesLeaveFromTheAddressTheyAnswer) {
  ::kestrum::testing::ensure_logging();
  UdpSocket socket;
  ASSERT_EQ(socket.bind(0).code, 0);
  ASSERT_EQ(socket.report_destinations().code, 0);
  const std::uint16_t port = socket.local_port();
  const Ipv4 first{{127, 0, 0, 5}}, second{{127, 0, 0, 6}};
  const ConnectedClient a(2, first, port), b(3, second, port);
  RelayState relay{.own = {.port = port, .interfaces = {}},
                   .connections = {},
                   .budget = Budget(kDefaultBudget),
                   .counters = {}};
  ReceiveBatch batch;
  std::vector<Reply> replies;
  const auto serve = [&] {
    ASSERT_EQ(socket.receive_batch(batch).code, 0);
    EXPECT_EQ(to_ipv4(batch.local(0)), to_ipv4(batch.destination(0)));
    StderrCapture capture;
    serve_batch(socket, batch, relay, Clock::time_point{} + std::chrono::seconds(1000), replies);
    (void)capture.take();
  };

  a.send({0x2A});
  serve();
  EXPECT_EQ(a.drain(), std::vector<Bytes>{{0x2A}});
  b.send({0x02, 0xBC});  // registers at the second address
  serve();
  a.send({0x01, 0xF4, 127, 0, 0, 3, 0x02, 0xBC});  // asks at the first
  serve();
  EXPECT_EQ(a.drain(), (std::vector<Bytes>{{0x02, 0xBC, std::uint8_t(b.port >> 8),
                                            std::uint8_t(b.port), 127, 0, 0, 3}}));
  EXPECT_EQ(b.drain(), (std::vector<Bytes>{{0x01, 0xF4, std::uint8_t(a.port >> 8),
                                            std::uint8_t(a.port), 127, 0, 0, 2}}));
  EXPECT_EQ(relay.counters.send_failures.get(), 0u);
}

// Replies with a source and without go in one batch; one whose source is
// not an address of the machine fails alone.
TEST(SendBatch, EachReplyLeavesFromItsOwnSource) {
  UdpSocket relay;
  ASSERT_EQ(relay.bind(0).code, 0);
  const Client a(2);
  const auto reply = [&](Ipv4 from, std::uint8_t value) {
    Reply r{.to = reinterpret_cast<const sockaddr_in&>(a.addr), .from = from, .size = 1, .bytes = {}};
    r.bytes[0] = std::byte{value};
    return r;
  };
  const Ipv4 foreign{{192, 0, 2, 1}};  // TEST-NET-1, on no interface
  const std::vector<Reply> replies = {reply({{127, 0, 0, 5}}, 1), reply({}, 2),
                                      reply(foreign, 3), reply({{127, 0, 0, 9}}, 4)};
  EXPECT_EQ(relay.send_batch(replies), 1u);
  std::vector<std::pair<std::uint8_t, Ipv4>> arrived;
  Bytes buffer(16);
  sockaddr_in from{};
  socklen_t size = sizeof from;
  while (::recvfrom(a.socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&from), &size) == 1) {
    arrived.emplace_back(buffer[0], to_ipv4(from.sin_addr));
    size = sizeof from;
  }
  // Without a source, a send to 127.0.0.2 leaves from the loopback route's 127.0.0.1.
  EXPECT_EQ(arrived, (std::vector<std::pair<std::uint8_t, Ipv4>>{
                         {1, {{127, 0, 0, 5}}}, {2, {{127, 0, 0, 1}}}, {4, {{127, 0, 0, 9}}}}));
}

}  // namespace
}  // namespace kestrum
