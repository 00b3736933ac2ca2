// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <gtest/gtest.h>

#include <algorithm>
#include <kestrum/peer.hpp>
#include <set>
#include <string>
#include <vector>

#include "peer/datagrams.h"
#include "peer/endpoint_format.h"
#include "peer/rendezvous.h"
#include "peer/peer_timeline.h"
#include "peer/peer_wire.h"
#include "peer/stun.h"

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

constexpr Endpoint kRelay{.ip = {{198, 51, 100, 1}}, .port = 14763};
constexpr Endpoint kTarget{.ip = {{203, 0, 113, 7}}, .port = 4002};
constexpr Introduction kIntro{.port = 4002, .nat_port = 31000, .ip = {{203, 0, 113, 7}}};
constexpr Endpoint kDirect{.ip = {{203, 0, 113, 7}}, .port = 31000};  // the peer's NAT mapping
const Clock::time_point t0;
// Any fixed seed: the tests take each probe's byte from what the peer sends.
constexpr std::uint64_t kSeed = 0x5EED;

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

std::vector<std::byte> bytes(std::string_view text) {
  const auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

using Sends = std::vector<Outgoing>;
using Events = std::vector<Event>;

// The relay of the PeerTest fixture, alive.
const Alive kRelayAlive{.relays = {kRelay}, .peers = {}};


// Another peer, numbered from 1: 203.0.113.7 at declared port 5000 + n, NAT-mapped to 32000 + n.
Introduction other(int n) {
  return {.port = static_cast<std::uint16_t>(5000 + n),
          .nat_port = static_cast<std::uint16_t>(32000 + n),
          .ip = {{203, 0, 113, 7}}};
}

// The offer of `intro`: it names the peer by the endpoint it is known by once
// accepted, as every other event does.
Offered offer(const Introduction& intro) {
  return {.peer = direct_endpoint(intro), .introduction = intro};
}

Outgoing hello_to(Endpoint peer) { return {.data = peer_datagram(PeerKind::hello), .to = peer}; }

Actions sent(std::variant<Actions, SendError> result) {
  EXPECT_TRUE(std::holds_alternative<Actions>(result));
  return std::holds_alternative<Actions>(result) ? std::get<Actions>(std::move(result)) : Actions{};
}

// Keep-alives of a peer connected at `connected`, seen up to `until`: the
// first at a random point of the interval after the connection, so that
// peers connected together are not kept alive together, then one every
// kRefreshInterval.
void expect_keepalives(const std::vector<Clock::duration>& times, Clock::duration connected,
                       Clock::duration until) {
  ASSERT_FALSE(times.empty());
  EXPECT_GT(times[0], connected);
  EXPECT_LE(times[0], connected + kRefreshInterval);
  const auto count = static_cast<int>((until - times[0]) / kRefreshInterval) + 1;
  EXPECT_EQ(times, every(kRefreshInterval, times[0], count));
}

class PeerTest : public ::testing::Test {
 protected:
  // A peer whose relay has answered its first probe.
  static Peer answered() {
    Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = kSeed});
    const Actions start = peer.start(t0);
    EXPECT_EQ(peer.receive(echo(start.sends, kRelay), kRelay, t0 + 10ms).events,
              Events{RelayAnswered{.relay = kRelay}});
    return peer;
  }

  // An answered peer connected to kIntro at `at`.
  static Peer connected(Clock::time_point at) {
    Peer peer = answered();
    (void)peer.receive(kIntroDatagram, kRelay, at);
    (void)peer.accept(kIntro, at);
    EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, at).events,
              Events{Connected{.peer = kDirect}});
    return peer;
  }
};

TEST_F(PeerTest, RegistersProbesUntilAnsweredAndRefreshesWellInsideTheExpiry) {
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = kSeed});
  const Actions start = peer.start(t0);
  EXPECT_EQ(start.sends,
            (Sends{to_relay(registration_datagram(4001)), to_relay(echo(start.sends, kRelay))}));
  EXPECT_TRUE(start.events.empty());

  const Timeline unanswered = run_until(peer, t0 + 1s);
  EXPECT_EQ(unanswered.probes_to(kRelay), every(500ms, 500ms, 2));
  EXPECT_EQ(unanswered.times_of(to_relay(registration_datagram(4001))), every(500ms, 500ms, 2));

  EXPECT_EQ(peer.receive(unanswered.echo(kRelay), kRelay, t0 + 1100ms).events,
            Events{RelayAnswered{.relay = kRelay}});
  EXPECT_TRUE(peer.receive(unanswered.echo(kRelay), kRelay, t0 + 1200ms).events.empty());

  // Every refresh probes the relay too; this one echoes each probe at once.
  const Timeline answered = run_until(peer, t0 + 16s, kRelayAlive);
  EXPECT_EQ(answered.probes_to(kRelay), every(5s, 5s, 3));
  EXPECT_EQ(answered.times_of(to_relay(registration_datagram(4001))), every(5s, 5s, 3));
  EXPECT_TRUE(answered.events.empty());
}

TEST_F(PeerTest, ReportsAnUnreachableRelayOnceAtTheProbeTimeout) {
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = kSeed});
  (void)peer.start(t0);
  Timeline timeline = run_until(peer, t0 + kProbeTimeout - 1ms);
  EXPECT_EQ(timeline.probes_to(kRelay), every(500ms, 500ms, 5));
  EXPECT_TRUE(timeline.events.empty());

  timeline = run_until(peer, t0 + 16s);
  EXPECT_EQ(timeline.events, Events{RelayUnreachable{.relay = kRelay}});
  // Silent already: one probe with each refresh, to notice its return.
  EXPECT_EQ(timeline.probes_to(kRelay), every(5s, 5s, 3));
  EXPECT_EQ(timeline.times_of(to_relay(registration_datagram(4001))), every(5s, 5s, 3));
}

// Anyone who can forge the relay's address can send it one-byte datagrams:
// only the byte of the peer's own probe makes an echo.
TEST_F(PeerTest, TakesAsTheRelaysEchoOnlyTheByteOfItsOwnProbe) {
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = kSeed});
  const Actions start = peer.start(t0);
  const std::byte sent = echo(start.sends, kRelay).at(0);
  for (int value = 0; value < 256; ++value) {
    if (std::byte(value) == sent) continue;
    const Actions forged = peer.receive(probe_datagram(std::byte(value)), kRelay, t0 + 10ms);
    EXPECT_TRUE(forged.events.empty() && forged.sends.empty()) << value;
  }
  // The right byte from another port of the relay's host is nothing either.
  EXPECT_TRUE(peer.receive(probe_datagram(sent), {.ip = kRelay.ip, .port = 14764}, t0 + 10ms)
                  .events.empty());

  // None of that answered the probes: they go on with the same byte, and the
  // relay is unreachable at the timeout.
  const Timeline timeline = run_until(peer, t0 + kProbeTimeout);
  EXPECT_EQ(timeline.probes_to(kRelay), every(500ms, 500ms, 5));
  for (const auto& [at, send] : timeline.sends) {
    if (is_probe_to(send, kRelay)) {
      EXPECT_EQ(send.data, echo(start.sends, kRelay));
    }
  }
  EXPECT_EQ(timeline.events, Events{RelayUnreachable{.relay = kRelay}});
}

// The byte is drawn from the seed: peers seeded differently probe with
// different bytes, so no one byte is every peer's echo.
TEST_F(PeerTest, ProbeBytesDependOnTheSeed) {
  std::set<std::byte> first;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = seed});
    first.insert(echo(peer.start(t0).sends, kRelay).at(0));
  }
  EXPECT_GT(first.size(), 8U);
}

