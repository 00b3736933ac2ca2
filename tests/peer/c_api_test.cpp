// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <gtest/gtest.h>
#include <kestrum/peer.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <kestrum/peer.hpp>
#include <string>
#include <thread>
#include <vector>

#include "peer/datagrams.h"
#include "peer/turn.h"
#include "peer/loopback_peers.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/process.h"

namespace {

kestrum_endpoint endpoint_of(const kestrum::testing::UdpClient& client) {
  return {{client.octets[0], client.octets[1], client.octets[2], client.octets[3]},
          client.port,
          KESTRUM_IPV4};
}

// A session whose relay is `relay`, a socket of the test's on loopback.
kestrum_session* open_with(const kestrum::testing::UdpClient& relay) {
  kestrum_session* session = nullptr;
  EXPECT_EQ(kestrum_session_open(endpoint_of(relay), 0, &session), KESTRUM_OK);
  return session;
}

// A peer datagram of `kind`, as it goes on the wire.
std::vector<std::uint8_t> wire(kestrum::peer::PeerKind kind) {
  const auto data = kestrum::peer::peer_datagram(kind);
  const auto* first = reinterpret_cast<const std::uint8_t*>(data.data());
  return {first, first + data.size()};
}

TEST(CInterface, RefusesNullHandlesAndPointers) {
  kestrum_session* session = nullptr;
  kestrum_endpoint endpoint{};
  kestrum_event event{};
  const kestrum_introduction intro{};
  const kestrum_endpoint relay{{127, 0, 0, 1}, 14763, KESTRUM_IPV4};
  char text[32];
  const int statuses[] = {
      kestrum_session_open(relay, 0, nullptr),
      kestrum_session_open_set(nullptr, 1, 0, &session),
      kestrum_session_open_set(&endpoint, 1, 0, nullptr),
      kestrum_session_fd(nullptr),
      kestrum_session_timeout(nullptr),
      kestrum_session_process(nullptr),
      kestrum_session_wait(nullptr, 0),
      kestrum_session_next_event(nullptr, &event),
      kestrum_session_connect(nullptr, relay),
      kestrum_session_discover(nullptr, relay),
      kestrum_session_accept(nullptr, &intro),
      kestrum_session_send(nullptr, endpoint, "x", 1),
      kestrum_session_send_datagram(nullptr, endpoint, "x", 1),
      kestrum_session_close_peer(nullptr, endpoint),
      kestrum_endpoint_parse(nullptr, &endpoint),
      kestrum_endpoint_parse("127.0.0.1:1", nullptr),
      kestrum_endpoint_format(endpoint, nullptr, sizeof text),
  };
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    EXPECT_EQ(statuses[i], KESTRUM_ERROR_NULL) << "call " << i;
  }
  EXPECT_EQ(kestrum_session_port(nullptr), 0);
  kestrum_session_free(nullptr);
}

