// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Peer with a TURN server: the policies, the allocation's events, detection
// of a NAT that maps per destination, the fallback after a failed punch, the
// answering rule and the move to a direct path. The TURN client is a scripted
// one (`ScriptedTurn`), so that these tests are about the peer's rules, not
// the TURN protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <kestrum/peer.hpp>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peer/datagrams.h"
#include "peer/peer_wire.h"
#include "peer/rendezvous.h"
#include "peer/stun.h"
#include "peer/turn_link.h"

namespace kestrum::peer {

// The tests' way in: replaces the peer's TURN client.
struct PeerSeams {
  static void set_turn(Peer& peer, std::unique_ptr<TurnLink> turn) { peer.turn_ = std::move(turn); }
};

namespace {

using namespace std::chrono_literals;
using Sends = std::vector<Outgoing>;
using Events = std::vector<Event>;

constexpr Endpoint kRelay{.ip = {{198, 51, 100, 1}}, .port = 14763};
constexpr Endpoint kTurn{.ip = {{192, 0, 2, 80}}, .port = 3478};
constexpr Endpoint kRelayed{.ip = {{192, 0, 2, 80}}, .port = 50000};  // the allocation
constexpr Endpoint kStunServer{.ip = {{192, 0, 2, 50}}, .port = 3478};
constexpr Endpoint kPublic{.ip = {{198, 51, 100, 7}}, .port = 40001};  // as STUN sees this peer
constexpr Introduction kIntro{.port = 4002, .nat_port = 31000, .ip = {{203, 0, 113, 7}}};
constexpr Endpoint kDirect{.ip = {{203, 0, 113, 7}}, .port = 31000};
constexpr Endpoint kTarget{.ip = {{203, 0, 113, 7}}, .port = 4002};
constexpr StunTransaction kTransaction = {std::byte{1}, std::byte{2}, std::byte{3}};
const Clock::time_point t0;

std::vector<std::byte> bytes(std::string_view text) {
  const auto view = std::as_bytes(std::span(text));
  return {view.begin(), view.end()};
}

// What the scripted server is sent for `data` to `to` through the allocation.
std::vector<std::byte> wrapped(Endpoint to, std::span<const std::byte> data) {
  std::vector<std::byte> out = bytes("SEND " + to_string(to) + " ");
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Outgoing through(Endpoint to, std::span<const std::byte> data) {
  return {.data = wrapped(to, data), .to = kTurn};
}

// A TURN client that takes what the test's server says as plain text: "OK"
// makes the allocation, "FAIL text" fails it, "DATA a.b.c.d:p " and bytes is
// a peer datagram relayed. It sends "ALLOCATE" at start and `wrapped` datagrams.
class ScriptedTurn final : public TurnLink {
 public:
  explicit ScriptedTurn(std::optional<Endpoint> mapped) : mapped_(mapped) {}

  std::vector<Address> permitted;
  bool stopped = false;

  Endpoint server() const override { return kTurn; }
  void start(std::vector<Outgoing>& out, Clock::time_point) override {
    state_ = State::allocating;
    out.push_back({.data = bytes("ALLOCATE"), .to = kTurn});
  }
  std::optional<TurnData> receive(std::span<const std::byte> data, std::vector<Outgoing>&,
                                  Clock::time_point) override {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (text == "OK") {
      state_ = State::allocated;
    } else if (text.starts_with("FAIL ")) {
      state_ = State::failed;
      failure_ = text.substr(5);
    } else if (text.starts_with("DATA ")) {
      const std::size_t space = text.find(' ', 5);
      const auto from = parse_endpoint(text.substr(5, space - 5));
      const auto payload = data.subspan(space + 1);
      return TurnData{.from = *from, .data = {payload.begin(), payload.end()}};
    }
    return std::nullopt;
  }
  void permit(Address ip, std::vector<Outgoing>&, Clock::time_point) override {
    permitted.push_back(ip);
  }
  void send(Endpoint to, std::span<const std::byte> data, std::vector<Outgoing>& out,
            Clock::time_point) override {
    out.push_back(through(to, data));
  }
  void tick(std::vector<Outgoing>&, Clock::time_point) override {}
  Clock::time_point next_tick() const override { return Clock::time_point::max(); }
  void stop(std::vector<Outgoing>&, Clock::time_point) override { stopped = true; }
  State state() const override { return state_; }
  std::optional<Endpoint> relayed() const override {
    return state_ == State::allocated ? std::optional(kRelayed) : std::nullopt;
  }
  std::optional<Endpoint> mapped() const override {
    return state_ == State::allocated ? mapped_ : std::nullopt;
  }
  std::string_view failure() const override { return failure_; }
  bool timed_out() const override { return failure_ == "no answer"; }

 private:
  std::optional<Endpoint> mapped_;
  State state_ = State::idle;
  std::string failure_;
};

// The scripted server's datagram relaying `data` from `from`.
std::vector<std::byte> relayed_from(Endpoint from, std::span<const std::byte> data) {
  std::vector<std::byte> out = bytes("DATA " + to_string(from) + " ");
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::byte> stun_response(Endpoint address) {
  return binding_response(kTransaction, address);
}

// The probe among `sends`, direct or through the allocation: its byte.
std::optional<std::byte> probe_in(const Sends& sends, bool through_turn) {
  for (const Outgoing& send : sends) {
    if (!through_turn && send.to == kRelay && send.data.size() == 1) return send.data[0];
    const auto prefix = wrapped(kRelay, {});
    if (through_turn && send.to == kTurn && send.data.size() == prefix.size() + 1 &&
        std::equal(prefix.begin(), prefix.end(), send.data.begin())) {
      return send.data.back();
    }
  }
  return std::nullopt;
}

bool contains(const Sends& sends, const Outgoing& send) {
  return std::ranges::find(sends, send) != sends.end();
}

// Whether any of `sends` goes to the relay directly.
bool any_to_relay(const Sends& sends) {
  return std::ranges::any_of(sends, [](const Outgoing& s) { return s.to == kRelay; });
}

Outgoing direct(Endpoint to, std::span<const std::byte> data) {
  return {.data = {data.begin(), data.end()}, .to = to};
}

// Ticks the peer through every moment it asks for up to `until`; what it sent.
Sends run_until(Peer& peer, Clock::time_point until, Events* events = nullptr) {
  Sends sends;
  for (Clock::time_point at; (at = peer.next_tick()) <= until;) {
    Actions actions = peer.tick(at);
    sends.insert(sends.end(), actions.sends.begin(), actions.sends.end());
    if (events != nullptr) events->insert(events->end(), actions.events.begin(), actions.events.end());
  }
  return sends;
}

class PeerTurnTest : public ::testing::Test {
 protected:
  // A peer with the scripted TURN server under `policy`, started at t0.
  Peer make(RelayedPolicy policy, std::optional<Endpoint> mapped = kPublic,
            std::vector<Endpoint> relays = {kRelay}) {
    Peer peer({.relays = std::move(relays),
               .port = 4001,
               .probe_seed = 7,
               .peer_timeout = kPeerTimeout,
               .turn = TurnServer{.endpoint = kTurn, .username = "u", .password = "p",
                                  .policy = policy},
               .turn_seed = 9});
    auto scripted = std::make_unique<ScriptedTurn>(mapped);
    turn_ = scripted.get();
    PeerSeams::set_turn(peer, std::move(scripted));
    start_ = peer.start(t0);
    return peer;
  }

  ScriptedTurn* turn_ = nullptr;
  Actions start_;
};

TEST_F(PeerTurnTest, AlwaysRegistersAsksAndPunchesOnlyThroughTheAllocation) {
  Peer peer = make(RelayedPolicy::always);
  // Nothing to the relay before the allocation is made.
  EXPECT_EQ(start_.sends, (Sends{{.data = bytes("ALLOCATE"), .to = kTurn}}));
  EXPECT_FALSE(any_to_relay(run_until(peer, t0 + 900ms)));

  const Actions made = peer.receive(bytes("OK"), kTurn, t0 + 1s);
  EXPECT_EQ(made.events, Events{(TurnAllocated{.relayed = kRelayed, .server = kTurn})});
  EXPECT_EQ(turn_->permitted, (std::vector{kRelay.ip}));
  EXPECT_TRUE(contains(made.sends, through(kRelay, registration_datagram(4001))));
  EXPECT_FALSE(any_to_relay(made.sends));
  const auto probe = probe_in(made.sends, true);
  ASSERT_TRUE(probe);
  // The relay's echo comes back through the server.
  EXPECT_EQ(peer.receive(relayed_from(kRelay, probe_datagram(*probe)), kTurn, t0 + 1100ms).events,
            Events{RelayAnswered{.relay = kRelay}});

  // Refreshes, requests and hellos: all through the server.
  Sends later = run_until(peer, t0 + 7s);
  EXPECT_TRUE(contains(later, through(kRelay, registration_datagram(4001))));
  const Actions asked = peer.connect(kTarget, t0 + 7s);
  EXPECT_EQ(asked.sends, (Sends{through(kRelay, introduction_request(4001, kTarget))}));
  (void)peer.receive(relayed_from(kRelay, introduction_datagram(kIntro)), kTurn, t0 + 7100ms);
  EXPECT_EQ(peer.accept(kIntro, t0 + 7100ms).sends,
            (Sends{through(kDirect, peer_datagram(PeerKind::hello))}));
  later = run_until(peer, t0 + 7500ms);
  EXPECT_TRUE(contains(later, through(kDirect, peer_datagram(PeerKind::hello))));
  EXPECT_FALSE(contains(later, direct(kDirect, peer_datagram(PeerKind::hello))));

  const Actions answered =
      peer.receive(relayed_from(kDirect, peer_datagram(PeerKind::hello)), kTurn, t0 + 7600ms);
  EXPECT_EQ(answered.events, (Events{Connected{.peer = kDirect, .relayed = true}}));
  EXPECT_EQ(answered.sends, (Sends{through(kDirect, peer_datagram(PeerKind::answer))}));
  const auto message = bytes("hi");
  const auto sent = peer.send(kDirect, message);
  ASSERT_TRUE(std::holds_alternative<Actions>(sent));
  EXPECT_EQ(std::get<Actions>(sent).sends,
            (Sends{through(kDirect, peer_datagram(PeerKind::message, "hi"))}));
  const auto raw = peer.send_datagram(kDirect, message);
  ASSERT_TRUE(std::holds_alternative<Actions>(raw));
  EXPECT_EQ(std::get<Actions>(raw).sends, (Sends{through(kDirect, message)}));
  EXPECT_EQ(peer.receive(relayed_from(kDirect, peer_datagram(PeerKind::message, "yo")), kTurn,
                         t0 + 8s)
                .events,
            (Events{MessageReceived{.peer = kDirect, .data = bytes("yo")}}));

  (void)peer.stop(t0 + 9s);
  EXPECT_TRUE(turn_->stopped);
}

// The allocation is of the TURN server's family, IPv4: an IPv6 relay and
// IPv6 peers beside it are reached directly, whatever the policy, and the
// IPv6 registration waits for nothing.
const Endpoint kRelay6 = *parse_endpoint("[2001:db8::1]:14763");
const Introduction kIntro6{.port = 4002, .nat_port = 31000,
                           .ip = parse_endpoint("[2001:db8:2::7]:1")->ip};
const Endpoint kDirect6 = direct_endpoint(kIntro6);

class PeerTurnIpv6Test : public PeerTurnTest,
                         public ::testing::WithParamInterface<RelayedPolicy> {};

TEST_P(PeerTurnIpv6Test, AnIpv6RelayAndIpv6PeersGoDirectlyBesideAnIpv4Allocation) {
  Peer peer = make(GetParam(), kPublic, {kRelay, kRelay6});
  ASSERT_EQ(start_.sends.size(), 3U);
  EXPECT_EQ(start_.sends[0], (Outgoing{.data = bytes("ALLOCATE"), .to = kTurn}));
  EXPECT_EQ(start_.sends[1], direct(kRelay6, registration_datagram(4001)));
  EXPECT_EQ(start_.sends[2].to, kRelay6);
  EXPECT_EQ(peer.receive(start_.sends[2].data, kRelay6, t0 + 10ms).events,
            Events{RelayAnswered{.relay = kRelay6}});

  const Actions made = peer.receive(bytes("OK"), kTurn, t0 + 1s);
  // Only the IPv4 relay is permitted: the allocation cannot reach the other.
  EXPECT_EQ(turn_->permitted, (std::vector{kRelay.ip}));
  for (const Outgoing& send : made.sends) EXPECT_NE(send.to, kRelay6);
  const Sends later = run_until(peer, t0 + 6s);
  EXPECT_TRUE(contains(later, direct(kRelay6, registration_datagram(4001))));
  EXPECT_FALSE(contains(later, through(kRelay6, registration_datagram(4001))));

  const Endpoint target{.ip = kIntro6.ip, .port = kIntro6.port};
  EXPECT_EQ(peer.connect(target, t0 + 6s).sends,
            (Sends{direct(kRelay6, introduction_request(4001, target))}));
  (void)peer.receive(introduction_datagram(kIntro6), kRelay6, t0 + 6s);
  EXPECT_EQ(peer.accept(kIntro6, t0 + 6s).sends,
            (Sends{direct(kDirect6, peer_datagram(PeerKind::hello))}));
  // Its punch ends without a path: under fallback it is not asked for or
  // punched through the allocation, which cannot reach it.
  Events events;
  const Sends punch = run_until(peer, t0 + 6s + kPunchTimeout, &events);
  EXPECT_TRUE(std::ranges::find(events, Event{NoDirectPath{.peer = kDirect6}}) != events.end());
  EXPECT_FALSE(contains(punch, through(kDirect6, peer_datagram(PeerKind::hello))));
  EXPECT_FALSE(contains(punch, through(kRelay6, introduction_request(4001, target))));
  const Actions answered =
      peer.receive(peer_datagram(PeerKind::hello), kDirect6, t0 + 6s + kPunchTimeout);
  EXPECT_EQ(answered.events, (Events{Connected{.peer = kDirect6, .relayed = false}}));
  EXPECT_EQ(answered.sends, (Sends{direct(kDirect6, peer_datagram(PeerKind::answer))}));
}

INSTANTIATE_TEST_SUITE_P(Policies, PeerTurnIpv6Test,
                         ::testing::Values(RelayedPolicy::always, RelayedPolicy::fallback),
                         [](const auto& test) {
                           return test.param == RelayedPolicy::always ? "Always" : "Fallback";
                         });

TEST_F(PeerTurnTest, ReportsAFailedAllocationAndGoesOnDirectly) {
  struct Case {
    std::string_view failure;
    std::string error;  // in the event: the server's refusal, or nothing for no answer
  };
  const Case cases[] = {{"401 Unauthorized", "401 Unauthorized"},
                        {"no answer", ""}};
  for (const Case& c : cases) {
    for (const RelayedPolicy policy : {RelayedPolicy::always, RelayedPolicy::fallback}) {
      Peer peer = make(policy);
      const Actions failed =
          peer.receive(bytes("FAIL " + std::string(c.failure)), kTurn, t0 + 1s);
      EXPECT_EQ(failed.events, Events{(TurnFailed{.server = kTurn, .error = c.error})})
          << c.failure;
      // Either registers directly now, and did not before.
      EXPECT_FALSE(any_to_relay(start_.sends));
      EXPECT_TRUE(contains(failed.sends, direct(kRelay, registration_datagram(4001))))
          << c.failure;
      EXPECT_FALSE(peer.receive(bytes("OK"), kTurn, t0 + 2s).events.size() > 0);
    }
  }
}

// An allocation lost later (a refresh refused or unanswered) is reported too,
// and the peer registers directly from then on.
TEST_F(PeerTurnTest, ALostAllocationIsReportedAndThePeerGoesOnDirectly) {
  Peer peer = make(RelayedPolicy::always);
  (void)peer.receive(bytes("OK"), kTurn, t0);
  const Actions lost = peer.receive(bytes("FAIL no answer"), kTurn, t0 + 60s);
  EXPECT_EQ(lost.events, Events{(TurnFailed{.server = kTurn, .error = ""})});
  EXPECT_TRUE(contains(lost.sends, direct(kRelay, registration_datagram(4001))));
  const Sends later = run_until(peer, t0 + 66s);
  EXPECT_TRUE(contains(later, direct(kRelay, registration_datagram(4001))));
  EXPECT_FALSE(contains(later, through(kRelay, registration_datagram(4001))));
  EXPECT_TRUE(peer.receive(bytes("FAIL again"), kTurn, t0 + 67s).events.empty());
}

TEST_F(PeerTurnTest, NeverTakesNoAllocation) {
  Peer peer({.relays = {kRelay},
             .port = 4001,
             .probe_seed = 7,
             .peer_timeout = kPeerTimeout,
             .turn = TurnServer{.endpoint = kTurn, .username = "u", .password = "p",
                                .policy = RelayedPolicy::never},
             .turn_seed = 9});
  const Actions start = peer.start(t0);
  EXPECT_TRUE(contains(start.sends, direct(kRelay, registration_datagram(4001))));
  EXPECT_TRUE(std::ranges::none_of(start.sends, [](const Outgoing& s) { return s.to == kTurn; }));
}

// The STUN server and the TURN server see the socket at different ports:
// the NAT maps per destination. Reported whichever answer comes first; under
// fallback the peer registers through its allocation from then on.
TEST_F(PeerTurnTest, DetectsAMappingPerDestinationAndRegistersThroughTheAllocation) {
  const Endpoint other_port{.ip = kPublic.ip, .port = 40777};
  for (const bool stun_first : {true, false}) {
    Peer peer = make(RelayedPolicy::fallback, other_port);
    // Not registered directly before: the relay knows it only at its relayed address.
    EXPECT_FALSE(any_to_relay(start_.sends));
    (void)peer.discover(kStunServer, kTransaction, t0);
    Actions first = stun_first ? peer.receive(stun_response(kPublic), kStunServer, t0 + 10ms)
                               : peer.receive(bytes("OK"), kTurn, t0 + 10ms);
    Actions second = stun_first ? peer.receive(bytes("OK"), kTurn, t0 + 20ms)
                                : peer.receive(stun_response(kPublic), kStunServer, t0 + 20ms);
    const auto detected = MappingPerDestination{.stun_port = 40001, .turn_port = 40777};
    EXPECT_EQ(std::ranges::count(second.events, Event{detected}), 1) << stun_first;
    EXPECT_EQ(std::ranges::count(first.events, Event{detected}), 0) << stun_first;
    EXPECT_FALSE(any_to_relay(first.sends));
    EXPECT_FALSE(any_to_relay(second.sends));
    EXPECT_TRUE(contains(second.sends, through(kRelay, registration_datagram(4001))))
        << stun_first;
    // And so on: refreshes through the allocation, none directly.
    const Sends later = run_until(peer, t0 + 6s);
    EXPECT_TRUE(contains(later, through(kRelay, registration_datagram(4001))));
    EXPECT_FALSE(any_to_relay(later));
  }
}

// In a set, the relays see the relayed address, and a peer looking for it
// by that address asks the relayed address's home: that is where it
// registers, through the allocation, never directly.
TEST(PeerTurnSet, RegistersThroughTheAllocationAtTheRelayedAddresssHome) {
  // The smallest set of these in which the two addresses have different homes.
  std::vector<Endpoint> set;
  for (std::uint8_t i = 1; i <= kMaxRelays; ++i) {
    set.push_back({.ip = {{198, 51, 100, i}}, .port = 14763});
    if (set.size() > 1 &&
        rendezvous_order(set, kRelayed.ip).front() != rendezvous_order(set, kPublic.ip).front()) {
      break;
    }
  }
  const Endpoint relayed_home = rendezvous_order(set, kRelayed.ip).front();
  ASSERT_NE(relayed_home, rendezvous_order(set, kPublic.ip).front());
  Peer peer({.relays = set,
             .port = 4001,
             .probe_seed = 7,
             .peer_timeout = kPeerTimeout,
             .turn = TurnServer{.endpoint = kTurn, .username = "u", .password = "p",
                                .policy = RelayedPolicy::fallback},
             .turn_seed = 9});
  PeerSeams::set_turn(peer, std::make_unique<ScriptedTurn>(Endpoint{.ip = kPublic.ip, .port = 40777}));
  Sends sends = peer.start(t0).sends;
  const auto append = [&](const Actions& actions) {
    sends.insert(sends.end(), actions.sends.begin(), actions.sends.end());
  };
  append(peer.discover(kStunServer, kTransaction, t0));
  append(peer.receive(stun_response(kPublic), kStunServer, t0 + 10ms));
  append(peer.receive(bytes("OK"), kTurn, t0 + 20ms));
  // (Before the probes' timeout, after which the peer would move on in its order.)
  append({.sends = run_until(peer, t0 + 2s), .events = {}});
  EXPECT_TRUE(contains(sends, through(relayed_home, registration_datagram(4001))));
  for (const Endpoint relay : set) {
    EXPECT_FALSE(contains(sends, direct(relay, registration_datagram(4001)))) << to_string(relay);
    if (relay != relayed_home) {
      EXPECT_FALSE(contains(sends, through(relay, registration_datagram(4001))))
          << to_string(relay);
    }
  }
}

TEST_F(PeerTurnTest, TheSamePortForBothServersIsNoMappingPerDestination) {
  Peer peer = make(RelayedPolicy::fallback, kPublic);
  (void)peer.discover(kStunServer, kTransaction, t0);
  Events events = peer.receive(stun_response(kPublic), kStunServer, t0 + 10ms).events;
  const Actions made = peer.receive(bytes("OK"), kTurn, t0 + 20ms);
  events.insert(events.end(), made.events.begin(), made.events.end());
  EXPECT_EQ(events, (Events{PublicAddress{.address = kPublic},
                            TurnAllocated{.relayed = kRelayed, .server = kTurn}}));
  // Registered directly once both answered.
  EXPECT_TRUE(contains(made.sends, direct(kRelay, registration_datagram(4001))));
  const Sends later = run_until(peer, t0 + 6s);
  EXPECT_TRUE(contains(later, direct(kRelay, registration_datagram(4001))));
  EXPECT_FALSE(contains(later, through(kRelay, registration_datagram(4001))));
}

// Under fallback the registration waits for the comparison at most
// kMappingWait, and for no STUN server at all.
TEST_F(PeerTurnTest, FallbackWaitsToRegisterOnlyAsLongAsItMust) {
  {
    Peer peer = make(RelayedPolicy::fallback);
    (void)peer.discover(kStunServer, kTransaction, t0);
    EXPECT_FALSE(any_to_relay(run_until(peer, t0 + kMappingWait - 1ms)));
    EXPECT_TRUE(contains(run_until(peer, t0 + kMappingWait),
                         direct(kRelay, registration_datagram(4001))));
  }
  {
    // A request for a target made meanwhile goes right after the registration.
    Peer peer = make(RelayedPolicy::fallback);
    EXPECT_FALSE(any_to_relay(peer.connect(kTarget, t0 + 50ms).sends));
    const Sends sends = peer.receive(bytes("OK"), kTurn, t0 + 100ms).sends;
    const auto registration =
        std::ranges::find(sends, direct(kRelay, registration_datagram(4001)));
    const auto request =
        std::ranges::find(sends, direct(kRelay, introduction_request(4001, kTarget)));
    EXPECT_NE(registration, sends.end());
    EXPECT_NE(request, sends.end());
    EXPECT_LT(registration, request);
  }
}

// Under fallback a punch without a direct path is followed by a request for
// the target through the allocation (which introduces the relayed address to
// the target) and a punch through it; the target's hello then arrives
// through the server.
TEST_F(PeerTurnTest, FallbackAsksAndPunchesThroughTheAllocationAfterNoDirectPath) {
  Peer peer = make(RelayedPolicy::fallback);
  (void)peer.receive(bytes("OK"), kTurn, t0);
  EXPECT_TRUE(peer.connect(kTarget, t0).sends ==
              (Sends{direct(kRelay, introduction_request(4001, kTarget))}));
  (void)peer.receive(introduction_datagram(kIntro), kRelay, t0 + 100ms);
  EXPECT_EQ(peer.accept(kIntro, t0 + 100ms).sends,
            (Sends{direct(kDirect, peer_datagram(PeerKind::hello))}));
  Events events;
  const Sends sends = run_until(peer, t0 + 100ms + kPunchTimeout, &events);
  EXPECT_EQ(std::ranges::count(events, Event{NoDirectPath{.peer = kDirect}}), 1);
  EXPECT_TRUE(contains(sends, through(kRelay, introduction_request(4001, kTarget))));
  EXPECT_TRUE(contains(sends, through(kDirect, peer_datagram(PeerKind::hello))));
  // The relay keeps being refreshed directly: only this target goes through.
  EXPECT_TRUE(contains(sends, direct(kRelay, registration_datagram(4001))));

  const Actions answered = peer.receive(relayed_from(kDirect, peer_datagram(PeerKind::hello)),
                                        kTurn, t0 + 6s);
  EXPECT_EQ(answered.events, (Events{Connected{.peer = kDirect, .relayed = true}}));
  EXPECT_EQ(answered.sends, (Sends{through(kDirect, peer_datagram(PeerKind::answer))}));
}

// A relayed connection sends a hello directly with each keep-alive; a direct
// answer moves it to the direct path, once.
TEST_F(PeerTurnTest, ARelayedConnectionMovesToTheDirectPathWhenItOpens) {
  Peer peer = make(RelayedPolicy::always);
  (void)peer.receive(bytes("OK"), kTurn, t0);
  (void)peer.accept(kIntro, t0);
  EXPECT_EQ(peer.receive(relayed_from(kDirect, peer_datagram(PeerKind::answer)), kTurn, t0 + 1s)
                .events,
            (Events{Connected{.peer = kDirect, .relayed = true}}));
  const Sends kept = run_until(peer, t0 + 1s + kRefreshInterval);
  EXPECT_TRUE(contains(kept, through(kDirect, peer_datagram(PeerKind::hello))));
  EXPECT_TRUE(contains(kept, direct(kDirect, peer_datagram(PeerKind::hello))));

  EXPECT_EQ(peer.receive(peer_datagram(PeerKind::answer), kDirect, t0 + 7s).events,
            (Events{MovedToDirect{.peer = kDirect}}));
  EXPECT_TRUE(peer.receive(peer_datagram(PeerKind::answer), kDirect, t0 + 7100ms).events.empty());
  const auto sent = peer.send(kDirect, bytes("hi"));
  ASSERT_TRUE(std::holds_alternative<Actions>(sent));
  EXPECT_EQ(std::get<Actions>(sent).sends,
            (Sends{direct(kDirect, peer_datagram(PeerKind::message, "hi"))}));
}

// Another peer's relayed address on the same TURN server is reached through
// that server even when this peer sends to it directly.
TEST_F(PeerTurnTest, APeerAtTheTurnServersAddressIsRelayed) {
  Peer peer = make(RelayedPolicy::fallback);
  (void)peer.receive(bytes("OK"), kTurn, t0);
  const Introduction relayed_peer{.port = 4002, .nat_port = 50001, .ip = kTurn.ip};
  (void)peer.accept(relayed_peer, t0);
  EXPECT_EQ(peer.receive(peer_datagram(PeerKind::answer), direct_endpoint(relayed_peer), t0 + 1s)
                .events,
            (Events{Connected{.peer = direct_endpoint(relayed_peer), .relayed = true}}));
  // And a direct one is direct.
  (void)peer.accept(kIntro, t0);
  EXPECT_EQ(peer.receive(peer_datagram(PeerKind::answer), kDirect, t0 + 1s).events,
            (Events{Connected{.peer = kDirect}}));
}

// ---- The answering rule ------------------------------------------------------

// A peer with an allocation under `always`, punching kIntro at kDirect.
Peer punching() {
  Peer peer({.relays = {kRelay},
             .port = 4001,
             .probe_seed = 7,
             .peer_timeout = kPeerTimeout,
             .turn = TurnServer{.endpoint = kTurn, .username = "u", .password = "p",
                                .policy = RelayedPolicy::always},
             .turn_seed = 9});
  PeerSeams::set_turn(peer, std::make_unique<ScriptedTurn>(kPublic));
  (void)peer.start(t0);
  (void)peer.receive(bytes("OK"), kTurn, t0);
  (void)peer.accept(kIntro, t0);
  return peer;
}

// `data` from `from`, through the allocation or directly.
Actions deliver(Peer& peer, std::span<const std::byte> data, Endpoint from, bool relayed,
                Clock::time_point now) {
  return relayed ? peer.receive(relayed_from(from, data), kTurn, now)
                 : peer.receive(data, from, now);
}

// A NAT that maps each destination to its own port sends the punched peer's
// datagrams to the relayed address from another port than the one the relay
// saw: during the punch a hello or answer that the allocation relays from
// there is taken, answered there, and that endpoint is the peer's path from
// then on. The peer is still known as kDirect.
TEST(AnsweringRule, AnswersAHelloFromAnotherPortOfTheAddressItPunches) {
  const Endpoint fresh{.ip = kDirect.ip, .port = 47123};
  for (const PeerKind kind : {PeerKind::hello, PeerKind::answer}) {
    Peer peer = punching();
    const Actions taken = deliver(peer, peer_datagram(kind), fresh, true, t0 + 1s);
    EXPECT_EQ(taken.events, (Events{Connected{.peer = kDirect, .relayed = true}}));
    EXPECT_EQ(taken.sends, kind == PeerKind::hello
                               ? Sends{through(fresh, peer_datagram(PeerKind::answer))}
                               : Sends{});
    const auto sent = peer.send(kDirect, bytes("hi"));
    ASSERT_TRUE(std::holds_alternative<Actions>(sent));
    EXPECT_EQ(std::get<Actions>(sent).sends,
              (Sends{through(fresh, peer_datagram(PeerKind::message, "hi"))}));
    EXPECT_EQ(deliver(peer, peer_datagram(PeerKind::message, "yo"), fresh, true, t0 + 2s).events,
              (Events{MessageReceived{.peer = kDirect, .data = bytes("yo")}}));
    // Keep-alives go there too.
    const Sends kept = run_until(peer, t0 + 1s + kRefreshInterval);
    EXPECT_TRUE(contains(kept, through(fresh, peer_datagram(PeerKind::hello))));
    EXPECT_FALSE(contains(kept, through(kDirect, peer_datagram(PeerKind::hello))));
  }
}

TEST(AnsweringRule, TakesNoOtherPortDirectlyNorOutsideThePunchNorWhenTwoPunchesShareTheAddress) {
  const Endpoint fresh{.ip = kDirect.ip, .port = 47123};
  for (const PeerKind kind : {PeerKind::hello, PeerKind::answer}) {
    // Directly: anyone behind the peer's NAT could send it.
    Peer peer = punching();
    const Actions direct_one = peer.receive(peer_datagram(kind), fresh, t0 + 1s);
    EXPECT_TRUE(direct_one.events.empty() && direct_one.sends.empty());
  }
  {
    // The punch ended without a direct path.
    Peer peer = punching();
    (void)run_until(peer, t0 + kPunchTimeout);
    const Actions late = deliver(peer, peer_datagram(PeerKind::hello), fresh, true, t0 + 6s);
    EXPECT_TRUE(late.events.empty() && late.sends.empty());
  }
  {
    // Connected at its own endpoint: another port does not move it.
    Peer peer = punching();
    (void)deliver(peer, peer_datagram(PeerKind::answer), kDirect, true, t0 + 1s);
    const Actions moved = deliver(peer, peer_datagram(PeerKind::hello), fresh, true, t0 + 2s);
    EXPECT_TRUE(moved.events.empty() && moved.sends.empty());
  }
  {
    // Two accepted peers punching behind one address: which one would it be?
    Peer peer = punching();
    (void)peer.accept({.port = 4003, .nat_port = 31001, .ip = kDirect.ip}, t0);
    const Actions ambiguous =
        deliver(peer, peer_datagram(PeerKind::hello), fresh, true, t0 + 1s);
    EXPECT_TRUE(ambiguous.events.empty() && ambiguous.sends.empty());
  }
}

// On random datagrams from random endpoints, directly or through the
// allocation, against a plain model of whom the peer takes them from: kDirect
// itself, and the path it answered from; another port of its address only
// with a hello or answer through the allocation while its punch runs; nobody
// at another address.
TEST(AnsweringRule, TakesDatagramsOnlyAsTheModelSays) {
  std::mt19937 random(30);
  const std::array<Address, 2> addresses = {kDirect.ip, Address{203, 0, 113, 8}};
  const PeerKind kinds[] = {PeerKind::hello, PeerKind::answer, PeerKind::message,
                            PeerKind::goodbye};
  for (int round = 0; round < 300; ++round) {
    Peer peer = punching();
    std::optional<Endpoint> path;  // the model's: another endpoint it answered from
    bool connected = false;
    bool through = false;  // connected through the allocation, not moved to a direct path yet
    Clock::time_point now = t0;
    for (int step = 0; step < 12; ++step) {
      now += std::chrono::milliseconds(random() % 900);
      const Endpoint from{
          .ip = addresses[random() % 2],
          .port = static_cast<std::uint16_t>(random() % 2 == 0 ? kDirect.port
                                                               : 47000 + random() % 3)};
      const PeerKind kind = kinds[random() % 4];
      const bool relayed = random() % 2 == 0;
      const bool punch = kind == PeerKind::hello || kind == PeerKind::answer;
      const bool running = !connected && now < t0 + kPunchTimeout;
      bool reacts = false;
      bool forgotten = false;
      if (from == kDirect || from == path) {
        const bool moves = connected && through && punch && !relayed;  // to the direct path
        reacts = kind == PeerKind::hello || kind == PeerKind::message ||
                 (kind == PeerKind::answer && (!connected || moves)) ||
                 (kind == PeerKind::goodbye && connected);
        if (kind == PeerKind::goodbye) {
          forgotten = connected;  // said goodbye
        } else {
          if (!connected) through = relayed;
          if (moves) through = false;
          connected = true;
        }
      } else if (from.ip == kDirect.ip && punch && running && relayed) {
        reacts = true;
        path = from;
        connected = true;
        through = true;
      }
      (void)run_until(peer, now);
      const Actions actions =
          deliver(peer, peer_datagram(kind, kind == PeerKind::message ? "m" : ""), from,
                  relayed, now);
      ASSERT_EQ(!actions.events.empty() || !actions.sends.empty(), reacts)
          << "round " << round << " step " << step << " from " << to_string(from) << " kind "
          << static_cast<char>(kind) << (relayed ? " relayed" : " direct");
      if (forgotten) break;
    }
  }
}

}  // namespace
}  // namespace kestrum::peer