TEST_F(PeerTest, AsksForTheTargetUntilItIsConnectedAndPunchesOnlyOnceAccepted) {
  Peer peer = answered();
  const Outgoing request = to_relay(introduction_request(4001, kTarget));
  EXPECT_EQ(peer.connect(kTarget, t0 + 10ms).sends, Sends{request});

  // Someone else asked first to be introduced to this peer: offered, not
  // punched to, and the request for the target goes on.
  const Introduction intruder{.port = 4002, .nat_port = 31000, .ip = {{192, 0, 2, 66}}};
  const Actions intruded = peer.receive(introduction_datagram(intruder), kRelay, t0 + 1s);
  EXPECT_EQ(intruded.events, Events{offer(intruder)});
  EXPECT_TRUE(intruded.sends.empty());

  EXPECT_EQ(run_until(peer, t0 + 5s, kRelayAlive).times_of(request), every(2s, 2010ms, 2));
  const Actions introduced = peer.receive(kIntroDatagram, kRelay, t0 + 5s);
  EXPECT_EQ(introduced.events, Events{offer(kIntro)});
  EXPECT_TRUE(introduced.sends.empty());
  // An introduction is no connection: the requests go on.
  EXPECT_EQ(run_until(peer, t0 + 20s, kRelayAlive).times_of(request), every(2s, 6010ms, 7));
  EXPECT_EQ(peer.accept(kIntro, t0 + 20s).sends, Sends{to_peer(PeerKind::hello)});
  EXPECT_EQ(run_until(peer, t0 + 21s, kRelayAlive).times_of(request),
            std::vector<Clock::duration>{20010ms});
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 21s).events,
            Events{Connected{.peer = kDirect}});
  const Alive both{.relays = {kRelay}, .peers = {kDirect}};
  EXPECT_TRUE(run_until(peer, t0 + 40s, both).times_of(request).empty());

  // Asked again for a target it is connected to, by either port: nothing to ask.
  EXPECT_TRUE(peer.connect(kTarget, t0 + 41s).sends.empty());
  EXPECT_TRUE(peer.connect(kDirect, t0 + 41s).sends.empty());
  EXPECT_TRUE(run_until(peer, t0 + 60s, both).times_of(request).empty());
}

// Someone who can forge the relay's address introduces the target at a wrong
// NAT-mapped port before the relay does. The requests go on, the genuine
// introduction follows, and it is the one whose endpoint answers.
TEST_F(PeerTest, AForgedIntroductionOfTheTargetLeavesRoomForTheGenuineOne) {
  Peer peer = answered();
  const Outgoing request = to_relay(introduction_request(4001, kTarget));
  const Introduction forged{.port = kIntro.port, .nat_port = 39999, .ip = kIntro.ip};
  ASSERT_TRUE(describes(forged, kTarget));
  EXPECT_EQ(peer.receive(introduction_datagram(forged), kRelay, t0 + 5ms).events,
            Events{offer(forged)});
  EXPECT_EQ(peer.connect(kTarget, t0 + 10ms).sends, Sends{request});
  // The same introduction again is not offered again.
  EXPECT_TRUE(peer.receive(introduction_datagram(forged), kRelay, t0 + 20ms).events.empty());
  EXPECT_EQ(peer.accept(forged, t0 + 20ms).sends, Sends{hello_to(direct_endpoint(forged))});

  // Another peer behind the target's address connects: not the target either.
  (void)peer.accept(other(1), t0 + 30ms);
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), direct_endpoint(other(1)), t0 + 40ms).events,
            Events{Connected{.peer = direct_endpoint(other(1))}});

  EXPECT_EQ(run_until(peer, t0 + 2010ms).times_of(request), std::vector<Clock::duration>{2010ms});
  EXPECT_EQ(peer.receive(kIntroDatagram, kRelay, t0 + 2020ms).events, Events{offer(kIntro)});
  EXPECT_EQ(peer.accept(kIntro, t0 + 2020ms).sends, Sends{to_peer(PeerKind::hello)});
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 2030ms).events,
            Events{Connected{.peer = kDirect}});

  // Connected: no more requests. The forged endpoint got its one punch, and
  // nothing once the application closes it.
  const Timeline after = run_until(peer, t0 + 5020ms);
  EXPECT_TRUE(after.times_of(request).empty());
  EXPECT_EQ(after.events, Events{NoDirectPath{.peer = direct_endpoint(forged)}});
  EXPECT_EQ(after.times_of(hello_to(direct_endpoint(forged))).size(), 15U);
  EXPECT_TRUE(peer.close(direct_endpoint(forged), t0 + 5020ms).sends.empty());
  const Timeline later = run_until(peer, t0 + 40s);
  EXPECT_TRUE(later.times_of(request).empty());
  EXPECT_TRUE(later.times_of(hello_to(direct_endpoint(forged))).empty());
}

TEST_F(PeerTest, AnIntroductionDescribesATargetByAddressAndDeclaredOrNatMappedPort) {
  const Endpoint by_declared{.ip = kIntro.ip, .port = kIntro.port};
  const Endpoint by_nat{.ip = kIntro.ip, .port = kIntro.nat_port};
  EXPECT_TRUE(describes(kIntro, by_declared));
  EXPECT_TRUE(describes(kIntro, by_nat));
  EXPECT_FALSE(describes(kIntro, {.ip = kIntro.ip, .port = 4003}));
  EXPECT_FALSE(describes(kIntro, {.ip = {{203, 0, 113, 8}}, .port = kIntro.port}));
}

TEST_F(PeerTest, PunchesAtTheNatMappedPortUntilTheTimeoutThenReportsNoDirectPath) {
  Peer peer = answered();
  const Clock::time_point t1 = t0 + 1s;
  EXPECT_TRUE(peer.receive(kIntroDatagram, kRelay, t1).sends.empty());
  EXPECT_EQ(peer.accept(kIntro, t1).sends, Sends{to_peer(PeerKind::hello)});

  Timeline timeline = run_until(peer, t1 + kPunchTimeout);
  EXPECT_EQ(timeline.times_of(to_peer(PeerKind::hello)), every(kPunchInterval, 1200ms, 24));
  EXPECT_EQ(timeline.events, Events{NoDirectPath{.peer = kDirect}});
  EXPECT_TRUE(run_until(peer, t1 + 20s).times_of(to_peer(PeerKind::hello)).empty());

  // A datagram that finds its way later still counts.
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t1 + 21s).events,
            Events{Connected{.peer = kDirect}});
}

// An application that calls tick late (a busy loop, a suspended process) gets
// one hello for the slots it missed, not a burst of them, and the punch keeps
// its grid.
TEST_F(PeerTest, ALateTickSendsOneHelloAndKeepsThePunchsGrid) {
  Peer peer = answered();
  const Clock::time_point t1 = t0 + 1s;
  EXPECT_EQ(peer.accept(kIntro, t1).sends, Sends{to_peer(PeerKind::hello)});
  const auto hellos_at = [&](Clock::time_point at) {
    const Actions actions = peer.tick(at);
    return std::ranges::count(actions.sends, to_peer(PeerKind::hello));
  };
  EXPECT_EQ(hellos_at(t1 + 1300ms), 1);  // six slots due, one hello
  EXPECT_EQ(hellos_at(t1 + 1300ms), 0);
  EXPECT_EQ(hellos_at(t1 + 1350ms), 0);
  EXPECT_EQ(hellos_at(t1 + 1400ms), 1);  // the next slot of the grid
}

TEST_F(PeerTest, SendsABoundedNumberOfHellosPerEndpointHoweverOftenItIsIntroduced) {
  Peer peer = answered();
  // Introductions (forged or not) that nobody accepts cost nothing.
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(peer.receive(kIntroDatagram, kRelay, t0 + 1s).sends.empty());
  }
  EXPECT_TRUE(run_until(peer, t0 + 1s).times_of(to_peer(PeerKind::hello)).empty());

  // Accepted again and again while punching: still one punch.
  int hellos = 0;
  for (Clock::time_point at = t0 + 1s; at < t0 + 1s + kPunchTimeout; at += 100ms) {
    hellos += static_cast<int>(peer.accept(kIntro, at).sends.size());
    hellos += static_cast<int>(run_until(peer, at).times_of(to_peer(PeerKind::hello)).size());
  }
  hellos += static_cast<int>(run_until(peer, t0 + 7s).times_of(to_peer(PeerKind::hello)).size());
  EXPECT_EQ(hellos, kHellosPerPunch);
  EXPECT_EQ(kHellosPerPunch, 25);

  // Once the punch has failed, accepting again starts one more.
  EXPECT_EQ(peer.accept(kIntro, t0 + 8s).sends, Sends{to_peer(PeerKind::hello)});
}