TEST(CInterface, ReadsAndWritesEndpoints) {
  struct Case {
    const char* text;
    int status;
    const char* written = nullptr;  // when not `text` again
  };
  const Case cases[] = {
      {"203.0.113.7:4001", KESTRUM_OK},
      {"0.0.0.0:65535", KESTRUM_OK},
      {"[::1]:80", KESTRUM_OK},
      {"[2001:db8::7]:500", KESTRUM_OK},
      {"[2001:DB8:0:0:0:0:0:7]:500", KESTRUM_OK, "[2001:db8::7]:500"},
      {"[::ffff:192.0.2.1]:80", KESTRUM_OK, "192.0.2.1:80"},
      {"203.0.113.7", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:0", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:65536", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:+80", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:080000", KESTRUM_ERROR_ENDPOINT},
      {"localhost:80", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113:80", KESTRUM_ERROR_ENDPOINT},
      {"::1:80", KESTRUM_ERROR_ENDPOINT},
      {"[203.0.113.7]:80", KESTRUM_ERROR_ENDPOINT},
      {"[fe80::1%eth0]:80", KESTRUM_ERROR_ENDPOINT},
      {"[::1]", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7 :80", KESTRUM_ERROR_ENDPOINT},
      {"", KESTRUM_ERROR_ENDPOINT},
      {"255.255.255.255.255:80", KESTRUM_ERROR_ENDPOINT},
      // A C string ends at its NUL: this one is "1.2.3.4", with no port.
      {"1.2.3.4\0garbage:80", KESTRUM_ERROR_ENDPOINT},
  };
  for (const Case& c : cases) {
    kestrum_endpoint endpoint{};
    ASSERT_EQ(kestrum_endpoint_parse(c.text, &endpoint), c.status) << c.text;
    if (c.status != KESTRUM_OK) continue;
    char text[KESTRUM_ENDPOINT_TEXT_SIZE];
    ASSERT_EQ(kestrum_endpoint_format(endpoint, text, sizeof text), KESTRUM_OK);
    EXPECT_STREQ(text, c.written != nullptr ? c.written : c.text);
  }
  const kestrum_endpoint longest{{255, 255, 255, 255}, 65535, KESTRUM_IPV4};
  char text[KESTRUM_ENDPOINT_TEXT_SIZE];
  EXPECT_EQ(kestrum_endpoint_format(longest, text, 21), KESTRUM_ERROR_BUFFER);
  EXPECT_EQ(kestrum_endpoint_format(longest, text, 22), KESTRUM_OK);
  EXPECT_STREQ(text, "255.255.255.255:65535");
  kestrum_endpoint longest6{{}, 65535, KESTRUM_IPV6};
  std::memset(longest6.ip, 0xFE, sizeof longest6.ip);
  EXPECT_EQ(kestrum_endpoint_format(longest6, text, sizeof text - 1), KESTRUM_ERROR_BUFFER);
  EXPECT_EQ(kestrum_endpoint_format(longest6, text, sizeof text), KESTRUM_OK);
  EXPECT_STREQ(text, "[fefe:fefe:fefe:fefe:fefe:fefe:fefe:fefe]:65535");
  // A family that is neither is no endpoint.
  const kestrum_endpoint unknown{{127, 0, 0, 1}, 80, 4};
  EXPECT_EQ(kestrum_endpoint_is_unicast(unknown), 0);
  EXPECT_EQ(kestrum_endpoint_format(unknown, text, sizeof text), KESTRUM_ERROR_ENDPOINT);
}

TEST(CInterface, ReportsBadArgumentsOfASessionAndDescribesEveryStatus) {
  kestrum_session* session = nullptr;
  const kestrum_endpoint broadcast{{255, 255, 255, 255}, 14763, KESTRUM_IPV4};
  EXPECT_EQ(kestrum_session_open(broadcast, 0, &session), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(session, nullptr);
  const kestrum_endpoint set[] = {{{127, 0, 0, 1}, 9, KESTRUM_IPV4},
                                  {{127, 0, 0, 2}, 9, KESTRUM_IPV4},
                                  {{127, 0, 0, 3}, 0, KESTRUM_IPV4}};
  EXPECT_EQ(kestrum_session_open_set(set, 0, 0, &session), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(kestrum_session_open_set(set, 3, 0, &session), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(session, nullptr);
  ASSERT_EQ(kestrum_session_open_set(set, 2, 0, &session), KESTRUM_OK);
  kestrum_session_free(session);

  // At most KESTRUM_MAX_RELAYS; a count above it, however large, is refused
  // before the array is read.
  std::vector<kestrum_endpoint> many(KESTRUM_MAX_RELAYS + 1);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i] = {{127, 0, 1, static_cast<std::uint8_t>(i)}, 9, KESTRUM_IPV4};
  }
  ASSERT_EQ(kestrum_session_open_set(many.data(), KESTRUM_MAX_RELAYS, 0, &session), KESTRUM_OK);
  kestrum_session_free(session);
  session = nullptr;
  for (const std::size_t count : {std::size_t{KESTRUM_MAX_RELAYS + 1}, SIZE_MAX / 2, SIZE_MAX}) {
    errno = 0;
    EXPECT_EQ(kestrum_session_open_set(many.data(), count, 0, &session), KESTRUM_ERROR_SYSTEM)
        << count;
    EXPECT_EQ(errno, EINVAL) << count;
    EXPECT_EQ(session, nullptr);
  }
  // Nothing listens there: the session only sends.
  const kestrum_endpoint nobody{{127, 0, 0, 1}, 9, KESTRUM_IPV4};
  ASSERT_EQ(kestrum_session_open(nobody, 0, &session), KESTRUM_OK);
  EXPECT_GE(kestrum_session_fd(session), 0);
  EXPECT_NE(kestrum_session_port(session), 0);

  kestrum_session* same_port = nullptr;
  EXPECT_EQ(kestrum_session_open(nobody, kestrum_session_port(session), &same_port),
            KESTRUM_ERROR_SYSTEM);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(same_port, nullptr);

  EXPECT_EQ(kestrum_session_connect(session, {{127, 0, 0, 1}, 0, KESTRUM_IPV4}),
            KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(kestrum_session_discover(session, {{0, 0, 0, 0}, 3478, KESTRUM_IPV4}),
            KESTRUM_ERROR_ENDPOINT);
  const kestrum_endpoint stranger{{127, 0, 0, 1}, 4001, KESTRUM_IPV4};
  EXPECT_EQ(kestrum_session_send(session, stranger, "x", 1), KESTRUM_ERROR_NOT_ACCEPTED);
  EXPECT_EQ(kestrum_session_close_peer(session, stranger), KESTRUM_ERROR_NOT_ACCEPTED);
  const kestrum_introduction intro{4001, 4001, {127, 0, 0, 1}, KESTRUM_IPV4};
  ASSERT_EQ(kestrum_session_accept(session, &intro), KESTRUM_OK);
  const std::vector<std::uint8_t> longest(KESTRUM_MAX_MESSAGE, 0xFF);
  EXPECT_EQ(kestrum_session_send(session, stranger, longest.data(), longest.size() + 1),
            KESTRUM_ERROR_TOO_LONG);
  EXPECT_EQ(kestrum_session_send(session, stranger, nullptr, 1), KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_session_send(session, stranger, nullptr, 0), KESTRUM_OK);
  for (int i = 1; i < 64; ++i) {
    ASSERT_EQ(kestrum_session_send(session, stranger, longest.data(), longest.size()), KESTRUM_OK);
  }
  EXPECT_EQ(kestrum_session_send(session, stranger, "x", 1), KESTRUM_ERROR_QUEUE_FULL);
  EXPECT_EQ(kestrum_session_close_peer(session, stranger), KESTRUM_OK);
  EXPECT_EQ(kestrum_session_send(session, stranger, "x", 1), KESTRUM_ERROR_NOT_ACCEPTED);
  EXPECT_EQ(kestrum_session_close_peer(session, stranger), KESTRUM_ERROR_NOT_ACCEPTED);

  kestrum_event event{};
  EXPECT_EQ(kestrum_session_process(session), KESTRUM_OK);
  EXPECT_EQ(kestrum_session_next_event(session, &event), 0);
  EXPECT_GE(kestrum_session_timeout(session), 0);
  EXPECT_LE(kestrum_session_timeout(session), 500);  // the next probe
  kestrum_session_free(session);

  for (int status = 0; status >= KESTRUM_ERROR_OWN_HEADER; --status) {
    EXPECT_STRNE(kestrum_describe(status), "unknown status") << status;
  }
  EXPECT_STREQ(kestrum_describe(KESTRUM_ERROR_TOO_LONG), "message longer than 1223 bytes");
  EXPECT_STREQ(kestrum_describe(KESTRUM_ERROR_NOT_FOUND), "no relays found under that name");
  EXPECT_STREQ(kestrum_describe(KESTRUM_ERROR_OWN_HEADER - 1), "unknown status");
  EXPECT_STREQ(kestrum_describe(1), "unknown status");
}

// An introduction whose declared port differs from its NAT-mapped one, from a
// relay on loopback: the event gives both as they came, the peer to talk to
// at the mapped port, and accepting it punches there.
TEST(CInterface, AnOfferGivesTheDeclaredAndTheMappedPortAndAcceptPunchesTheMappedOne) {
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient other(1);  // the offered peer, at its NAT mapping
  ASSERT_NE(relay.port, 0);
  ASSERT_NE(other.port, 0);
  kestrum_session* session = nullptr;
  ASSERT_EQ(kestrum_session_open({{127, 0, 0, 1}, relay.port, KESTRUM_IPV4}, 0, &session),
            KESTRUM_OK);
  ASSERT_TRUE(relay.receive()) << "no registration";

  const auto declared = static_cast<std::uint16_t>(other.port == 65535 ? 1 : other.port + 1);
  relay.send({static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared),
              static_cast<std::uint8_t>(other.port >> 8), static_cast<std::uint8_t>(other.port),
              127, 0, 0, 1},
             kestrum_session_port(session));
  kestrum_event event{};
  for (int i = 0; i < 25 && kestrum_session_next_event(session, &event) == 0; ++i) {
    ASSERT_EQ(kestrum_session_wait(session, 200), KESTRUM_OK);
  }
  ASSERT_EQ(event.kind, KESTRUM_EVENT_OFFERED);
  EXPECT_EQ(std::vector<std::uint8_t>(event.introduction.ip, event.introduction.ip + 4),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(event.introduction.port, declared);
  EXPECT_EQ(event.introduction.nat_port, other.port);
  EXPECT_EQ(std::vector<std::uint8_t>(event.peer.ip, event.peer.ip + 4),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(event.peer.port, other.port);

  ASSERT_EQ(kestrum_session_accept(session, &event.introduction), KESTRUM_OK);
  const auto hello = kestrum::peer::peer_datagram(kestrum::peer::PeerKind::hello);
  const auto* first = reinterpret_cast<const std::uint8_t*>(hello.data());
  EXPECT_EQ(other.receive(), std::vector<std::uint8_t>(first, first + hello.size()));
  kestrum_session_free(session);
}

// `session` accepts `other` and connects to it once it answers; false when
// it does not.
bool connect(kestrum_session* session, const kestrum::testing::UdpClient& other) {
  const kestrum_introduction intro{
      other.port,
      other.port,
      {other.octets[0], other.octets[1], other.octets[2], other.octets[3]},
      KESTRUM_IPV4};
  if (kestrum_session_accept(session, &intro) != KESTRUM_OK ||
      !kestrum::testing::answer_hello(other, kestrum_session_port(session))) {
    return false;
  }
  for (int i = 0; i < 25; ++i) {
    kestrum_event event{};
    while (kestrum_session_next_event(session, &event) == 1) {
      if (event.kind == KESTRUM_EVENT_CONNECTED) return true;
    }
    if (kestrum_session_wait(session, 200) != KESTRUM_OK) return false;
  }
  return false;
}

// Another protocol's datagrams pass both ways as they are between connected
// peers, and only between them.
TEST(CInterface, PassesForeignDatagramsToAndFromAConnectedPeerOnly) {
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient other(2);
  const kestrum::testing::UdpClient stranger(3);
  const kestrum::testing::UdpClient punched(4);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  const std::uint16_t port = kestrum_session_port(session);
  const std::vector<std::uint8_t> record = {0x16, 0xFE, 0xFD, 0x00, 0x00, 'h', 'i'};
  EXPECT_EQ(kestrum_session_send_datagram(session, endpoint_of(other), record.data(), record.size()),
            KESTRUM_ERROR_NOT_ACCEPTED);
  const kestrum_introduction unanswered{
      punched.port,
      punched.port,
      {punched.octets[0], punched.octets[1], punched.octets[2], punched.octets[3]},
      KESTRUM_IPV4};
  ASSERT_EQ(kestrum_session_accept(session, &unanswered), KESTRUM_OK);
  EXPECT_EQ(
      kestrum_session_send_datagram(session, endpoint_of(punched), record.data(), record.size()),
      KESTRUM_ERROR_NOT_CONNECTED);
  ASSERT_TRUE(connect(session, other));

  ASSERT_EQ(kestrum_session_send_datagram(session, endpoint_of(other), record.data(), record.size()),
            KESTRUM_OK);
  // Past the hellos of the punch that may still be on the way.
  auto arrived = other.receive();
  while (arrived && *arrived == wire(kestrum::peer::PeerKind::hello)) arrived = other.receive();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(*arrived, record);
  const std::vector<std::uint8_t> longest(KESTRUM_MAX_MESSAGE + 1, 0x17);
  EXPECT_EQ(kestrum_session_send_datagram(session, endpoint_of(other), longest.data(),
                                          longest.size()),
            KESTRUM_ERROR_TOO_LONG);
  EXPECT_EQ(kestrum_session_send_datagram(session, endpoint_of(other), "KESTRUMPM", 9),
            KESTRUM_ERROR_OWN_HEADER);
  EXPECT_EQ(kestrum_session_send_datagram(session, endpoint_of(other), nullptr, 1),
            KESTRUM_ERROR_NULL);

  // The stranger's, the punched peer's and one longer than the receive
  // buffer (which must not come cut) go first and are dropped.
  stranger.send(record, port);
  punched.send(record, port);
  other.send(std::vector<std::uint8_t>(3000, 0x17), port);
  const std::vector<std::uint8_t> reply = {0x17, 0xFE, 0xFD, 'b', 'a', 'c', 'k'};
  other.send(reply, port);
  kestrum_event event{};
  for (int i = 0; i < 25 && event.kind != KESTRUM_EVENT_DATAGRAM; ++i) {
    while (kestrum_session_next_event(session, &event) == 1) {
      if (event.kind == KESTRUM_EVENT_DATAGRAM) break;
    }
    if (event.kind != KESTRUM_EVENT_DATAGRAM) {
      ASSERT_EQ(kestrum_session_wait(session, 200), KESTRUM_OK);
    }
  }
  ASSERT_EQ(event.kind, KESTRUM_EVENT_DATAGRAM);
  EXPECT_EQ(event.peer.port, other.port);
  EXPECT_EQ(std::vector<std::uint8_t>(event.data, event.data + event.size), reply);
  while (kestrum_session_next_event(session, &event) == 1) {
    EXPECT_NE(event.kind, KESTRUM_EVENT_DATAGRAM) << event.peer.port;
  }
  kestrum_session_free(session);
}

// Every function that takes an endpoint refuses one no peer can be at, as
// kestrum_endpoint_is_unicast tells it; before, accepting 0.0.0.0:0 or
// 255.255.255.255 returned KESTRUM_OK.
TEST(CInterface, RefusesEndpointsNoPeerCanBeAt) {
  struct Case {
    kestrum_endpoint endpoint;
    bool unicast;
  };
  const Case cases[] = {
      {{{127, 0, 0, 1}, 4001, KESTRUM_IPV4}, true},
      {{{127, 0, 0, 1}, 0, KESTRUM_IPV4}, false},
      {{{0, 0, 0, 0}, 0, KESTRUM_IPV4}, false},
      {{{0, 0, 0, 0}, 4001, KESTRUM_IPV4}, false},
      {{{0, 1, 2, 3}, 4001, KESTRUM_IPV4}, false},
      {{{224, 0, 0, 1}, 4001, KESTRUM_IPV4}, false},
      {{{239, 255, 255, 250}, 1900, KESTRUM_IPV4}, false},
      {{{255, 255, 255, 255}, 4001, KESTRUM_IPV4}, false},
      {{{10, 0, 0, 1}, 4001, KESTRUM_IPV4}, true},
  };
  const kestrum::testing::UdpClient relay(1);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  for (const Case& c : cases) {
    char text[22];
    ASSERT_EQ(kestrum_endpoint_format(c.endpoint, text, sizeof text), KESTRUM_OK);
    EXPECT_EQ(kestrum_endpoint_is_unicast(c.endpoint), c.unicast ? 1 : 0) << text;
    const int expected = c.unicast ? KESTRUM_OK : KESTRUM_ERROR_ENDPOINT;
    EXPECT_EQ(kestrum_session_connect(session, c.endpoint), expected) << text;
    EXPECT_EQ(kestrum_session_discover(session, c.endpoint), expected) << text;
    kestrum_introduction intro{4001, c.endpoint.port, {}, KESTRUM_IPV4};
    std::memcpy(intro.ip, c.endpoint.ip, 4);
    EXPECT_EQ(kestrum_session_accept(session, &intro), expected) << text;
    // Refused or not, never accepted as another endpoint.
    EXPECT_EQ(kestrum_session_close_peer(session, c.endpoint),
              c.unicast ? KESTRUM_OK : KESTRUM_ERROR_NOT_ACCEPTED)
        << text;
    kestrum_session* other = nullptr;
    const int opened = kestrum_session_open(c.endpoint, 0, &other);
    EXPECT_EQ(opened, expected) << text;
    kestrum_session_free(other);
    const kestrum_endpoint set[] = {endpoint_of(relay), c.endpoint};
    EXPECT_EQ(kestrum_session_open_set(set, 2, 0, &other), expected) << text;
    kestrum_session_free(other);
  }
  kestrum_session_free(session);
}

// Before, a negative timeout returned at once with nothing queued. The relay
// answers only the probe resent after the first goes unanswered, which the
// session sends from within the wait once it blocks.
TEST(CInterface, AWaitWithANegativeTimeoutBlocksUntilAnEvent) {
  const kestrum::testing::UdpClient relay(1);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  const std::uint16_t port = kestrum_session_port(session);
  std::thread echo([&] { EXPECT_TRUE(kestrum::testing::echo_probe(relay, port, 2)); });
  const int status = kestrum_session_wait(session, -1);
  echo.join();
  EXPECT_EQ(status, KESTRUM_OK);
  kestrum_event event{};
  ASSERT_EQ(kestrum_session_next_event(session, &event), 1);
  EXPECT_EQ(event.kind, KESTRUM_EVENT_RELAY_ANSWERED);
  EXPECT_EQ(event.peer.port, relay.port);
  kestrum_session_free(session);
}

// Before, a failed send returned KESTRUM_OK.
TEST(CInterface, SendGivesTheErrorOfItsDatagram) {
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient other(2);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(connect(session, other));
  const std::vector<std::uint8_t> longest(KESTRUM_MAX_MESSAGE, 0x5A);
  ASSERT_EQ(kestrum_session_send(session, endpoint_of(other), longest.data(), longest.size()),
            KESTRUM_OK);
  const auto arrived = other.receive();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->size(), 9u + KESTRUM_MAX_MESSAGE);
  // Shut for writing, the socket fails every send with EPIPE (the shutdown
  // itself says ENOTCONN, as the socket has no connected peer).
  (void)::shutdown(kestrum_session_fd(session), SHUT_WR);
  errno = 0;
  EXPECT_EQ(kestrum_session_send(session, endpoint_of(other), "x", 1), KESTRUM_ERROR_SYSTEM);
  EXPECT_EQ(errno, EPIPE);
  kestrum_session_free(session);
}

// A full socket buffer is KESTRUM_ERROR_WOULD_BLOCK with errno EAGAIN: in a
// network namespace whose loopback holds datagrams in a slow queue, at the
// smallest send buffer.
TEST(CInterface, SendSaysWhenTheSocketsBufferIsFull) {
  std::string why;
  const auto ns = kestrum::testing::NetworkNamespace::create({"link set lo up"}, why);
  if (!ns) GTEST_SKIP() << why;
  const std::string queue = "ip netns exec " + ns->name() +
                            " tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 1000000";
  ASSERT_TRUE(ns->run([&] {
    const kestrum::testing::UdpClient relay(1);
    const kestrum::testing::UdpClient other(2);
    kestrum_session* session = open_with(relay);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(connect(session, other));
    ASSERT_EQ(std::system(queue.c_str()), 0) << queue;
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(kestrum_session_fd(session), SOL_SOCKET, SO_SNDBUF, &smallest,
                           sizeof smallest),
              0);
    const std::vector<std::uint8_t> longest(KESTRUM_MAX_MESSAGE, 1);
    int status = KESTRUM_OK;
    int sent = 0;
    for (; sent < 100 && status == KESTRUM_OK; ++sent) {
      errno = 0;
      status = kestrum_session_send(session, endpoint_of(other), longest.data(), longest.size());
    }
    EXPECT_EQ(status, KESTRUM_ERROR_WOULD_BLOCK);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sent, 1);
    kestrum_session_free(session);
  }));
}

// As Session::dropped, through C.
TEST(CInterface, CountsTheDatagramsDroppedAtAFullReceiveBuffer) {
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient other(2);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  const int smallest = 1;
  ASSERT_EQ(
      ::setsockopt(kestrum_session_fd(session), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest),
      0);
  const std::vector<std::uint8_t> datagram(9 + KESTRUM_MAX_MESSAGE, 0);
  for (int i = 0; i < 100; ++i) other.send(datagram, kestrum_session_port(session));
  ASSERT_EQ(kestrum_session_process(session), KESTRUM_OK);
  other.send(datagram, kestrum_session_port(session));
  ASSERT_EQ(kestrum_session_process(session), KESTRUM_OK);
  EXPECT_GT(kestrum_session_dropped(session), 0u);
  EXPECT_EQ(kestrum_session_dropped(nullptr), 0u);
  kestrum_session_free(session);
}

TEST(CInterface, TellsTheVersionItWasBuiltAs) {
  EXPECT_STREQ(kestrum_version(), KESTRUM_VERSION_STRING);
  const std::string numbers = std::to_string(KESTRUM_VERSION_MAJOR) + '.' +
                              std::to_string(KESTRUM_VERSION_MINOR) + '.' +
                              std::to_string(KESTRUM_VERSION_PATCH);
  EXPECT_EQ(numbers, KESTRUM_VERSION_STRING);
}

// A connected peer's goodbye is KESTRUM_EVENT_DISCONNECTED with its endpoint,
// and the peer is forgotten; the timeout is refused below 1 ms.
TEST(CInterface, AGoodbyeOfAConnectedPeerIsADisconnectedEvent) {
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient other(1);
  ASSERT_NE(relay.port, 0);
  ASSERT_NE(other.port, 0);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  errno = 0;
  EXPECT_EQ(kestrum_session_set_peer_timeout(session, 0), KESTRUM_ERROR_SYSTEM);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kestrum_session_set_peer_timeout(nullptr, 1000), KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_session_set_peer_timeout(session, 60000), KESTRUM_OK);

  const kestrum_introduction intro{
      .port = other.port, .nat_port = other.port, .ip = {127, 0, 0, 1}, .family = KESTRUM_IPV4};
  ASSERT_EQ(kestrum_session_accept(session, &intro), KESTRUM_OK);
  // The next event that is neither of the relay nor an offer.
  const auto next_peer_event = [&]() {
    kestrum_event event{};
    for (int i = 0; i < 25; ++i) {
      while (kestrum_session_next_event(session, &event) == 1) {
        if (event.kind != KESTRUM_EVENT_RELAY_ANSWERED &&
            event.kind != KESTRUM_EVENT_RELAY_UNREACHABLE) {
          return event;
        }
      }
      EXPECT_EQ(kestrum_session_wait(session, 200), KESTRUM_OK);
    }
    return kestrum_event{};
  };
  other.send(wire(kestrum::peer::PeerKind::hello), kestrum_session_port(session));
  kestrum_event event = next_peer_event();
  ASSERT_EQ(event.kind, KESTRUM_EVENT_CONNECTED);

  other.send(wire(kestrum::peer::PeerKind::goodbye), kestrum_session_port(session));
  event = next_peer_event();
  EXPECT_EQ(event.kind, KESTRUM_EVENT_DISCONNECTED);
  EXPECT_EQ(std::vector<std::uint8_t>(event.peer.ip, event.peer.ip + 4),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(event.peer.port, other.port);
  EXPECT_EQ(kestrum_session_send(session, event.peer, "x", 1), KESTRUM_ERROR_NOT_ACCEPTED);
  kestrum_session_free(session);
}

// A flood of a stranger's datagrams is taken 256 a call: after a call that
// left some waiting, the session is due again at once.
TEST(CInterface, ProcessTakesABoundedNumberOfDatagramsAndSaysWhenMoreWait) {
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient stranger(3);
  ASSERT_NE(relay.port, 0);
  ASSERT_NE(stranger.port, 0);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  const int buffer = 1 << 20;  // room for all of them
  ASSERT_EQ(
      ::setsockopt(kestrum_session_fd(session), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  const std::vector<std::uint8_t> hello = wire(kestrum::peer::PeerKind::hello);
  constexpr int kFlood = 3 * static_cast<int>(kestrum::peer::kMaxDatagramsPerProcess) + 10;
  for (int i = 0; i < kFlood; ++i) stranger.send(hello, kestrum_session_port(session));
  pollfd ready{.fd = kestrum_session_fd(session), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ready, 1, 2000), 1);
  ASSERT_TRUE(relay.receive());  // the registration: the session is not due before its probe

  int calls = 0;
  for (; calls < 10; ++calls) {
    ASSERT_EQ(kestrum_session_process(session), KESTRUM_OK);
    if (kestrum_session_timeout(session) != 0) break;
  }
  // Three full calls and the rest.
  EXPECT_EQ(calls, 3);
  EXPECT_GT(kestrum_session_timeout(session), 0);
  kestrum_session_free(session);
}

}  // namespace

namespace {

// A TURN server's error response to the request `request` (its transaction
// id), with ERROR-CODE `code` and `reason`.
std::vector<std::uint8_t> turn_error(const std::vector<std::uint8_t>& request, int code,
                                     std::string_view reason) {
  std::vector<std::uint8_t> attribute = {0, 0, static_cast<std::uint8_t>(code / 100),
                                         static_cast<std::uint8_t>(code % 100)};
  attribute.insert(attribute.end(), reason.begin(), reason.end());
  while (attribute.size() % 4 != 0) attribute.push_back(0);
  const auto length = static_cast<std::uint16_t>(4 + attribute.size());
  std::vector<std::uint8_t> out = {0x01, 0x13, static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)};
  out.insert(out.end(), request.begin() + 4, request.begin() + 20);  // cookie and id
  const auto value = static_cast<std::uint16_t>(4 + reason.size());
  for (const std::uint8_t b : {std::uint8_t{0x00}, std::uint8_t{0x09},
                               static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value)}) {
    out.push_back(b);
  }
  out.insert(out.end(), attribute.begin(), attribute.end());
  return out;
}

}  // namespace

