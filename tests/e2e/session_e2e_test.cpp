// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Three library sessions and the real relay over loopback: one peer connects
// to the other two at once and they exchange binary messages both ways.
#include <gtest/gtest.h>
#include <poll.h>

#include <kestrum/peer.hpp>
#include <map>
#include <set>

#include "support/process.h"

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> kLoopback = {127, 0, 0, 1};

// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; if
// opening failed, std::get on the wrong alternative throws std::bad_variant_access, and the test
// is reported as failed.
Session open_session(std::uint16_t relay_port) {
  auto opened = Session::open({.ip = kLoopback, .port = relay_port});
  EXPECT_TRUE(std::holds_alternative<Session>(opened));
  return std::get<Session>(std::move(opened));
}

// Every byte value, then the low byte of `tag`, then zeros up to the longest message.
std::vector<std::byte> message(std::uint16_t tag) {
  std::vector<std::byte> data;
  for (int b = 0; b < 256; ++b) data.push_back(std::byte(b));
  // The cast keeps only the low 8 bits of the tag, so port 40001 (0x9C41) contributes the byte
  // 0x41.
  data.push_back(std::byte{static_cast<std::uint8_t>(tag)});
  data.resize(kMaxMessage);
  return data;
}

TEST(SessionEndToEnd, OnePeerConnectsToTwoAtOnceAndTheyExchangeBinaryMessages) {
  auto relay = testing::start_relay();
  // Sessions are opened only after the relay reports on standard error that it is listening.
  ASSERT_TRUE(relay.process.wait_for_stderr("Listening on port")) << relay.process.err();
  // Session 0 is `a`, the one that connects; sessions 1 and 2 only accept and reply.
  Session sessions[3] = {open_session(relay.port), open_session(relay.port),
                         open_session(relay.port)};
  Session& a = sessions[0];
  const Endpoint b_at{.ip = kLoopback, .port = sessions[1].port()};
  const Endpoint c_at{.ip = kLoopback, .port = sessions[2].port()};
  // A false result means success here, as it does for accept, send, process and wait below.
  ASSERT_FALSE(a.connect(b_at));
  ASSERT_FALSE(a.connect(c_at));

  // What each session received, by sender; a's replies come back reversed.
  std::map<std::uint16_t, std::vector<std::vector<std::byte>>> received[3];
  std::set<std::uint16_t> a_connected;
  const auto deadline = Clock::now() + 15s;
  // received[0].size() counts distinct senders, not messages, so `a` must have heard from both b
  // and c; b and c need one message each.
  while (Clock::now() < deadline &&
         (received[0].size() < 2 || received[1].empty() || received[2].empty())) {
    pollfd ready[3];
    // The poll timeout is the earliest of the test deadline and every session's own deadline, so a
    // session's timed work runs even when no input arrives.
    Clock::time_point next = deadline;
    for (int i = 0; i < 3; ++i) {
      ready[i] = {.fd = sessions[i].fd(), .events = POLLIN, .revents = 0};
      next = std::min(next, sessions[i].deadline());
    }
    // Rounding up keeps poll from waking a fraction of a millisecond early and spinning; a
    // deadline already passed is clamped to 0 below.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    ASSERT_GE(::poll(ready, 3, static_cast<int>(std::max<long long>(wait.count(), 0))), 0);
    for (int i = 0; i < 3; ++i) {
      Session& session = sessions[i];
      // Called for every session each round, whether or not poll flagged its descriptor.
      ASSERT_FALSE(session.process());
      while (auto event = session.next_event()) {
        if (const auto* offered = std::get_if<Offered>(&*event)) {
          const Introduction& intro = offered->introduction;
          // `a` accepts only offers that describe b or c, and b and c accept only offers that
          // carry a's port; any other offer fails the test and is left unaccepted.
          const bool wanted =
              i == 0 ? describes(intro, b_at) || describes(intro, c_at) : intro.port == a.port();
          EXPECT_TRUE(wanted) << i << " offered " << intro.port;
          if (wanted) {
            EXPECT_FALSE(session.accept(intro));
          }
        } else if (const auto* connected = std::get_if<Connected>(&*event)) {
          // Only `a` sends on Connected; b and c send nothing until a message arrives.
          if (i != 0) continue;
          a_connected.insert(connected->peer.port);
          EXPECT_FALSE(session.send(connected->peer, message(connected->peer.port)));
        } else if (const auto* got = std::get_if<MessageReceived>(&*event)) {
          received[i][got->peer.port].push_back(got->data);
          if (i == 0) continue;
          // b and c answer each message with its bytes in reverse order, which is what the final
          // check expects `a` to receive.
          std::vector<std::byte> reply(got->data.rbegin(), got->data.rend());
          EXPECT_FALSE(session.send(got->peer, reply));
        } else {
          // Any other event must be RelayAnswered; its variant index is printed to tell which one
          // it was.
          EXPECT_TRUE(std::holds_alternative<RelayAnswered>(*event)) << i << " " << event->index();
        }
      }
    }
  }
  EXPECT_EQ(a_connected, (std::set<std::uint16_t>{b_at.port, c_at.port}));
  for (const Endpoint& to : {b_at, c_at}) {
    const int i = to == b_at ? 1 : 2;
    const auto sent = message(to.port);
    // Exactly one message each way, so a duplicate delivery fails the test as well as a lost one.
    ASSERT_EQ(received[i][a.port()].size(), 1u) << i;
    EXPECT_EQ(received[i][a.port()][0], sent);
    ASSERT_EQ(received[0][to.port].size(), 1u) << i;
    EXPECT_EQ(received[0][to.port][0], std::vector<std::byte>(sent.rbegin(), sent.rend()));
  }
}

TEST(SessionEndToEnd, WaitReturnsWithTheFirstEventOrAtItsTimeLimit) {
  auto relay = testing::start_relay();
  ASSERT_TRUE(relay.process.wait_for_stderr("Listening on port")) << relay.process.err();
  Session session = open_session(relay.port);
  // The first wait returns once the relay's answer arrives, well inside 5 s, and that answer is
  // the only queued event.
  ASSERT_FALSE(session.wait(Clock::now() + 5s));
  EXPECT_EQ(session.next_event(),
            std::optional<Event>(RelayAnswered{.relay = {.ip = kLoopback, .port = relay.port}}));
  // With nothing more to come, wait still returns without error at its 100 ms limit, and no event
  // is queued.
  ASSERT_FALSE(session.wait(Clock::now() + 100ms));
  EXPECT_EQ(session.next_event(), std::nullopt);
}

// A set holds at most kMaxRelays endpoints; nothing listens at them, as the
// session only sends.
TEST(SessionEndToEnd, OpensASetOfAtMostTheMostRelays) {
  std::vector<Endpoint> relays;
  for (std::size_t i = 0; i <= kMaxRelays; ++i) {
    relays.push_back({.ip = {{127, 0, 1, static_cast<std::uint8_t>(i)}}, .port = 9});
  }
  EXPECT_TRUE(std::holds_alternative<Session>(Session::open(std::span(relays).first(kMaxRelays))));
  const auto refused = Session::open(relays);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(refused));
  EXPECT_EQ(std::get<std::error_code>(refused), std::errc::invalid_argument);
}

}  // namespace
}  // namespace kestrum::peer