TEST_F(PeerTest, RunsAtMostEightPunchesAtOnceAndStartsTheRestAsTheyEnd) {
  Peer peer = answered();
  constexpr int kPeers = 10;
  Sends first_hellos;
  for (int n = 1; n <= kPeers; ++n) {
    const Actions actions = peer.accept(other(n), t0 + 1s);
    first_hellos.insert(first_hellos.end(), actions.sends.begin(), actions.sends.end());
  }
  EXPECT_EQ(first_hellos.size(), kMaxPunching);

  // Peer 3 answers at once: its slot goes to peer 9.
  const Actions answer =
      peer.receive(from_peer(PeerKind::answer), direct_endpoint(other(3)), t0 + 1100ms);
  EXPECT_EQ(answer.events, Events{Connected{.peer = direct_endpoint(other(3))}});
  EXPECT_EQ(answer.sends, Sends{hello_to(direct_endpoint(other(9)))});

  // The first seven time out together, and peer 10 takes a slot; peer 3
  // answers its keep-alives.
  const Timeline timeline =
      run_until(peer, t0 + 20s, {.relays = {kRelay}, .peers = {direct_endpoint(other(3))}});
  EXPECT_EQ(timeline.times_of(hello_to(direct_endpoint(other(10)))).front(), 6s);
  Events no_path;
  for (const int n : {1, 2, 4, 5, 6, 7, 8, 9, 10}) {
    no_path.emplace_back(NoDirectPath{.peer = direct_endpoint(other(n))});
  }
  EXPECT_EQ(timeline.events, no_path);

  // Closing a punching peer makes room too.
  for (int n = 11; n <= 19; ++n) (void)peer.accept(other(n), t0 + 30s);
  EXPECT_EQ(peer.close(direct_endpoint(other(11)), t0 + 30s).sends,
            Sends{hello_to(direct_endpoint(other(19)))});

  // Besides the keep-alives of peer 3, never more than 40 hellos in a second.
  std::vector<Clock::duration> hellos;
  for (const auto& [at, send] : timeline.sends) {
    if (send.data == peer_datagram(PeerKind::hello) && send.to != direct_endpoint(other(3))) {
      hellos.push_back(at);
    }
  }
  for (std::size_t i = 0; i < hellos.size(); ++i) {
    const auto in_window = std::ranges::count_if(
        hellos, [&](Clock::duration at) { return at >= hellos[i] && at < hellos[i] + 1s; });
    EXPECT_LE(in_window, 40) << "from " << hellos[i].count();
  }
}

TEST_F(PeerTest, ConnectsOnTheFirstDatagramOfThePeerAndThenExchangesMessages) {
  Peer peer = answered();
  (void)peer.receive(kIntroDatagram, kRelay, t0 + 1s);
  (void)peer.accept(kIntro, t0 + 1s);
  EXPECT_TRUE(sent(peer.send(kDirect, bytes("queued"))).sends.empty());

  const Actions hello = peer.receive(from_peer(PeerKind::hello), kDirect, t0 + 1100ms);
  EXPECT_EQ(hello.events, Events{Connected{.peer = kDirect}});
  EXPECT_EQ(hello.sends, (Sends{to_peer(PeerKind::answer), to_peer(PeerKind::message, "queued")}));

  // Punching stops; a hello every kRefreshInterval keeps the NAT mappings alive.
  const Timeline timeline = run_until(peer, t0 + 11s, kRelayAlive);
  expect_keepalives(timeline.times_of(to_peer(PeerKind::hello)), 1100ms, 11s);
  EXPECT_TRUE(timeline.events.empty());

  EXPECT_EQ(peer.receive(from_peer(PeerKind::hello), kDirect, t0 + 12s).sends,
            Sends{to_peer(PeerKind::answer)});
  const Actions message = peer.receive(from_peer(PeerKind::message, "hi"), kDirect, t0 + 12s);
  EXPECT_EQ(message.events, (Events{MessageReceived{.peer = kDirect, .data = bytes("hi")}}));
  EXPECT_TRUE(message.sends.empty());
  EXPECT_EQ(sent(peer.send(kDirect, bytes("back"))).sends,
            Sends{to_peer(PeerKind::message, "back")});

  // Introduced and accepted again: not offered again, nothing to punch.
  const Actions again = peer.receive(kIntroDatagram, kRelay, t0 + 13s);
  EXPECT_TRUE(again.events.empty());
  EXPECT_TRUE(again.sends.empty());
  EXPECT_TRUE(peer.accept(kIntro, t0 + 13s).sends.empty());
}

TEST_F(PeerTest, AnotherIntroductionNeverTakesOverAConnectedPeer) {
  Peer peer = connected(t0 + 1s);
  const Introduction intruder{.port = 4666, .nat_port = 4666, .ip = {{192, 0, 2, 66}}};
  const Endpoint intruder_direct = direct_endpoint(intruder);

  const Actions offered = peer.receive(introduction_datagram(intruder), kRelay, t0 + 2s);
  EXPECT_EQ(offered.events, Events{offer(intruder)});
  EXPECT_TRUE(offered.sends.empty());
  EXPECT_TRUE(
      peer.receive(from_peer(PeerKind::message, "x"), intruder_direct, t0 + 2s).events.empty());
  EXPECT_EQ(sent(peer.send(kDirect, bytes("secret"))).sends,
            Sends{to_peer(PeerKind::message, "secret")});
  EXPECT_EQ(std::get<SendError>(peer.send(intruder_direct, bytes("x"))), SendError::not_accepted);
  expect_keepalives(run_until(peer, t0 + 6s, kRelayAlive).times_of(to_peer(PeerKind::hello)), 1s,
                    6s);
}

TEST_F(PeerTest, RefusesMessagesItCannotSendOrKeep) {
  Peer peer = answered();
  (void)peer.accept(kIntro, t0 + 1s);
  for (std::size_t i = 0; i < kMaxPending; ++i) {
    EXPECT_TRUE(std::holds_alternative<Actions>(peer.send(kDirect, bytes("wait"))));
  }
  struct Case {
    Endpoint peer;
    std::string text;
    SendError error;
  };
  const Case cases[] = {
      {{.ip = kDirect.ip, .port = 31001}, "hi", SendError::not_accepted},
      {kDirect, std::string(kMaxMessage + 1, 'x'), SendError::too_long},
      {kDirect, "one too many", SendError::queue_full},
  };
  for (const Case& c : cases) {
    const auto result = peer.send(c.peer, bytes(c.text));
    ASSERT_TRUE(std::holds_alternative<SendError>(result)) << c.text.size();
    EXPECT_EQ(std::get<SendError>(result), c.error) << c.text.size();
  }
  // What waited goes out on connection, and the queue has room again.
  const Actions connect = peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 2s);
  EXPECT_EQ(connect.sends.size(), kMaxPending);
  EXPECT_EQ(sent(peer.send(kDirect, bytes(std::string(kMaxMessage, 'x')))).sends.size(), 1u);
}

TEST_F(PeerTest, ServesManyPeersAndClosesOneWhileTheOthersStay) {
  Peer peer = answered();
  const Endpoint a = direct_endpoint(other(1));
  const Endpoint silent = direct_endpoint(other(2));
  const Endpoint c = direct_endpoint(other(3));
  // Interleaved: offers and acceptances of three, one of which never answers.
  (void)peer.receive(introduction_datagram(other(1)), kRelay, t0 + 1s);
  (void)peer.receive(introduction_datagram(other(2)), kRelay, t0 + 1s);
  EXPECT_EQ(peer.accept(other(2), t0 + 1s).sends, Sends{hello_to(silent)});
  (void)peer.receive(introduction_datagram(other(3)), kRelay, t0 + 1100ms);
  EXPECT_EQ(peer.accept(other(1), t0 + 1100ms).sends, Sends{hello_to(a)});
  EXPECT_EQ(peer.accept(other(3), t0 + 1200ms).sends, Sends{hello_to(c)});
  EXPECT_EQ(peer.receive(from_peer(PeerKind::hello), c, t0 + 1300ms).events,
            Events{Connected{.peer = c}});
  EXPECT_EQ(peer.receive(from_peer(PeerKind::message, "from a"), a, t0 + 1400ms).events,
            (Events{Connected{.peer = a}, MessageReceived{.peer = a, .data = bytes("from a")}}));

  Timeline timeline = run_until(peer, t0 + 6500ms, kRelayAlive);
  EXPECT_EQ(timeline.events, Events{NoDirectPath{.peer = silent}});
  expect_keepalives(timeline.times_of(hello_to(a)), 1400ms, 6500ms);
  EXPECT_EQ(timeline.times_of(hello_to(silent)).size(), 24u);

  // A connected peer closed is told goodbye.
  EXPECT_EQ(peer.close(a, t0 + 7s).sends,
            (Sends{{.data = peer_datagram(PeerKind::goodbye), .to = a}}));
  EXPECT_TRUE(peer.receive(from_peer(PeerKind::message, "x"), a, t0 + 7s).events.empty());
  EXPECT_EQ(std::get<SendError>(peer.send(a, bytes("x"))), SendError::not_accepted);
  EXPECT_EQ(sent(peer.send(c, bytes("to c"))).sends,
            (Sends{{.data = peer_datagram(PeerKind::message, "to c"), .to = c}}));
  timeline = run_until(peer, t0 + 11500ms, kRelayAlive);
  EXPECT_TRUE(timeline.times_of(hello_to(a)).empty());
  EXPECT_EQ(timeline.times_of(hello_to(c)).size(), 1U);  // one in 5 s
}

