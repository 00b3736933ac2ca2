// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;

constexpr Endpoint kRelay{.ip = {{198, 51, 100, 1}}, .port = 14763};
constexpr Endpoint kTarget{.ip = {{203, 0, 113, 7}}, .port = 4002};
constexpr Introduction kIntro{.port = 4002, .nat_port = 31000, .ip = {{203, 0, 113, 7}}};
constexpr Endpoint kDirect{.ip = {{203, 0, 113, 7}}, .port = 31000};  // the peer's NAT mapping
const Clock::time_point t0;

// The relay's introduction of kIntro, as it arrives.
constexpr std::array<std::byte, 8> kIntroDatagram = {
    std::byte{0x0F}, std::byte{0xA2}, std::byte{0x79}, std::byte{0x18},
    std::byte{203},  std::byte{0},    std::byte{113},  std::byte{7}};

Outgoing to_relay(std::span<const std::byte> data) {
  return {.data = {data.begin(), data.end()}, .to = kRelay};
}

Outgoing to_peer(PeerKind kind, std::string_view text = {}) {
  return {.data = peer_datagram(kind, text), .to = kDirect};
}

std::vector<std::byte> from_peer(PeerKind kind, std::string_view text = {}) {
  return peer_datagram(kind, text);
}

using Sends = std::vector<Outgoing>;
using Events = std::vector<Event>;

// Runs every tick the peer asks for up to and including `until`, and collects
// what they do, each send with the moment it was asked for.
struct Timeline {
  std::vector<std::pair<Clock::duration, Outgoing>> sends;
  Events events;

  // The moments of the sends equal to `send`.
  std::vector<Clock::duration> times_of(const Outgoing& send) const {
    std::vector<Clock::duration> times;
    for (const auto& [at, s] : sends) {
      if (s == send) times.push_back(at);
    }
    return times;
  }
};

Timeline run_until(Peer& peer, Clock::time_point until) {
  Timeline timeline;
  for (Clock::time_point at; (at = peer.next_tick()) <= until;) {
    Actions actions = peer.tick(at);
    for (Outgoing& send : actions.sends) timeline.sends.emplace_back(at - t0, std::move(send));
    for (Event& event : actions.events) timeline.events.push_back(std::move(event));
  }
  return timeline;
}

std::vector<Clock::duration> every(Clock::duration step, Clock::duration from, int count) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < count; ++i) times.push_back(from + i * step);
  return times;
}

class PeerTest : public ::testing::Test {
 protected:
  // A peer whose relay has answered its first probe.
  Peer answered(std::optional<Endpoint> target = std::nullopt) {
    Peer peer({.relay = kRelay, .port = 4001, .target = target});
    (void)peer.start(t0);
    EXPECT_EQ(peer.receive(probe_datagram(), kRelay, t0 + 10ms).events, Events{RelayAnswered{}});
    return peer;
  }
};

TEST_F(PeerTest, RegistersProbesUntilAnsweredAndRefreshesWellInsideTheExpiry) {
  Peer peer({.relay = kRelay, .port = 4001, .target = std::nullopt});
  const Actions start = peer.start(t0);
  EXPECT_EQ(start.sends,
            (Sends{to_relay(registration_datagram(4001)), to_relay(probe_datagram())}));
  EXPECT_TRUE(start.events.empty());

  const Timeline unanswered = run_until(peer, t0 + 1s);
  EXPECT_EQ(unanswered.times_of(to_relay(probe_datagram())), every(500ms, 500ms, 2));
  EXPECT_EQ(unanswered.times_of(to_relay(registration_datagram(4001))), every(500ms, 500ms, 2));

  EXPECT_EQ(peer.receive(probe_datagram(), kRelay, t0 + 1100ms).events, Events{RelayAnswered{}});
  EXPECT_TRUE(peer.receive(probe_datagram(), kRelay, t0 + 1200ms).events.empty());

  const Timeline answered = run_until(peer, t0 + 16s);
  EXPECT_TRUE(answered.times_of(to_relay(probe_datagram())).empty());
  EXPECT_EQ(answered.times_of(to_relay(registration_datagram(4001))), every(5s, 5s, 3));
  EXPECT_TRUE(answered.events.empty());
}

TEST_F(PeerTest, ReportsAnUnreachableRelayOnceAtTheProbeTimeout) {
  Peer peer({.relay = kRelay, .port = 4001, .target = std::nullopt});
  (void)peer.start(t0);
  Timeline timeline = run_until(peer, t0 + kProbeTimeout - 1ms);
  EXPECT_EQ(timeline.times_of(to_relay(probe_datagram())), every(500ms, 500ms, 5));
  EXPECT_TRUE(timeline.events.empty());

  timeline = run_until(peer, t0 + 16s);
  EXPECT_EQ(timeline.events, Events{RelayUnreachable{}});
  EXPECT_TRUE(timeline.times_of(to_relay(probe_datagram())).empty());
  EXPECT_EQ(timeline.times_of(to_relay(registration_datagram(4001))), every(5s, 5s, 3));
}

