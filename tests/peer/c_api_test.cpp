// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <gtest/gtest.h>
#include <kestrum/peer.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "peer/datagrams.h"
#include "support/loopback.h"
#include "support/process.h"

namespace {

TEST(CInterface, RefusesNullHandlesAndPointers) {
  kestrum_session* session = nullptr;
  kestrum_endpoint endpoint{};
  kestrum_event event{};
  const kestrum_introduction intro{};
  char text[32];
  const int statuses[] = {
      kestrum_session_open(nullptr, 0, &session),
      kestrum_session_open("127.0.0.1:14763", 0, nullptr),
      kestrum_session_open_set(nullptr, 1, 0, &session),
      kestrum_session_open_set(&endpoint, 1, 0, nullptr),
      kestrum_session_fd(nullptr),
      kestrum_session_timeout(nullptr),
      kestrum_session_process(nullptr),
      kestrum_session_wait(nullptr, 0),
      kestrum_session_next_event(nullptr, &event),
      kestrum_session_connect(nullptr, "127.0.0.1:1"),
      kestrum_session_discover(nullptr, "127.0.0.1:3478"),
      kestrum_session_accept(nullptr, &intro),
      kestrum_session_send(nullptr, endpoint, "x", 1),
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
  };
  const Case cases[] = {
      {"203.0.113.7:4001", KESTRUM_OK},
      {"0.0.0.0:65535", KESTRUM_OK},
      {"203.0.113.7", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:0", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:65536", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:+80", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113.7:080000", KESTRUM_ERROR_ENDPOINT},
      {"localhost:80", KESTRUM_ERROR_ENDPOINT},
      {"203.0.113:80", KESTRUM_ERROR_ENDPOINT},
      {"[::1]:80", KESTRUM_ERROR_ENDPOINT},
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
    char text[22];
    ASSERT_EQ(kestrum_endpoint_format(endpoint, text, sizeof text), KESTRUM_OK);
    EXPECT_STREQ(text, c.text);
  }
  const kestrum_endpoint longest{{255, 255, 255, 255}, 65535};
  char text[22];
  EXPECT_EQ(kestrum_endpoint_format(longest, text, 21), KESTRUM_ERROR_BUFFER);
  EXPECT_EQ(kestrum_endpoint_format(longest, text, 22), KESTRUM_OK);
  EXPECT_STREQ(text, "255.255.255.255:65535");
}

TEST(CInterface, ReportsBadArgumentsOfASessionAndDescribesEveryStatus) {
  kestrum_session* session = nullptr;
  EXPECT_EQ(kestrum_session_open("relay.example:14763", 0, &session), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(session, nullptr);
  const kestrum_endpoint set[] = {{{127, 0, 0, 1}, 9}, {{127, 0, 0, 2}, 9}, {{127, 0, 0, 3}, 0}};
  EXPECT_EQ(kestrum_session_open_set(set, 0, 0, &session), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(kestrum_session_open_set(set, 3, 0, &session), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(session, nullptr);
  ASSERT_EQ(kestrum_session_open_set(set, 2, 0, &session), KESTRUM_OK);
  kestrum_session_free(session);

  // At most KESTRUM_MAX_RELAYS; a count above it, however large, is refused
  // before the array is read.
  std::vector<kestrum_endpoint> many(KESTRUM_MAX_RELAYS + 1);
  for (std::size_t i = 0; i < many.size(); ++i) {
    many[i] = {{127, 0, 1, static_cast<std::uint8_t>(i)}, 9};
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
  ASSERT_EQ(kestrum_session_open("127.0.0.1:9", 0, &session), KESTRUM_OK);
  EXPECT_GE(kestrum_session_fd(session), 0);
  EXPECT_NE(kestrum_session_port(session), 0);

  kestrum_session* same_port = nullptr;
  EXPECT_EQ(kestrum_session_open("127.0.0.1:9", kestrum_session_port(session), &same_port),
            KESTRUM_ERROR_SYSTEM);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(same_port, nullptr);

  EXPECT_EQ(kestrum_session_connect(session, "127.0.0.1"), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(kestrum_session_discover(session, "stun.example:3478"), KESTRUM_ERROR_ENDPOINT);
  EXPECT_EQ(kestrum_session_discover(session, nullptr), KESTRUM_ERROR_NULL);
  const kestrum_endpoint stranger{{127, 0, 0, 1}, 4001};
  EXPECT_EQ(kestrum_session_send(session, stranger, "x", 1), KESTRUM_ERROR_NOT_ACCEPTED);
  const kestrum_introduction intro{{127, 0, 0, 1}, 4001, 4001};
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

  kestrum_event event{};
  EXPECT_EQ(kestrum_session_process(session), KESTRUM_OK);
  EXPECT_EQ(kestrum_session_next_event(session, &event), 0);
  EXPECT_GE(kestrum_session_timeout(session), 0);
  EXPECT_LE(kestrum_session_timeout(session), 500);  // the next probe
  kestrum_session_free(session);

  for (int status = 0; status >= -9; --status) {
    EXPECT_STRNE(kestrum_describe(status), "unknown status") << status;
  }
  EXPECT_STREQ(kestrum_describe(KESTRUM_ERROR_TOO_LONG), "message longer than 1223 bytes");
  EXPECT_STREQ(kestrum_describe(KESTRUM_ERROR_NOT_FOUND), "no relays found under that name");
  EXPECT_STREQ(kestrum_describe(-10), "unknown status");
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
  const std::string relay_text = "127.0.0.1:" + std::to_string(relay.port);
  kestrum_session* session = nullptr;
  ASSERT_EQ(kestrum_session_open(relay_text.c_str(), 0, &session), KESTRUM_OK);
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

}  // namespace