TEST_F(PeerTest, TakesRelayDatagramsOnlyFromTheRelayAndPeerDatagramsOnlyFromAcceptedPeers) {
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
  check_ignored(from_peer(PeerKind::hello), kDirect);  // offered, not accepted
  (void)peer.accept(kIntro, t0 + 1s);
  check_ignored(from_peer(PeerKind::hello), kRelay);
  // Another port of the peer's address is taken only through an allocation
  // (see AnswersAHelloFromAnotherPortOfTheAddressItPunches).
  check_ignored(from_peer(PeerKind::hello), other_peer_port);
  check_ignored(from_peer(PeerKind::answer), other_peer_port);
  check_ignored(from_peer(PeerKind::message, "x"), other_peer_port);
  check_ignored(from_peer(PeerKind::goodbye), other_peer_port);
  check_ignored(from_peer(PeerKind::hello), {.ip = {{203, 0, 113, 8}}, .port = 31000});
  check_ignored(kIntroDatagram, kDirect);
  check_ignored(probe_datagram(std::byte{'?'}), kDirect);
  check_ignored(std::as_bytes(std::span("KESTRUMPQ", 9)), kDirect);
  EXPECT_EQ(
      peer.receive(from_peer(PeerKind::message, "ok"), kDirect, t0 + 2s).events,
      (Events{Connected{.peer = kDirect}, MessageReceived{.peer = kDirect, .data = bytes("ok")}}));
}

// Datagrams of another protocol on the punched path: the first bytes of
// DTLS, QUIC and STUN, and whatever else does not begin with the magic.
TEST_F(PeerTest, HandsOnForeignDatagramsOfAConnectedPeerOnly) {
  Peer peer = answered();
  const Endpoint stranger{.ip = {{192, 0, 2, 66}}, .port = 4666};
  const Endpoint other_peer_port{.ip = kDirect.ip, .port = 31001};
  const std::vector<std::byte> dtls = bytes("\x16\xfe\xfd client hello");
  const auto nothing = [&](std::span<const std::byte> data, Endpoint from, Clock::time_point at) {
    const Actions actions = peer.receive(data, from, at);
    return actions.sends.empty() && actions.events.empty();
  };
  const auto refused = [&](Endpoint to, std::span<const std::byte> data) {
    const auto result = peer.send_datagram(to, data);
    return std::holds_alternative<SendError>(result) ? std::optional(std::get<SendError>(result))
                                                     : std::nullopt;
  };
  EXPECT_TRUE(nothing(dtls, kDirect, t0 + 1s));  // not introduced yet
  EXPECT_EQ(refused(kDirect, dtls), SendError::not_accepted);
  (void)peer.receive(kIntroDatagram, kRelay, t0 + 1s);
  EXPECT_TRUE(nothing(dtls, kDirect, t0 + 1s));  // offered, not accepted
  (void)peer.accept(kIntro, t0 + 1s);
  EXPECT_TRUE(nothing(dtls, kDirect, t0 + 1s));  // punching: no proof, and no connection
  EXPECT_EQ(refused(kDirect, dtls), SendError::not_connected);
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 1100ms).events,
            Events{Connected{.peer = kDirect}});

  struct Case {
    const char* name;
    std::vector<std::byte> data;
    bool handed_on;
  };
  std::vector<std::byte> quic_short = bytes("KESTRUMQ protected");
  const Case cases[] = {
      {"DTLS record", dtls, true},
      {"QUIC long header", bytes("\xc3\x00\x00\x00\x01 initial"sv), true},
      {"QUIC short header from 'K'", quic_short, true},
      {"STUN request", bytes("\x00\x01\x00\x00\x21\x12\xa4\x42"sv), true},
      {"empty", {}, true},
      {"7 bytes of the magic", bytes("KESTRUM"), true},
      {"the longest", std::vector<std::byte>(kMaxMessage, std::byte{0x17}), true},
      {"one byte longer", std::vector<std::byte>(kMaxMessage + 1, std::byte{0x17}), false},
      // The magic is the peer's own, whether it reads the rest or not.
      {"the magic alone", bytes("KESTRUMP"), false},
      {"the magic and an unknown kind", bytes("KESTRUMPQ"), false},
      {"a hello with a tail", bytes("KESTRUMPHx"), false},
  };
  for (const Case& c : cases) {
    const Actions actions = peer.receive(c.data, kDirect, t0 + 2s);
    EXPECT_TRUE(actions.sends.empty()) << c.name;
    const Events expected =
        c.handed_on ? Events{DatagramReceived{.peer = kDirect, .data = c.data}} : Events{};
    EXPECT_EQ(actions.events, expected) << c.name;
  }
  EXPECT_TRUE(nothing(dtls, stranger, t0 + 2s));
  EXPECT_TRUE(nothing(dtls, other_peer_port, t0 + 2s));
  EXPECT_TRUE(nothing(dtls, kRelay, t0 + 2s));

  // Sent as they are, to the connected peer only.
  EXPECT_EQ(sent(peer.send_datagram(kDirect, dtls)).sends, (Sends{{.data = dtls, .to = kDirect}}));
  const std::vector<std::byte> longest(kMaxMessage, std::byte{0x17});
  EXPECT_EQ(sent(peer.send_datagram(kDirect, longest)).sends,
            (Sends{{.data = longest, .to = kDirect}}));
  EXPECT_EQ(sent(peer.send_datagram(kDirect, quic_short)).sends.size(), 1u);
  EXPECT_EQ(sent(peer.send_datagram(kDirect, {})).sends, (Sends{{.data = {}, .to = kDirect}}));
  EXPECT_EQ(refused(kDirect, std::vector<std::byte>(kMaxMessage + 1)), SendError::too_long);
  EXPECT_EQ(refused(kDirect, bytes("KESTRUMP")), SendError::own_header);
  EXPECT_EQ(refused(kDirect, peer_datagram(PeerKind::goodbye)), SendError::own_header);
  EXPECT_EQ(refused(stranger, dtls), SendError::not_accepted);
  EXPECT_EQ(refused(other_peer_port, dtls), SendError::not_accepted);

  (void)peer.close(kDirect, t0 + 3s);
  EXPECT_TRUE(nothing(dtls, kDirect, t0 + 3s));
  EXPECT_EQ(refused(kDirect, dtls), SendError::not_accepted);
}

// After a punch without answer, a foreign datagram still passes nowhere and
// connects nothing; a datagram of the peer's own connects it, as before.
TEST_F(PeerTest, AForeignDatagramNeitherPassesNorConnectsAfterThePunchEnded) {
  Peer peer = answered();
  (void)peer.receive(kIntroDatagram, kRelay, t0 + 1s);
  (void)peer.accept(kIntro, t0 + 1s);
  EXPECT_EQ(run_until(peer, t0 + 1s + kPunchTimeout, kRelayAlive).events,
            Events{NoDirectPath{.peer = kDirect}});
  const std::vector<std::byte> dtls = bytes("\x16\xfe\xfd client hello");
  const Actions foreign = peer.receive(dtls, kDirect, t0 + 7s);
  EXPECT_TRUE(foreign.sends.empty());
  EXPECT_TRUE(foreign.events.empty());
  EXPECT_EQ(std::get<SendError>(peer.send_datagram(kDirect, dtls)), SendError::not_connected);
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 7s).events,
            Events{Connected{.peer = kDirect}});
}

