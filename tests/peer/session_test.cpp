// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// `Session` on loopback: what it refuses and the errors of its sends. The C
// interface's tests hold the same cases for its functions.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <kestrum/peer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/loopback_peers.h"
#include "support/netns.h"

namespace kestrum::peer {
namespace {

using testing::kLoopbackIp;
using testing::UdpClient;

// The endpoints no peer can be at, one of each kind.
const Endpoint kNotUnicast[] = {
    {.ip = kLoopbackIp, .port = 0},
    {.ip = {{0, 0, 0, 0}}, .port = 4001},
    {.ip = {{224, 0, 0, 1}}, .port = 4001},
    {.ip = {{255, 255, 255, 255}}, .port = 4001},
};

Session open_with(const UdpClient& relay) {
  auto opened = Session::open(Endpoint{.ip = kLoopbackIp, .port = relay.port});
  EXPECT_TRUE(std::holds_alternative<Session>(opened));
  return std::get<Session>(std::move(opened));
}

// Waits, a bounded number of times, for the next event.
std::optional<Event> next_event(Session& session) {
  for (int i = 0; i < 25; ++i) {
    if (auto event = session.next_event()) return event;
    if (session.wait(Clock::now() + std::chrono::milliseconds(200))) return std::nullopt;
  }
  return std::nullopt;
}

// `session` accepts `other` and connects to it once it answers.
void connect(Session& session, const UdpClient& other) {
  ASSERT_FALSE(session.accept(testing::introduction_of(other)));
  ASSERT_TRUE(testing::answer_hello(other, session.port()));
  for (std::optional<Event> event; (event = next_event(session));) {
    if (std::holds_alternative<Connected>(*event)) return;
  }
  FAIL() << "not connected";
}

TEST(Session, RefusesEndpointsNoPeerCanBeAt) {
  const UdpClient relay(1);
  Session session = open_with(relay);
  for (const Endpoint& endpoint : kNotUnicast) {
    const auto invalid = std::make_error_code(std::errc::invalid_argument);
    const auto opened = Session::open(endpoint);
    ASSERT_TRUE(std::holds_alternative<std::error_code>(opened)) << to_string(endpoint);
    EXPECT_EQ(std::get<std::error_code>(opened), invalid) << to_string(endpoint);
    const Endpoint set[] = {{.ip = kLoopbackIp, .port = relay.port}, endpoint};
    EXPECT_TRUE(std::holds_alternative<std::error_code>(Session::open(set)));
    const auto with_turn = Session::open(
        std::span(set).first(1), 0,
        TurnServer{.endpoint = endpoint, .username = "u", .password = "p",
                   .policy = RelayedPolicy::fallback});
    ASSERT_TRUE(std::holds_alternative<std::error_code>(with_turn)) << to_string(endpoint);
    EXPECT_EQ(std::get<std::error_code>(with_turn), invalid) << to_string(endpoint);
    EXPECT_EQ(session.discover(endpoint), invalid) << to_string(endpoint);
    EXPECT_EQ(session.connect(endpoint), invalid) << to_string(endpoint);
    const Introduction intro{.port = 4001, .nat_port = endpoint.port, .ip = endpoint.ip};
    EXPECT_EQ(session.accept(intro), invalid) << to_string(endpoint);
    EXPECT_EQ(session.send(endpoint, {}), SendError::not_accepted) << to_string(endpoint);
  }
  // Loopback is unicast: the tests' peers are there.
  const Endpoint loopback{.ip = kLoopbackIp, .port = 4001};
  EXPECT_FALSE(session.connect(loopback));
  EXPECT_FALSE(session.discover(loopback));
  EXPECT_FALSE(session.accept({.port = 4001, .nat_port = 4001, .ip = kLoopbackIp}));
}

TEST(Session, ClosingAPeerNeverAcceptedOrClosedAlreadyIsAnError) {
  const UdpClient relay(1);
  Session session = open_with(relay);
  const Endpoint peer{.ip = kLoopbackIp, .port = 4001};
  EXPECT_EQ(session.close(peer), SendError::not_accepted);
  ASSERT_FALSE(session.accept({.port = 4001, .nat_port = 4001, .ip = kLoopbackIp}));
  EXPECT_FALSE(session.close(peer));
  EXPECT_EQ(session.close(peer), SendError::not_accepted);
  EXPECT_EQ(make_error_code(SendError::not_accepted).message(),
            "no accepted peer at that endpoint");
}

// Before, a failed send was dropped unseen and `send` said nothing.
TEST(Session, SendGivesTheErrorOfItsDatagram) {
  const UdpClient relay(1);
  const UdpClient other(2);
  Session session = open_with(relay);
  connect(session, other);
  const std::vector<std::byte> message(kMaxMessage, std::byte{0xA5});
  const Endpoint peer = direct_endpoint(testing::introduction_of(other));
  ASSERT_FALSE(session.send(peer, message));
  const auto arrived = other.receive();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->size(), 9 + kMaxMessage);