TEST_F(PeerTest, AsksForTheTargetUntilIntroduced) {
  Peer peer({.relay = kRelay, .port = 4001, .target = kTarget});
  const Outgoing request = to_relay(introduction_request(4001, kTarget));
  EXPECT_EQ(peer.start(t0).sends,
            (Sends{to_relay(registration_datagram(4001)), to_relay(probe_datagram()), request}));
  (void)peer.receive(probe_datagram(), kRelay, t0 + 10ms);

  EXPECT_EQ(run_until(peer, t0 + 5s).times_of(request), every(2s, 2s, 2));
  const Actions introduced = peer.receive(kIntroDatagram, kRelay, t0 + 5s);
  EXPECT_EQ(introduced.events, Events{Introduced{.peer = kIntro}});
  EXPECT_EQ(introduced.sends, Sends{to_peer(PeerKind::hello)});
  EXPECT_TRUE(run_until(peer, t0 + 20s).times_of(request).empty());
}

TEST_F(PeerTest, PunchesAtTheNatMappedPortUntilTheTimeoutThenReportsNoDirectPath) {
  Peer peer = answered();
  const Clock::time_point t1 = t0 + 1s;
  EXPECT_EQ(peer.receive(kIntroDatagram, kRelay, t1).sends, Sends{to_peer(PeerKind::hello)});

  Timeline timeline = run_until(peer, t1 + kPunchTimeout);
  EXPECT_EQ(timeline.times_of(to_peer(PeerKind::hello)), every(kPunchInterval, 1200ms, 24));
  EXPECT_EQ(timeline.events, Events{NoDirectPath{.peer = kDirect}});
  EXPECT_TRUE(run_until(peer, t1 + 20s).times_of(to_peer(PeerKind::hello)).empty());

  // A datagram that finds its way later still counts.
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t1 + 21s).events,
            Events{Connected{.peer = kDirect}});
}

TEST_F(PeerTest, ConnectsOnTheFirstDatagramOfThePeerAndThenExchangesMessages) {
  Peer peer = answered();
  EXPECT_TRUE(peer.send_message("queued").sends.empty());
  (void)peer.receive(kIntroDatagram, kRelay, t0 + 1s);

  const Actions hello = peer.receive(from_peer(PeerKind::hello), kDirect, t0 + 1100ms);
  EXPECT_EQ(hello.events, Events{Connected{.peer = kDirect}});
  EXPECT_EQ(hello.sends, (Sends{to_peer(PeerKind::answer), to_peer(PeerKind::message, "queued")}));

  // Punching stops; a hello with each refresh keeps the NAT mappings alive.
  const Timeline timeline = run_until(peer, t0 + 11s);
  EXPECT_EQ(timeline.times_of(to_peer(PeerKind::hello)), every(5s, 5s, 2));
  EXPECT_TRUE(timeline.events.empty());

  EXPECT_EQ(peer.receive(from_peer(PeerKind::hello), kDirect, t0 + 12s).sends,
            Sends{to_peer(PeerKind::answer)});
  const Actions message = peer.receive(from_peer(PeerKind::message, "hi"), kDirect, t0 + 12s);
  EXPECT_EQ(message.events, (Events{MessageReceived{.peer = kDirect, .text = "hi"}}));
  EXPECT_TRUE(message.sends.empty());
  EXPECT_EQ(peer.send_message("back").sends, Sends{to_peer(PeerKind::message, "back")});

  // Introduced again to the same peer: nothing to punch.
  const Actions again = peer.receive(kIntroDatagram, kRelay, t0 + 13s);
  EXPECT_EQ(again.events, Events{Introduced{.peer = kIntro}});
  EXPECT_TRUE(again.sends.empty());
}

TEST_F(PeerTest, TakesRelayDatagramsOnlyFromTheRelayAndPeerDatagramsOnlyFromThePeer) {
  Peer peer = answered();
  const Endpoint other_relay_port{.ip = kRelay.ip, .port = 14764};
  const Endpoint other_peer_port{.ip = kDirect.ip, .port = 31001};
  const auto check_ignored = [&](std::span<const std::byte> data, Endpoint from) {
    const Actions actions = peer.receive(data, from, t0 + 1s);
    EXPECT_TRUE(actions.sends.empty() && actions.events.empty())
        << fmt::format("{} bytes from {}", data.size(), from);
  };
  check_ignored(from_peer(PeerKind::hello), kDirect);  // not introduced yet
  check_ignored(kIntroDatagram, kDirect);
  check_ignored(kIntroDatagram, other_relay_port);

  (void)peer.receive(kIntroDatagram, kRelay, t0 + 1s);
  check_ignored(from_peer(PeerKind::hello), kRelay);
  check_ignored(from_peer(PeerKind::hello), other_peer_port);
  check_ignored(kIntroDatagram, kDirect);
  check_ignored(probe_datagram(), kDirect);
  check_ignored(std::as_bytes(std::span("KESTRUMPQ", 9)), kDirect);
  EXPECT_EQ(peer.receive(from_peer(PeerKind::message, "ok"), kDirect, t0 + 2s).events,
            (Events{Connected{.peer = kDirect}, MessageReceived{.peer = kDirect, .text = "ok"}}));
}

}  // namespace
}  // namespace kestrum::peer