// A foreign datagram is hearing from the peer: a peer that sends only those
// stays connected, and falls silent a timeout after the last.
TEST_F(PeerTest, AForeignDatagramKeepsAConnectedPeerAlive) {
  Peer peer = connected(t0 + 1s);
  const std::vector<std::byte> dtls = bytes("\x17\xfe\xfd application data");
  for (const Clock::time_point at : {t0 + 10s, t0 + 20s, t0 + 30s}) {
    EXPECT_TRUE(run_until(peer, at, kRelayAlive).events.empty());
    EXPECT_EQ(peer.receive(dtls, kDirect, at).events,
              (Events{DatagramReceived{.peer = kDirect, .data = dtls}}));
  }
  EXPECT_TRUE(run_until(peer, t0 + 30s + kPeerTimeout - 1ms, kRelayAlive).events.empty());
  EXPECT_EQ(run_until(peer, t0 + 30s + kPeerTimeout, kRelayAlive).events,
            Events{Disconnected{.peer = kDirect}});
}

constexpr Endpoint kStunServer{.ip = {{192, 0, 2, 50}}, .port = 3478};
constexpr Endpoint kPublic{.ip = {{198, 51, 100, 7}}, .port = 40001};
constexpr StunTransaction kTransaction = {
    std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},  std::byte{5},  std::byte{6},
    std::byte{7}, std::byte{8}, std::byte{9}, std::byte{10}, std::byte{11}, std::byte{12}};

// A Binding success response to `transaction` naming `address` (kPublic
// unless told) in XOR-MAPPED-ADDRESS.
std::vector<std::byte> stun_response(const StunTransaction& transaction,
                                     Endpoint address = kPublic) {
  return binding_response(transaction, address);
}

Outgoing to_stun() {
  const auto request = stun_binding_request(kTransaction);
  return {.data = {request.begin(), request.end()}, .to = kStunServer};
}

TEST_F(PeerTest, ResendsTheBindingRequestOnTheRfc5389ScheduleThenGivesUpOnce) {
  Peer peer = answered();
  EXPECT_EQ(peer.discover(kStunServer, kTransaction, t0).sends, Sends{to_stun()});
  Timeline timeline = run_until(peer, t0 + 39499ms, kRelayAlive);
  EXPECT_EQ(timeline.times_of(to_stun()),
            (std::vector<Clock::duration>{500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}));
  EXPECT_TRUE(timeline.events.empty());

  timeline = run_until(peer, t0 + 120s, kRelayAlive);
  EXPECT_EQ(timeline.events, Events{StunUnanswered{.server = kStunServer}});
  EXPECT_TRUE(timeline.times_of(to_stun()).empty());
  // A response after the discovery ended is nobody's.
  EXPECT_TRUE(peer.receive(stun_response(kTransaction), kStunServer, t0 + 121s).events.empty());
}

TEST_F(PeerTest, TakesOnlyTheServersAnswerToItsOwnTransaction) {
  Peer peer = answered();
  (void)peer.discover(kStunServer, kTransaction, t0);
  StunTransaction other = kTransaction;
  other[11] = std::byte{99};
  const Endpoint elsewhere{.ip = {{192, 0, 2, 51}}, .port = 3478};
  EXPECT_TRUE(peer.receive(stun_response(kTransaction), elsewhere, t0 + 10ms).events.empty());
  EXPECT_TRUE(peer.receive(stun_response(kTransaction), kRelay, t0 + 10ms).events.empty());
  EXPECT_TRUE(peer.receive(stun_response(other), kStunServer, t0 + 10ms).events.empty());
  EXPECT_TRUE(peer.receive(probe_datagram(std::byte{0}), kStunServer, t0 + 10ms).events.empty());

  const Actions answer = peer.receive(stun_response(kTransaction), kStunServer, t0 + 20ms);
  EXPECT_EQ(answer.events, Events{PublicAddress{.address = kPublic}});
  EXPECT_TRUE(answer.sends.empty());
  EXPECT_TRUE(peer.receive(stun_response(kTransaction), kStunServer, t0 + 30ms).events.empty());
  const Timeline after = run_until(peer, t0 + 60s, kRelayAlive);
  EXPECT_TRUE(after.times_of(to_stun()).empty());
  EXPECT_TRUE(after.events.empty());
}

TEST_F(PeerTest, AStunServerAtTheRelaysEndpointLeavesTheRelayDatagramsToTheRelay) {
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = kSeed});
  const Actions start = peer.start(t0);
  (void)peer.discover(kRelay, kTransaction, t0);
  EXPECT_EQ(peer.receive(echo(start.sends, kRelay), kRelay, t0 + 10ms).events,
            Events{RelayAnswered{.relay = kRelay}});
  EXPECT_EQ(peer.receive(stun_response(kTransaction), kRelay, t0 + 20ms).events,
            Events{PublicAddress{.address = kPublic}});
}

// A set of three relays, given out of order and with one twice: the peer
// takes it as the set {kRelayA, kRelayB, kRelayC}.
constexpr Endpoint kRelayA{.ip = {{192, 0, 2, 1}}, .port = 14763};
constexpr Endpoint kRelayB{.ip = {{192, 0, 2, 2}}, .port = 14763};
constexpr Endpoint kRelayC{.ip = {{192, 0, 2, 3}}, .port = 14764};
const std::vector<Endpoint> kSet = {kRelayA, kRelayB, kRelayC};

Outgoing to(Endpoint relay, std::span<const std::byte> data) {
  return {.data = {data.begin(), data.end()}, .to = relay};
}

class RelaySetTest : public ::testing::Test {
 protected:
  // kPublic's relays, home first.
  const std::vector<Endpoint> order = rendezvous_order(kSet, kPublic.ip);
  const Endpoint home = order[0];

  // A peer of the set that learned its public address kPublic at t0 and
  // whose home answered at t0 + 10ms.
  static Peer at_home() {
    Peer peer({.relays = {kRelayC, kRelayA, kRelayB, kRelayA}, .port = 4001, .probe_seed = kSeed});
    (void)peer.start(t0);
    (void)peer.discover(kStunServer, kTransaction, t0);
    const Actions found = peer.receive(stun_response(kTransaction), kStunServer, t0);
    const Endpoint home = rendezvous_order(kSet, kPublic.ip)[0];
    EXPECT_EQ(peer.receive(echo(found.sends, home), home, t0 + 10ms).events,
              Events{RelayAnswered{.relay = home}});
    return peer;
  }
};

TEST_F(RelaySetTest, RegistersOnlyAtTheHomeOfItsPublicAddressOnceItIsKnown) {
  Peer peer({.relays = {kRelayC, kRelayA, kRelayB, kRelayA}, .port = 4001, .probe_seed = kSeed});
  EXPECT_TRUE(peer.start(t0).sends.empty());
  EXPECT_TRUE(run_until(peer, t0 + 20s).sends.empty());

  (void)peer.discover(kStunServer, kTransaction, t0 + 20s);
  const Actions found = peer.receive(stun_response(kTransaction), kStunServer, t0 + 20s);
  EXPECT_EQ(found.events, Events{PublicAddress{.address = kPublic}});
  EXPECT_EQ(found.sends,
            (Sends{to(home, registration_datagram(4001)), to(home, echo(found.sends, home))}));

  // Only home's echo registers it; another member's is not an answer, even
  // with home's byte.
  EXPECT_TRUE(peer.receive(echo(found.sends, home), order[1], t0 + 20s + 10ms).events.empty());
  EXPECT_EQ(peer.receive(echo(found.sends, home), home, t0 + 20s + 20ms).events,
            Events{RelayAnswered{.relay = home}});

  // Every refresh is a probe too, so that a silent home is noticed.
  Clock::time_point at = t0 + 20s + 20ms;
  for (int refresh = 1; refresh <= 3; ++refresh) {
    const Timeline timeline = run_until(peer, t0 + 20s + refresh * 5s + 10ms);
    EXPECT_EQ(timeline.sends.size(), 2U);
    EXPECT_EQ(timeline.times_of(to(home, registration_datagram(4001))),
              std::vector<Clock::duration>{20s + refresh * 5s});
    EXPECT_EQ(timeline.probes_to(home), std::vector<Clock::duration>{20s + refresh * 5s});
    at = t0 + 20s + refresh * 5s + 10ms;
    EXPECT_TRUE(peer.receive(timeline.echo(home), home, at).events.empty());
  }
  EXPECT_TRUE(run_until(peer, at + 4s).events.empty());
}