TEST(CInterface, OpensWithATurnServerAndRefusesBadTurnSettings) {
  const kestrum_endpoint relay{{127, 0, 0, 1}, 9, KESTRUM_IPV4};
  kestrum_turn turn{
      {{127, 0, 0, 1}, 3478, KESTRUM_IPV4}, "user", "secret", KESTRUM_RELAYED_FALLBACK};
  kestrum_session* session = nullptr;
  EXPECT_EQ(kestrum_session_open_turn(nullptr, 1, 0, &turn, &session), KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_session_open_turn(&relay, 1, 0, nullptr, &session), KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_session_open_turn(&relay, 1, 0, &turn, nullptr), KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_session_open_turn(&relay, 0, 0, &turn, &session), KESTRUM_ERROR_ENDPOINT);
  struct Case {
    kestrum_turn turn;
    int status;
    int error;  // errno with KESTRUM_ERROR_SYSTEM
  };
  const Case cases[] = {
      {{{{127, 0, 0, 1}, 3478, KESTRUM_IPV4}, nullptr, "secret", KESTRUM_RELAYED_ALWAYS},
       KESTRUM_ERROR_NULL,
       0},
      {{{{127, 0, 0, 1}, 3478, KESTRUM_IPV4}, "user", nullptr, KESTRUM_RELAYED_ALWAYS},
       KESTRUM_ERROR_NULL,
       0},
      {{{{255, 255, 255, 255}, 3478, KESTRUM_IPV4}, "user", "secret", KESTRUM_RELAYED_ALWAYS},
       KESTRUM_ERROR_ENDPOINT,
       0},
      {{{{127, 0, 0, 1}, 0, KESTRUM_IPV4}, "user", "secret", KESTRUM_RELAYED_ALWAYS},
       KESTRUM_ERROR_ENDPOINT,
       0},
      {{{{127, 0, 0, 1}, 3478, KESTRUM_IPV4}, "user", "secret", static_cast<kestrum_relayed>(3)},
       KESTRUM_ERROR_SYSTEM,
       EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    session = nullptr;
    EXPECT_EQ(kestrum_session_open_turn(&relay, 1, 0, &c.turn, &session), c.status);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(session, nullptr);
  }
  for (const kestrum_relayed policy :
       {KESTRUM_RELAYED_NEVER, KESTRUM_RELAYED_FALLBACK, KESTRUM_RELAYED_ALWAYS}) {
    turn.policy = policy;
    ASSERT_EQ(kestrum_session_open_turn(&relay, 1, 0, &turn, &session), KESTRUM_OK) << policy;
    kestrum_session_free(session);
  }
}

// Under always the session first asks the TURN server for an allocation and
// sends nothing to the relay; a refusal is KESTRUM_EVENT_TURN_FAILED with the
// server's code and reason, and the session registers directly then.
TEST(CInterface, ARefusedAllocationIsReportedAndTheSessionGoesOnDirectly) {
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient server(1);
  ASSERT_NE(relay.port, 0);
  ASSERT_NE(server.port, 0);
  const kestrum_endpoint relay_endpoint = endpoint_of(relay);
  const kestrum_turn turn{endpoint_of(server), "user", "secret", KESTRUM_RELAYED_ALWAYS};
  kestrum_session* session = nullptr;
  ASSERT_EQ(kestrum_session_open_turn(&relay_endpoint, 1, 0, &turn, &session), KESTRUM_OK);
  const auto request = server.receive();
  ASSERT_TRUE(request && request->size() >= 20) << "no Allocate request";
  EXPECT_EQ((std::vector<std::uint8_t>(request->begin(), request->begin() + 2)),
            (std::vector<std::uint8_t>{0x00, 0x03}));  // an Allocate request
  EXPECT_FALSE(relay.receive(std::chrono::milliseconds(100))) << "registered before the allocation";

  server.send(turn_error(*request, 403, "Forbidden"), kestrum_session_port(session));
  kestrum_event event{};
  for (int i = 0; i < 25 && kestrum_session_next_event(session, &event) == 0; ++i) {
    ASSERT_EQ(kestrum_session_wait(session, 200), KESTRUM_OK);
  }
  ASSERT_EQ(event.kind, KESTRUM_EVENT_TURN_FAILED);
  EXPECT_EQ(event.peer.port, server.port);
  EXPECT_STREQ(event.reason, "403 Forbidden");
  EXPECT_TRUE(relay.receive()) << "no direct registration after the refusal";
  kestrum_session_free(session);
}

// The same with a server that grants the allocation: KESTRUM_EVENT_TURN_ALLOCATED
// gives the relayed address, and the registration then goes to the TURN
// server, not to the relay.
TEST(CInterface, AGrantedAllocationIsReportedAndTheRegistrationGoesThroughIt) {
  namespace turn = kestrum::peer::turn;
  const kestrum::testing::UdpClient relay(1);
  const kestrum::testing::UdpClient server(1);
  ASSERT_NE(relay.port, 0);
  ASSERT_NE(server.port, 0);
  const kestrum_endpoint relay_endpoint = endpoint_of(relay);
  const kestrum_turn settings{endpoint_of(server), "user", "secret", KESTRUM_RELAYED_ALWAYS};
  kestrum_session* session = nullptr;
  ASSERT_EQ(kestrum_session_open_turn(&relay_endpoint, 1, 0, &settings, &session), KESTRUM_OK);
  const std::uint16_t port = kestrum_session_port(session);
  const auto as_bytes = [](const std::vector<std::uint8_t>& data) {
    return std::vector<std::byte>(reinterpret_cast<const std::byte*>(data.data()),
                                  reinterpret_cast<const std::byte*>(data.data()) + data.size());
  };
  const auto as_octets = [](const std::vector<std::byte>& data) {
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                     reinterpret_cast<const std::uint8_t*>(data.data()) + data.size());
  };
  // The challenge to the first Allocate, then the grant of the second.
  const auto first = server.receive();
  ASSERT_TRUE(first);
  const auto first_bytes = as_bytes(*first);
  const auto request = turn::parse(first_bytes);
  ASSERT_TRUE(request);
  turn::MessageWriter challenge(turn::kAllocate | turn::kError, request->id);
  const std::vector<std::byte> unauthorized = {std::byte{0}, std::byte{0}, std::byte{4},
                                               std::byte{1}};
  challenge.add(turn::kErrorCode, unauthorized)
      .add(turn::kRealm, "kestrum.test")
      .add(turn::kNonce, "n1")
      .add_fingerprint();
  server.send(as_octets(challenge.bytes()), port);
  std::optional<std::vector<std::uint8_t>> second;
  for (int i = 0; i < 10 && !second; ++i) {
    ASSERT_EQ(kestrum_session_wait(session, 100), KESTRUM_OK);
    second = server.receive(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(second) << "no authenticated Allocate";
  const auto second_bytes = as_bytes(*second);
  const auto authenticated = turn::parse(second_bytes);
  ASSERT_TRUE(authenticated);
  const auto key = turn::long_term_key("user", "kestrum.test", "secret", turn::kMd5);
  ASSERT_TRUE(turn::integrity_holds(second_bytes, *authenticated, key, false));
  const kestrum::peer::Endpoint relayed{.ip = {127, 0, 0, 1}, .port = 50000};
  turn::MessageWriter grant(turn::kAllocate | turn::kSuccess, authenticated->id);
  grant.add_address(turn::kXorRelayedAddress, relayed)
      .add_address(turn::kXorMappedAddress, {.ip = {127, 0, 0, 1}, .port = port})
      .add_u32(turn::kLifetime, 600)
      .add_integrity(key)
      .add_fingerprint();
  server.send(as_octets(grant.bytes()), port);

  kestrum_event event{};
  for (int i = 0; i < 25 && kestrum_session_next_event(session, &event) == 0; ++i) {
    ASSERT_EQ(kestrum_session_wait(session, 200), KESTRUM_OK);
  }
  ASSERT_EQ(event.kind, KESTRUM_EVENT_TURN_ALLOCATED);
  EXPECT_EQ(std::vector<std::uint8_t>(event.peer.ip, event.peer.ip + 4),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(event.peer.port, relayed.port);
  EXPECT_STREQ(event.reason, "");
  // What follows goes to the TURN server (a permission for the relay, the
  // registration relayed); nothing to the relay itself.
  EXPECT_TRUE(server.receive());
  EXPECT_FALSE(relay.receive(std::chrono::milliseconds(200)));
  // Freed, the session gives the allocation back: a Refresh of lifetime 0.
  kestrum_session_free(session);
  bool released = false;
  while (const auto datagram = server.receive(std::chrono::milliseconds(500))) {
    const auto bytes = as_bytes(*datagram);
    const auto message = turn::parse(bytes);
    if (message && message->type == turn::kRefresh) {
      const auto lifetime = message->find(turn::kLifetime);
      released = lifetime && lifetime->size() == 4 &&
                 std::ranges::all_of(*lifetime, [](std::byte b) { return b == std::byte{0}; });
    }
  }
  EXPECT_TRUE(released);
}

// [::1] at `port`, as a C endpoint.
kestrum_endpoint loopback6(std::uint16_t port) {
  kestrum_endpoint endpoint{{}, port, KESTRUM_IPV6};
  std::ranges::copy(kestrum::testing::kIpv6Loopback, endpoint.ip);
  return endpoint;
}

bool same(const kestrum_endpoint& a, const kestrum_endpoint& b) {
  return a.family == b.family && a.port == b.port && std::ranges::equal(a.ip, b.ip);
}

// A target of a family that none of the session's relays has is refused as
// an endpoint, as no relay could introduce it.
TEST(CInterface, ConnectRefusesATargetOfAFamilyNoRelayHas) {
  const kestrum::testing::UdpClient relay(1);
  kestrum_session* session = open_with(relay);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(kestrum_session_connect(session, loopback6(4001)), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(kestrum_session_connect(session, {{127, 0, 0, 1}, 4001, KESTRUM_IPV4}), KESTRUM_OK);
  kestrum_session_free(session);
  ASSERT_EQ(kestrum_session_open(loopback6(relay.port), 0, &session), KESTRUM_OK);
  EXPECT_EQ(kestrum_session_connect(session, {{127, 0, 0, 1}, 4001, KESTRUM_IPV4}),
            KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(kestrum_session_connect(session, loopback6(4001)), KESTRUM_OK);
  kestrum_session_free(session);
}

// Two C sessions register with the real relay's IPv6 listener at [::1], one
// connects to the other's [::1] endpoint, and a message goes each way: the
// events' endpoints and introductions are KESTRUM_IPV6 ones.
TEST(CInterface, TwoSessionsConnectOverTheRelaysIpv6Listener) {
  if (!kestrum::testing::has_ipv6_loopback()) {
    GTEST_SKIP() << "no IPv6 loopback ([::1]) on this machine";
  }
  auto relay = kestrum::testing::start_relay({"KESTRUM_IPV6=on"});
  ASSERT_TRUE(relay.process.wait_for_stderr("listening on IPv6 too")) << relay.process.err();
  kestrum_session* sessions[2] = {nullptr, nullptr};
  for (auto*& session : sessions) {
    ASSERT_EQ(kestrum_session_open(loopback6(relay.port), 0, &session), KESTRUM_OK);
  }
  const kestrum_endpoint at[2] = {loopback6(kestrum_session_port(sessions[0])),
                                  loopback6(kestrum_session_port(sessions[1]))};
  bool answered[2] = {false, false};
  std::string received[2];
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((received[0].empty() || received[1].empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    if (answered[0] && answered[1] && !asked) {
      ASSERT_EQ(kestrum_session_connect(sessions[0], at[1]), KESTRUM_OK);
      asked = true;
    }
    pollfd ready[2];
    for (int i = 0; i < 2; ++i) {
      ready[i] = {.fd = kestrum_session_fd(sessions[i]), .events = POLLIN, .revents = 0};
    }
    const int timeout =
        std::min(kestrum_session_timeout(sessions[0]), kestrum_session_timeout(sessions[1]));
    ASSERT_GE(::poll(ready, 2, std::clamp(timeout, 0, 200)), 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(kestrum_session_process(sessions[i]), KESTRUM_OK);
      kestrum_event event{};
      while (kestrum_session_next_event(sessions[i], &event) == 1) {
        switch (event.kind) {
          case KESTRUM_EVENT_RELAY_ANSWERED:
            EXPECT_TRUE(same(event.peer, loopback6(relay.port)));
            answered[i] = true;
            break;
          case KESTRUM_EVENT_OFFERED:
            EXPECT_EQ(event.introduction.family, KESTRUM_IPV6);
            EXPECT_TRUE(std::ranges::equal(event.introduction.ip, kestrum::testing::kIpv6Loopback));
            EXPECT_EQ(event.introduction.port, at[1 - i].port);
            EXPECT_EQ(kestrum_session_accept(sessions[i], &event.introduction), KESTRUM_OK);
            break;
          case KESTRUM_EVENT_CONNECTED: {
            EXPECT_TRUE(same(event.peer, at[1 - i]));
            const std::string_view text = i == 0 ? "ping" : "pong";
            EXPECT_EQ(kestrum_session_send(sessions[i], event.peer, text.data(), text.size()),
                      KESTRUM_OK);
            break;
          }
          case KESTRUM_EVENT_MESSAGE:
            EXPECT_TRUE(same(event.peer, at[1 - i]));
            received[i].assign(reinterpret_cast<const char*>(event.data), event.size);
            break;
          default:
            break;
        }
      }
    }
  }
  EXPECT_EQ(received[0], "pong");
  EXPECT_EQ(received[1], "ping");
  for (kestrum_session* session : sessions) kestrum_session_free(session);
}