  // A socket shut for writing fails every send with EPIPE. (The shutdown
  // reports ENOTCONN, as the socket has no connected peer, and shuts it.)
  (void)::shutdown(session.fd(), SHUT_WR);
  EXPECT_EQ(session.send(peer, message), std::errc::broken_pipe);
  EXPECT_FALSE(other.receive(std::chrono::milliseconds(100)));
}

// A socket whose buffer is full says so, as EAGAIN, so that the application
// backs off: in a network namespace whose loopback holds the datagrams in a
// slow queue, at the smallest send buffer.
TEST(Session, SendSaysWhenTheSocketsBufferIsFull) {
  std::string why;
  const auto ns = testing::NetworkNamespace::create({"link set lo up"}, why);
  if (!ns) GTEST_SKIP() << why;
  const std::string queue = "ip netns exec " + ns->name() +
                            " tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 1000000";
  ASSERT_TRUE(ns->run([&] {
    const UdpClient relay(1);
    const UdpClient other(2);
    Session session = open_with(relay);
    connect(session, other);
    if (std::system(queue.c_str()) != 0) {
      ADD_FAILURE() << "cannot run: " << queue;
      return;
    }
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(session.fd(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    const std::vector<std::byte> message(kMaxMessage, std::byte{1});
    const Endpoint peer = direct_endpoint(testing::introduction_of(other));
    std::error_code error;
    int sent = 0;
    for (; sent < 100 && !(error = session.send(peer, message)); ++sent) {
    }
    EXPECT_EQ(error, std::errc::resource_unavailable_try_again) << error.message();
    EXPECT_GT(sent, 0);
  }));
}

// kestrum_session_wait's -1 returned at once; the end of time is the same
// request here and must block until the event. The relay answers only the
// probe resent after the first goes unanswered, which the session sends
// from within the wait once it blocks.
TEST(Session, WaitingWithoutLimitBlocksUntilAnEvent) {
  const UdpClient relay(1);
  Session session = open_with(relay);
  std::thread echo([&] { EXPECT_TRUE(testing::echo_probe(relay, session.port(), 2)); });
  const std::error_code error = session.wait(Clock::time_point::max());
  echo.join();
  ASSERT_FALSE(error);
  const std::optional<Event> event = session.next_event();
  ASSERT_TRUE(event);
  const RelayAnswered answered{.relay = {.ip = kLoopbackIp, .port = relay.port}};
  EXPECT_EQ(*event, Event{answered});
}

// Datagrams dropped on arrival, the session's receive buffer full, which no
// send could report, are counted once a datagram after them is received: a
// burst of 100 at the smallest buffer, then one more.
TEST(Session, CountsTheDatagramsDroppedAtAFullReceiveBuffer) {
  const UdpClient relay(1);
  const UdpClient other(2);
  Session session = open_with(relay);
  const int smallest = 1;
  ASSERT_EQ(::setsockopt(session.fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
  const std::vector<std::uint8_t> datagram(9 + kMaxMessage, 0);
  other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  EXPECT_EQ(session.dropped(), 0u);
  for (int i = 0; i < 100; ++i) other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  const std::uint64_t dropped = session.dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, 100u);  // the first ones fit
  other.send(datagram, session.port());
  ASSERT_FALSE(session.process());
  EXPECT_EQ(session.dropped(), dropped);
}

TEST(Session, TellsTheVersionItWasBuiltAs) {
  EXPECT_EQ(version(), KESTRUM_VERSION_STRING);
  EXPECT_EQ(version(), std::to_string(KESTRUM_VERSION_MAJOR) + '.' +
                           std::to_string(KESTRUM_VERSION_MINOR) + '.' +
                           std::to_string(KESTRUM_VERSION_PATCH));
}

}  // namespace
}  // namespace kestrum::peer