TEST_F(RelaySetTest, MovesToTheNextRelayWhenHomeFallsSilentAndBackWhenItAnswers) {
  Peer peer = at_home();
  // Home echoes nothing after t0: the refresh at 5 s probes it, the fast
  // probes follow, and at 8 s the peer moves to its second relay.
  Timeline silent = run_until(peer, t0 + 8s);
  EXPECT_EQ(silent.probes_to(home), every(500ms, 5s, 6));
  EXPECT_EQ(silent.events, Events{RelayUnreachable{.relay = home}});
  EXPECT_EQ(silent.times_of(to(order[1], registration_datagram(4001))),
            std::vector<Clock::duration>{8s});
  EXPECT_EQ(silent.probes_to(order[1]), std::vector<Clock::duration>{8s});
  EXPECT_TRUE(silent.probes_to(order[2]).empty());
  EXPECT_EQ(peer.receive(silent.echo(order[1]), order[1], t0 + 8s + 10ms).events,
            Events{RelayAnswered{.relay = order[1]}});

  // Away, each refresh probes home as well; its first echo brings the peer home.
  const Timeline away = run_until(peer, t0 + 13s);
  EXPECT_EQ(away.times_of(to(order[1], registration_datagram(4001))),
            std::vector<Clock::duration>{13s});
  EXPECT_EQ(away.probes_to(home), std::vector<Clock::duration>{13s});
  EXPECT_TRUE(peer.receive(away.echo(order[1]), order[1], t0 + 13s + 10ms).events.empty());
  const Actions back = peer.receive(away.echo(home), home, t0 + 13s + 20ms);
  EXPECT_TRUE(back.events.empty());
  EXPECT_EQ(back.sends,
            (Sends{to(home, registration_datagram(4001)), to(home, echo(back.sends, home))}));
  EXPECT_EQ(peer.receive(echo(back.sends, home), home, t0 + 13s + 30ms).events,
            Events{RelayAnswered{.relay = home}});
  const Timeline home_again = run_until(peer, t0 + 18s + 100ms);
  EXPECT_TRUE(home_again.times_of(to(order[1], registration_datagram(4001))).empty());
  EXPECT_EQ(home_again.times_of(to(home, registration_datagram(4001))),
            std::vector<Clock::duration>{13s + 20ms + 5s});
}

// Away from a silent home, one forged datagram a second from home's endpoint
// for 90 s: none carries the byte of home's latest probe, so the peer stays
// registered at the relay that answers. Each round of probes draws a new byte.
TEST_F(RelaySetTest, AForgedEchoOfHomeNeverSendsThePeerHome) {
  Peer peer = at_home();
  const Timeline moved = run_until(peer, t0 + 8s);
  ASSERT_EQ(peer.receive(moved.echo(order[1]), order[1], t0 + 8s + 10ms).events,
            Events{RelayAnswered{.relay = order[1]}});

  std::vector<std::byte> home_bytes;  // of home's probes, in order
  std::set<std::byte> live_bytes{moved.echo(order[1]).at(0)};
  std::size_t at_live = 0;
  for (int second = 9; second <= 98; ++second) {
    const Clock::time_point now = t0 + second * 1s;
    const Timeline step = run_until(peer, now);
    EXPECT_TRUE(step.events.empty()) << second;
    EXPECT_TRUE(step.times_of(to(home, registration_datagram(4001))).empty()) << second;
    at_live += step.times_of(to(order[1], registration_datagram(4001))).size();
    if (!step.probes_to(order[1]).empty()) {
      live_bytes.insert(step.echo(order[1]).at(0));
      EXPECT_TRUE(peer.receive(step.echo(order[1]), order[1], now).events.empty()) << second;
    }
    if (!step.probes_to(home).empty()) home_bytes.push_back(step.echo(home).at(0));
    auto forged = static_cast<std::byte>(second * 7);
    if (!home_bytes.empty() && forged == home_bytes.back()) forged ^= std::byte{1};
    const Actions actions = peer.receive(probe_datagram(forged), home, now);
    EXPECT_TRUE(actions.sends.empty() && actions.events.empty()) << second;
  }
  EXPECT_EQ(at_live, 18U);
  ASSERT_EQ(home_bytes.size(), 18U);
  EXPECT_GT(live_bytes.size(), 1U);
  EXPECT_GT(std::set(home_bytes.begin(), home_bytes.end()).size(), 1U);

  // Neither the byte of an earlier probe of home nor the live relay's is
  // home's echo; the byte of home's latest probe is.
  const Clock::time_point end = t0 + 98s + 10ms;
  for (const std::byte stale : home_bytes) {
    if (stale != home_bytes.back()) {
      EXPECT_TRUE(peer.receive(probe_datagram(stale), home, end).sends.empty());
    }
  }
  for (const std::byte live : live_bytes) {
    if (live != home_bytes.back()) {
      EXPECT_TRUE(peer.receive(probe_datagram(live), home, end).sends.empty());
    }
  }
  const Actions back = peer.receive(probe_datagram(home_bytes.back()), home, end);
  EXPECT_EQ(back.sends,
            (Sends{to(home, registration_datagram(4001)), to(home, echo(back.sends, home))}));
}

TEST_F(RelaySetTest, GoesRoundTheWholeOrderWhileNoRelayAnswers) {
  Peer peer({.relays = kSet, .port = 4001, .probe_seed = kSeed});
  (void)peer.start(t0);
  (void)peer.discover(kStunServer, kTransaction, t0);
  (void)peer.receive(stun_response(kTransaction), kStunServer, t0);
  const Timeline timeline = run_until(peer, t0 + 12s);
  EXPECT_EQ(timeline.events,
            (Events{RelayUnreachable{.relay = order[0]}, RelayUnreachable{.relay = order[1]},
                    RelayUnreachable{.relay = order[2]}, RelayUnreachable{.relay = order[0]}}));
  EXPECT_EQ(timeline.times_of(to(order[1], registration_datagram(4001))).front(), 3s);
  EXPECT_EQ(timeline.times_of(to(order[2], registration_datagram(4001))).front(), 6s);
}

TEST_F(RelaySetTest, AsksForATargetAtItsRelaysInTheTargetsOrderUntilIntroduced) {
  Peer peer = at_home();
  const std::vector<Endpoint> theirs = rendezvous_order(kSet, kTarget.ip);
  const auto request = introduction_request(4001, kTarget);
  EXPECT_EQ(peer.connect(kTarget, t0 + 1s).sends, Sends{to(theirs[0], request)});
  Timeline timeline = run_until(peer, t0 + 7s + 500ms);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(
        timeline.times_of(to(theirs[i % 3], request)),
        (i == 3 ? std::vector<Clock::duration>{7s} : std::vector<Clock::duration>{1s + i * 2s}))
        << i;
  }

  // Datagrams of relays outside the set are nobody's; any member's introduction is an offer.
  EXPECT_TRUE(peer.receive(kIntroDatagram, kRelay, t0 + 8s).events.empty());
  EXPECT_EQ(peer.receive(kIntroDatagram, theirs[1], t0 + 8s).events, Events{offer(kIntro)});
  // Until the target is connected, the requests go on round the order.
  timeline = run_until(peer, t0 + 9s);
  EXPECT_EQ(timeline.times_of(to(theirs[1], request)), std::vector<Clock::duration>{9s});
  (void)peer.accept(kIntro, t0 + 9s);
  ASSERT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 9s).events,
            Events{Connected{.peer = kDirect}});
  timeline = run_until(peer, t0 + 20s);
  for (const Endpoint& relay : kSet) EXPECT_TRUE(timeline.times_of(to(relay, request)).empty());
}

TEST_F(RelaySetTest, ANewPublicAddressMovesThePeerToItsHome) {
  Peer peer = at_home();
  Endpoint moved = kPublic;
  while (rendezvous_order(kSet, moved.ip)[0] == home) moved = next_address(moved);
  const Endpoint new_home = rendezvous_order(kSet, moved.ip)[0];

  StunTransaction again = kTransaction;
  again[0] = std::byte{42};
  (void)peer.discover(kStunServer, again, t0 + 1s);
  const Actions found = peer.receive(stun_response(again, moved), kStunServer, t0 + 1s);
  EXPECT_EQ(found.events, Events{PublicAddress{.address = moved}});
  EXPECT_EQ(found.sends, (Sends{to(new_home, registration_datagram(4001)),
                                to(new_home, echo(found.sends, new_home))}));
  // The old home is no member of the new order's first place: its echo is no answer.
  EXPECT_TRUE(peer.receive(echo(found.sends, new_home), home, t0 + 1s + 10ms).events.empty());
  EXPECT_EQ(peer.receive(echo(found.sends, new_home), new_home, t0 + 1s + 20ms).events,
            Events{RelayAnswered{.relay = new_home}});

  // The same address again changes nothing, nor does one with another order
  // but the same home.
  (void)peer.discover(kStunServer, kTransaction, t0 + 2s);
  EXPECT_TRUE(peer.receive(stun_response(kTransaction, moved), kStunServer, t0 + 2s).sends.empty());
  Endpoint same_home = moved;
  do {
    same_home = next_address(same_home);
  } while (rendezvous_order(kSet, same_home.ip)[0] != new_home ||
           rendezvous_order(kSet, same_home.ip) == rendezvous_order(kSet, moved.ip));
  (void)peer.discover(kStunServer, kTransaction, t0 + 3s);
  const Actions same = peer.receive(stun_response(kTransaction, same_home), kStunServer, t0 + 3s);
  EXPECT_EQ(same.events, Events{PublicAddress{.address = same_home}});
  EXPECT_TRUE(same.sends.empty());
}

TEST_F(RelaySetTest, KeepsConnectedPeersAliveWhileItLooksForARelay) {
  Peer peer = at_home();
  (void)peer.receive(kIntroDatagram, home, t0 + 20ms);
  (void)peer.accept(kIntro, t0 + 20ms);
  ASSERT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 30ms).events,
            Events{Connected{.peer = kDirect}});
  // No relay echoes again: the peer goes round the set every 3 s, and the
  // connected peer, which answers, still gets its hello every 5 s.
  const Timeline timeline = run_until(peer, t0 + 60s, {.relays = {}, .peers = {kDirect}});
  expect_keepalives(timeline.times_of(hello_to(kDirect)), 30ms, 60s);
  EXPECT_GE(timeline.events.size(), 15U);
}

// ---- Boundaries: the punch cap, and failover under a new public address ----

// Eight peers punch; the ninth and every one after it waits, and when the
// eight end together exactly eight of the waiting start, in the order they
// were accepted.
TEST_F(PeerTest, ANinthAcceptedPeerWaitsUntilAPunchEnds) {
  Peer peer = answered();
  const auto hello_to_other = [](int n) { return hello_to(direct_endpoint(other(n))); };
  for (int n = 1; n <= 8; ++n) {
    EXPECT_EQ(peer.accept(other(n), t0 + 1s).sends, Sends{hello_to_other(n)}) << n;
  }
  for (int n = 9; n <= 20; ++n) EXPECT_TRUE(peer.accept(other(n), t0 + 2s).sends.empty()) << n;

  const Timeline timeline = run_until(peer, t0 + 1s + kPunchTimeout);
  for (int n = 9; n <= 16; ++n) {
    EXPECT_EQ(timeline.times_of(hello_to_other(n)),
              std::vector<Clock::duration>{1s + kPunchTimeout})
        << n;
  }
  for (int n = 17; n <= 20; ++n) EXPECT_TRUE(timeline.times_of(hello_to_other(n)).empty()) << n;

  // The ninth punches for the whole punch time of its own.
  const Timeline ninth = run_until(peer, t0 + 1s + 2 * kPunchTimeout);
  std::vector<Clock::duration> expected = {1s + kPunchTimeout};
  const std::vector<Clock::duration> later =
      every(kPunchInterval, 1s + kPunchTimeout + kPunchInterval, kHellosPerPunch - 1);
  expected.insert(expected.end(), later.begin(), later.end());
  std::vector<Clock::duration> hellos = timeline.times_of(hello_to_other(9));
  const std::vector<Clock::duration> rest = ninth.times_of(hello_to_other(9));
  hellos.insert(hellos.end(), rest.begin(), rest.end());
  EXPECT_EQ(hellos, expected);
}

// Away from home after a failover, a new public address with the same home
// but another order leaves the peer registered where it is: it refreshes
// there, probes home, and goes home on home's echo.
TEST_F(RelaySetTest, ANewAddressWithTheSameHomeAfterFailoverKeepsTheRelayItIsAt) {
  Peer peer = at_home();
  // Home is silent: the peer moves to order[1] at 8 s.
  const Timeline moved = run_until(peer, t0 + 8s);
  ASSERT_EQ(peer.receive(moved.echo(order[1]), order[1], t0 + 8s + 10ms).events,
            Events{RelayAnswered{.relay = order[1]}});

  Endpoint same_home = kPublic;
  do {
    same_home = next_address(same_home);
  } while (rendezvous_order(kSet, same_home.ip)[0] != home ||
           rendezvous_order(kSet, same_home.ip) == order);
  // Three relays: the same home and another order swap the other two.
  ASSERT_EQ(rendezvous_order(kSet, same_home.ip)[2], order[1]);

  StunTransaction again = kTransaction;
  again[0] = std::byte{42};
  (void)peer.discover(kStunServer, again, t0 + 9s);
  const Actions found = peer.receive(stun_response(again, same_home), kStunServer, t0 + 9s);
  EXPECT_EQ(found.events, Events{PublicAddress{.address = same_home}});
  EXPECT_TRUE(found.sends.empty());

  const Timeline refresh = run_until(peer, t0 + 13s);
  EXPECT_EQ(refresh.times_of(to(order[1], registration_datagram(4001))),
            std::vector<Clock::duration>{13s});
  EXPECT_EQ(refresh.probes_to(order[1]), std::vector<Clock::duration>{13s});
  EXPECT_EQ(refresh.probes_to(home), std::vector<Clock::duration>{13s});
  EXPECT_EQ(refresh.sends.size(), 3U);
  EXPECT_TRUE(refresh.events.empty());

  EXPECT_TRUE(peer.receive(refresh.echo(order[1]), order[1], t0 + 13s + 10ms).events.empty());
  const Actions back = peer.receive(refresh.echo(home), home, t0 + 13s + 20ms);
  EXPECT_EQ(back.sends,
            (Sends{to(home, registration_datagram(4001)), to(home, echo(back.sends, home))}));
}

// Two peers behind one NAT: kIntro's public address is this peer's own too,
// and the other peer's host is kSibling on the home network kHome.
constexpr LocalNetwork kHome{.address = {{192, 168, 1, 10}}, .prefix_length = 24};
constexpr Endpoint kHomeBroadcast{.ip = {{192, 168, 1, 255}}, .port = kIntro.port};
constexpr Endpoint kSibling{.ip = {{192, 168, 1, 20}}, .port = kIntro.port};

class LocalNetworkTest : public PeerTest {
 protected:
  // An answered peer on kHome that learned `public_ip` as its own (none: it
  // asked nobody) and accepted kIntro at t0 + 1s.
  static Peer punching(std::optional<Address> public_ip,
                       std::span<const LocalNetwork> networks = std::span(&kHome, 1)) {
    Peer peer = answered();
    peer.set_local_networks(networks);
    if (public_ip) {
      (void)peer.discover(kStunServer, kTransaction, t0);
      EXPECT_EQ(peer.receive(stun_response(kTransaction, {.ip = *public_ip, .port = 40001}),
                             kStunServer, t0 + 10ms)
                    .events.size(),
                1U);
    }
    (void)peer.receive(kIntroDatagram, kRelay, t0 + 1s);
    (void)peer.accept(kIntro, t0 + 1s);
    return peer;
  }
};

TEST_F(LocalNetworkTest, LooksOnTheLocalNetworksOnlyForAPeerOfItsOwnPublicAddress) {
  constexpr std::array<std::uint8_t, 4> kElsewhere = {{198, 51, 100, 7}};
  const LocalNetwork kSmall{.address = {{10, 1, 2, 3}}, .prefix_length = 30};
  const LocalNetwork kPointToPoint{.address = {{10, 9, 0, 1}}, .prefix_length = 31};
  const Endpoint small_broadcast{.ip = {{10, 1, 2, 3}}, .port = kIntro.port};
  const std::vector<LocalNetwork> two = {kHome, kSmall, kPointToPoint};
  struct Case {
    const char* name;
    std::optional<Address> public_ip;
    std::vector<LocalNetwork> networks;
    std::vector<Endpoint> broadcasts;  // besides kDirect, in turn with it
  };
  const std::vector<Case> cases = {
      {"its own public address", kIntro.ip, {kHome}, {kHomeBroadcast}},
      {"its public address unknown", std::nullopt, {kHome}, {kHomeBroadcast}},
      {"another public address", kElsewhere, {kHome}, {}},
      {"no local networks", kIntro.ip, {}, {}},
      // No NAT between them: it is reached at its address.
      {"its address on a local network",
       std::nullopt,
       {kHome, {.address = {{203, 0, 113, 1}}, .prefix_length = 24}},
       {}},
      {"two networks and one without a broadcast address",
       kIntro.ip,
       two,
       {kHomeBroadcast, small_broadcast}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer = punching(c.public_ip, c.networks);
    Timeline timeline = run_until(peer, t0 + 1s + kPunchTimeout);
    std::vector<Endpoint> hellos = {kDirect};  // the one at acceptance
    for (const auto& [at, send] : timeline.sends) {
      if (send.data == peer_datagram(PeerKind::hello)) hellos.push_back(send.to);
    }
    // One hello every kPunchInterval, however many go to broadcast addresses.
    ASSERT_EQ(hellos.size(), static_cast<std::size_t>(kHellosPerPunch));
    for (std::size_t i = 0; i < hellos.size(); ++i) {
      const std::size_t turn = i % (1 + c.broadcasts.size());
      EXPECT_EQ(hellos[i], turn == 0 ? kDirect : c.broadcasts[turn - 1]) << i;
    }
    EXPECT_EQ(timeline.events, Events{NoDirectPath{.peer = kDirect}});
  }
}

TEST_F(LocalNetworkTest, ConnectsOverTheLocalNetworkToTheHostThatAnswersAsTheIntroducedPeer) {
  constexpr Introduction kSamePort{.port = 4001, .nat_port = 31001, .ip = kIntro.ip};
  const Endpoint own{.ip = kHome.address, .port = 4001};
  struct Case {
    const char* name;
    std::optional<Address> public_ip;
    PeerKind kind;
    Endpoint from;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"an answer from the sibling", kIntro.ip, PeerKind::answer, kSibling, true},
      {"a hello from the sibling", kIntro.ip, PeerKind::hello, kSibling, true},
      {"an answer, the public address unknown", std::nullopt, PeerKind::answer, kSibling, true},
      {"an answer from another port",
       kIntro.ip,
       PeerKind::answer,
       {.ip = kSibling.ip, .port = 4003},
       false},
      {"an answer from off the local network",
       kIntro.ip,
       PeerKind::answer,
       {.ip = {{192, 168, 2, 20}}, .port = kIntro.port},
       false},
      {"a message before any hello or answer", kIntro.ip, PeerKind::message, kSibling, false},
      {"a goodbye", kIntro.ip, PeerKind::goodbye, kSibling, false},
      {"an answer while the peer is of another public address", std::array<std::uint8_t, 4>{},
       PeerKind::answer, kSibling, false},
      {"its own hello, looped back", kIntro.ip, PeerKind::hello, own, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer = punching(c.public_ip);
    if (c.from == own) {
      (void)peer.receive(introduction_datagram(kSamePort), kRelay, t0 + 1s);
      (void)peer.accept(kSamePort, t0 + 1s);
    }
    const Actions got = peer.receive(from_peer(c.kind, c.kind == PeerKind::message ? "hi" : ""),
                                     c.from, t0 + 1500ms);
    if (!c.connects) {
      EXPECT_TRUE(got.events.empty());
      EXPECT_TRUE(got.sends.empty());
      continue;
    }
    // Known by its introduction's endpoint still; the datagrams go to the host.
    EXPECT_EQ(got.events, Events{Connected{.peer = kDirect}});
    const Sends answer = {{.data = peer_datagram(PeerKind::answer), .to = kSibling}};
    EXPECT_EQ(got.sends, c.kind == PeerKind::hello ? answer : Sends{});
    EXPECT_EQ(sent(peer.send(kDirect, bytes("over the LAN"))).sends,
              (Sends{{.data = peer_datagram(PeerKind::message, "over the LAN"), .to = kSibling}}));
    EXPECT_EQ(peer.receive(from_peer(PeerKind::message, "hi"), kSibling, t0 + 2s).events,
              (Events{MessageReceived{.peer = kDirect, .data = bytes("hi")}}));
    // Another protocol's datagrams pass both ways over the local path too.
    const std::vector<std::byte> record = bytes("\x16\xfe\xfd");
    EXPECT_EQ(peer.receive(record, kSibling, t0 + 2s).events,
              (Events{DatagramReceived{.peer = kDirect, .data = record}}));
    const auto passed = peer.send_datagram(kDirect, record);
    ASSERT_TRUE(std::holds_alternative<Actions>(passed));
    EXPECT_EQ(std::get<Actions>(passed).sends, (Sends{{.data = record, .to = kSibling}}));
    const Timeline timeline = run_until(peer, t0 + 12s, kRelayAlive);
    expect_keepalives(timeline.times_of(hello_to(kSibling)), 1500ms, 12s);
    EXPECT_TRUE(timeline.times_of(hello_to(kDirect)).empty());
    EXPECT_TRUE(timeline.times_of(hello_to(kHomeBroadcast)).empty());
    EXPECT_TRUE(peer.receive(kIntroDatagram, kRelay, t0 + 13s).events.empty());

    EXPECT_EQ(peer.close(kDirect, t0 + 14s).sends,
              (Sends{{.data = peer_datagram(PeerKind::goodbye), .to = kSibling}}));
    EXPECT_TRUE(
        peer.receive(from_peer(PeerKind::message, "hi"), kSibling, t0 + 15s).events.empty());
  }
}

TEST_F(LocalNetworkTest, TakesNoHostForTwoPeersOfItsAddressThatDeclaredTheSamePort) {
  Peer peer = punching(kIntro.ip);
  constexpr Introduction kTwin{.port = kIntro.port, .nat_port = 31002, .ip = kIntro.ip};
  (void)peer.receive(introduction_datagram(kTwin), kRelay, t0 + 1s);
  (void)peer.accept(kTwin, t0 + 1s);
  const Actions got = peer.receive(from_peer(PeerKind::answer), kSibling, t0 + 1500ms);
  EXPECT_TRUE(got.events.empty());
  // Each of them still connects at its own endpoint.
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), direct_endpoint(kTwin), t0 + 1600ms).events,
            Events{Connected{.peer = direct_endpoint(kTwin)}});
  // Once one is closed, the host answering at that port is the other one.
  (void)peer.close(direct_endpoint(kTwin), t0 + 1700ms);
  EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kSibling, t0 + 1800ms).events,
            Events{Connected{.peer = kDirect}});
}

TEST_F(LocalNetworkTest,
       APeerConnectedAtItsPublicEndpointMovesToTheLocalNetworkOnlyWithinItsPunch) {
  for (const bool within : {true, false}) {
    SCOPED_TRACE(within ? "within the punch" : "after it");
    Peer peer = punching(kIntro.ip);
    // Through a NAT that hairpins.
    EXPECT_EQ(peer.receive(from_peer(PeerKind::answer), kDirect, t0 + 1200ms).events,
              Events{Connected{.peer = kDirect}});
    const Clock::time_point at = within ? t0 + 1s + kPunchTimeout - 1ms : t0 + 1s + kPunchTimeout;
    EXPECT_TRUE(peer.receive(from_peer(PeerKind::answer), kSibling, at).events.empty());
    const Endpoint path = within ? kSibling : kDirect;
    EXPECT_EQ(sent(peer.send(kDirect, bytes("x"))).sends,
              (Sends{{.data = peer_datagram(PeerKind::message, "x"), .to = path}}));
  }
}

}  // namespace
}  // namespace kestrum::peer
