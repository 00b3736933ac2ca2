// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A peer with IPv6 relays, alone or beside IPv4 ones: a home per family,
// registered, probed, refreshed and moved on its own; a public address per
// family that places it; requests only to relays of the target's family;
// IPv6 introductions offered, accepted and punched; two dual-stack peers
// connected over both families through a model relay; and, against a peer
// with the IPv4 relays alone, nothing changed over IPv4.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <kestrum/peer.hpp>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/wire.h"
#include "peer/datagrams.h"
#include "peer/peer_timeline.h"
#include "peer/peer_wire.h"
#include "peer/rendezvous.h"
#include "peer/stun.h"
#include "peer/turn.h"

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;
using Sends = std::vector<Outgoing>;
using Events = std::vector<Event>;

Endpoint at(std::string_view text) {
  const std::optional<Endpoint> endpoint = parse_endpoint(text);
  EXPECT_TRUE(endpoint) << text;
  return endpoint.value_or(Endpoint{});
}

const Clock::time_point t0;
constexpr std::uint64_t kSeed = 0x5EED;
constexpr std::uint16_t kPort = 4001;

const Endpoint kRelay4 = at("198.51.100.1:14763");
const Endpoint kRelay6 = at("[2001:db8::1]:14763");
// Sets of three of each family.
const std::vector<Endpoint> kSet4 = {at("192.0.2.1:14763"), at("192.0.2.2:14763"),
                                     at("192.0.2.3:14764")};
const std::vector<Endpoint> kSet6 = {at("[2001:db8::a]:14763"), at("[2001:db8::b]:14763"),
                                     at("[2001:db8::c]:14764")};
const Endpoint kStun4 = at("192.0.2.50:3478");
const Endpoint kStun6 = at("[2001:db8::50]:3478");
// This peer as the STUN servers see it.
const Endpoint kPublic4 = at("198.51.100.7:40001");
const Endpoint kPublic6 = at("[2001:db8:1::7]:40001");
constexpr StunTransaction kTransaction4 = {std::byte{4}};
constexpr StunTransaction kTransaction6 = {std::byte{6}};
// Another peer over IPv6, and the target it is registered as.
const Introduction kIntro6{.port = 4002, .nat_port = 31000, .ip = at("[2001:db8:2::7]:1").ip};
const Endpoint kDirect6 = direct_endpoint(kIntro6);
const Endpoint kTarget6{.ip = kIntro6.ip, .port = 4002};
const Endpoint kTarget4 = at("203.0.113.7:4002");

std::vector<Endpoint> joined(std::vector<Endpoint> a, const std::vector<Endpoint>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Outgoing to(Endpoint to, std::span<const std::byte> data) {
  return {.data = {data.begin(), data.end()}, .to = to};
}

Outgoing registration_to(Endpoint relay) { return to(relay, registration_datagram(kPort)); }

Peer make(std::vector<Endpoint> relays) {
  return Peer({.relays = std::move(relays), .port = kPort, .probe_seed = kSeed});
}

// ---- With an IPv6 TURN server --------------------------------------------------

// A peer under policy `always` with a relay of each family and a TURN server
// at an IPv6 endpoint, which the real TURN client speaks to; the test plays
// the server.
class Ipv6Turn : public ::testing::Test {
 protected:
  const Endpoint kTurn6 = at("[2001:db8::80]:3478");
  const std::string kRealm = "kestrum.test";

  Peer peer{{.relays = {kRelay4, kRelay6},
             .port = kPort,
             .probe_seed = kSeed,
             .turn = TurnServer{.endpoint = kTurn6,
                                .username = "alice",
                                .password = "s3cret",
                                .policy = RelayedPolicy::always}}};

  // The one request among `sends` to the TURN server.
  std::optional<turn::Message> request_in(const Sends& sends, std::vector<std::byte>& raw) const {
    std::optional<turn::Message> found;
    for (const Outgoing& send : sends) {
      if (send.to != kTurn6) continue;
      EXPECT_FALSE(found) << "two requests";
      raw = send.data;
      found = turn::parse(raw);
    }
    return found;
  }

  // The server's answer to `request`, signed unless it is the 401.
  std::vector<std::byte> answer(const turn::Message& request, std::uint16_t klass,
                                const std::function<void(turn::MessageWriter&)>& attributes,
                                bool sign = true) const {
    turn::MessageWriter writer(static_cast<std::uint16_t>(request.type | klass), request.id);
    attributes(writer);
    if (sign) writer.add_integrity(turn::long_term_key("alice", kRealm, "s3cret", turn::kMd5));
    writer.add_fingerprint();
    return writer.bytes();
  }

  // Starts the peer and answers its Allocate with the 401, then its second
  // Allocate with a success of relayed address `relayed`: the actions of each
  // step, the start first.
  std::vector<Actions> allocate(Endpoint relayed) {
    std::vector<Actions> steps;
    steps.push_back(peer.start(t0));
    std::vector<std::byte> raw;
    const auto first = request_in(steps.back().sends, raw);
    EXPECT_TRUE(first);
    if (!first) return steps;
    EXPECT_EQ(first->type, turn::kAllocate);
    // The Allocate asks for an IPv6 relayed address.
    const auto family = first->find(turn::kRequestedAddressFamily);
    EXPECT_TRUE(family && std::ranges::equal(*family, std::vector<std::byte>{
                                                          std::byte{2}, std::byte{0},
                                                          std::byte{0}, std::byte{0}}));
    steps.push_back(peer.receive(answer(*first, turn::kError,
                                        [&](turn::MessageWriter& w) {
                                          w.add(turn::kErrorCode, std::vector<std::byte>{
                                                                      std::byte{0}, std::byte{0},
                                                                      std::byte{4}, std::byte{1}})
                                              .add(turn::kRealm, kRealm)
                                              .add(turn::kNonce, "nonce");
                                        },
                                        false),
                                 kTurn6, t0 + 10ms));
    const auto second = request_in(steps.back().sends, raw);
    EXPECT_TRUE(second);
    if (!second) return steps;
    EXPECT_TRUE(second->find(turn::kRequestedAddressFamily));
    steps.push_back(peer.receive(answer(*second, turn::kSuccess,
                                        [&](turn::MessageWriter& w) {
                                          w.add_address(turn::kXorRelayedAddress, relayed)
                                              .add_address(turn::kXorMappedAddress, kPublic6)
                                              .add_u32(turn::kLifetime, 600);
                                        }),
                                 kTurn6, t0 + 20ms));
    return steps;
  }

  template <typename Range, typename Value>
  static bool has(const Range& range, const Value& value) {
    return std::ranges::find(range, value) != std::ranges::end(range);
  }

  static bool sends_to(const Actions& actions, Endpoint to) {
    return std::ranges::any_of(actions.sends, [&](const Outgoing& send) { return send.to == to; });
  }
};

// The allocation relays IPv6 only: the IPv4 relay is registered directly from
// the start and never through the TURN server; the IPv6 relay waits for the
// allocation and registers through it; when it is lost the IPv6 home is
// registered directly, and the IPv4 home is left as it is.
TEST_F(Ipv6Turn, TheAllocationRelaysItsOwnFamilyAndTheIpv4RelayGoesDirectlyFromTheStart) {
  const Endpoint relayed = at("[2001:db8::80]:50000");
  const std::vector<Actions> steps = allocate(relayed);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(has(steps[0].sends, registration_to(kRelay4)));
  for (const Actions& step : steps) EXPECT_FALSE(sends_to(step, kRelay6));
  EXPECT_FALSE(sends_to(steps[1], kRelay4));
  EXPECT_FALSE(sends_to(steps[2], kRelay4));
  EXPECT_EQ(steps[2].events, (Events{TurnAllocated{.relayed = relayed, .server = kTurn6}}));
  // The IPv6 registration goes to the TURN server (its permission, then the
  // registration as a Send indication to the IPv6 relay).
  EXPECT_TRUE(sends_to(steps[2], kTurn6));

  // The server answers nothing more: the allocation is lost when its
  // requests time out, and then the IPv6 relay is registered directly.
  bool lost = false;
  for (Clock::time_point now = t0 + 500ms; now < t0 + 60s && !lost; now += 500ms) {
    const Actions actions = peer.tick(now);
    lost = has(actions.events, Event{TurnFailed{.server = kTurn6, .error = ""}});
    EXPECT_EQ(sends_to(actions, kRelay6), lost) << (now - t0).count();
    if (lost) {
      EXPECT_TRUE(has(actions.sends, registration_to(kRelay6)));
    }
  }
  EXPECT_TRUE(lost);
}

// A server that ignores the request and gives an IPv4 relayed address fails
// the allocation: the IPv6 relay is then registered directly, and the IPv4
// relay, registered directly from the start, is not touched.
TEST_F(Ipv6Turn, AnIpv4RelayedAddressFailsTheAllocationAndTheIpv6RelayGoesDirectly) {
  const std::vector<Actions> steps = allocate(at("192.0.2.80:50000"));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_TRUE(has(steps[0].sends, registration_to(kRelay4)));
  EXPECT_FALSE(sends_to(steps[0], kRelay6));
  EXPECT_FALSE(sends_to(steps[1], kRelay6));
  EXPECT_EQ(steps[2].events,
            (Events{TurnFailed{.server = kTurn6, .error = "relayed address of another family"}}));
  EXPECT_TRUE(has(steps[2].sends, registration_to(kRelay6)));
  EXPECT_FALSE(sends_to(steps[2], kRelay4));
  EXPECT_FALSE(sends_to(steps[2], kTurn6));
}

// ---- A home per family ------------------------------------------------------

// One relay of a family is that family's home whatever the public address,
// so these peers register at start, at each of their relays, without STUN.
struct SingleRelaysCase {
  const char* name;
  std::vector<Endpoint> relays;
};
void PrintTo(const SingleRelaysCase& c, std::ostream* out) { *out << c.name; }

class Ipv6SingleRelays : public ::testing::TestWithParam<SingleRelaysCase> {};

TEST_P(Ipv6SingleRelays, RegisterProbeAndRefreshAtEachRelayAtOnce) {
  const std::vector<Endpoint>& relays = GetParam().relays;
  Peer peer = make(relays);
  const Actions start = peer.start(t0);
  Sends expected;
  for (const Endpoint relay : relays) {
    expected.push_back(registration_to(relay));
    expected.push_back(to(relay, echo(start.sends, relay)));
  }
  EXPECT_EQ(start.sends, expected);
  EXPECT_TRUE(start.events.empty());

  // Each relay answers its own probe; another relay's byte is none.
  for (const Endpoint relay : relays) {
    for (const Endpoint other : relays) {
      if (other != relay && echo(start.sends, other) != echo(start.sends, relay)) {
        EXPECT_TRUE(peer.receive(echo(start.sends, other), relay, t0 + 5ms).events.empty());
      }
    }
    EXPECT_EQ(peer.receive(echo(start.sends, relay), relay, t0 + 10ms).events,
              Events{RelayAnswered{.relay = relay}});
  }
  // Every refresh registers and probes at each, well inside the relay's expiry.
  const Timeline timeline = run_until(peer, t0 + 16s, {.relays = relays, .peers = {}});
  for (const Endpoint relay : relays) {
    EXPECT_EQ(timeline.times_of(registration_to(relay)), every(5s, 5s, 3)) << to_string(relay);
    EXPECT_EQ(timeline.probes_to(relay), every(5s, 5s, 3)) << to_string(relay);
  }
  EXPECT_EQ(timeline.sends.size(), 6 * relays.size());
  EXPECT_TRUE(timeline.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Families, Ipv6SingleRelays,
                         ::testing::Values(SingleRelaysCase{.name = "Ipv6", .relays = {kRelay6}},
                                           SingleRelaysCase{.name = "Ipv4AndIpv6",
                                                            .relays = {kRelay4, kRelay6}}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Ipv6Homes, EachFamilysRelayFallsSilentAndComesBackOnItsOwn) {
  Peer peer = make({kRelay6, kRelay4});
  (void)peer.start(t0);
  // The IPv4 relay echoes everything, the IPv6 one nothing: only the IPv6
  // relay is unreachable, at the probe timeout, and it alone is probed fast.
  Timeline timeline = run_until(peer, t0 + 4s, {.relays = {kRelay4}, .peers = {}});
  EXPECT_EQ(timeline.events,
            (Events{RelayAnswered{.relay = kRelay4}, RelayUnreachable{.relay = kRelay6}}));
  EXPECT_EQ(timeline.probes_to(kRelay6), every(500ms, 500ms, 5));
  EXPECT_EQ(timeline.probes_to(kRelay4), every(500ms, 500ms, 1));  // answered at once

  // Silent, it is probed with each refresh, and its first echo brings it back.
  timeline = run_until(peer, t0 + 5s, {.relays = {kRelay4}, .peers = {}});
  EXPECT_EQ(timeline.probes_to(kRelay6), std::vector<Clock::duration>{5s});
  EXPECT_EQ(peer.receive(timeline.echo(kRelay6), kRelay6, t0 + 5s + 10ms).events,
            Events{RelayAnswered{.relay = kRelay6}});

  // Now the IPv4 relay falls silent: the IPv6 one, answering, is untouched.
  timeline = run_until(peer, t0 + 14s, {.relays = {kRelay6}, .peers = {}});
  EXPECT_EQ(timeline.events, Events{RelayUnreachable{.relay = kRelay4}});
  EXPECT_EQ(timeline.probes_to(kRelay6), every(5s, 10s, 1));
  EXPECT_EQ(timeline.probes_to(kRelay4), every(500ms, 10s, 6));
}

// A family with one relay registers at once; the other family's set waits
// for that family's public address, which the IPv6 one does not give.
TEST(Ipv6Homes, AFamilysLoneRelayRegistersAtOnceWhileTheOtherFamilysSetWaits) {
  for (const auto& [lone, set, stun, transaction, address] :
       {std::tuple{kRelay6, kSet4, kStun4, kTransaction4, kPublic4},
        std::tuple{kRelay4, kSet6, kStun6, kTransaction6, kPublic6}}) {
    Peer peer = make(joined(set, {lone}));
    const Actions start = peer.start(t0);
    EXPECT_EQ(start.sends, (Sends{registration_to(lone), to(lone, echo(start.sends, lone))}));
    // The lone relay's family's public address places nothing of the set.
    const Endpoint server = lone.ip.is_ipv6() ? kStun6 : kStun4;
    const StunTransaction other_transaction = lone.ip.is_ipv6() ? kTransaction6 : kTransaction4;
    const Endpoint other_address = lone.ip.is_ipv6() ? kPublic6 : kPublic4;
    (void)peer.discover(server, other_transaction, t0);
    const Actions lone_answer =
        peer.receive(binding_response(other_transaction, other_address), server, t0);
    EXPECT_EQ(lone_answer.events, Events{PublicAddress{.address = other_address}});
    EXPECT_TRUE(lone_answer.sends.empty());
    EXPECT_EQ(run_until(peer, t0 + 20s).destinations(), std::set<Endpoint>{lone});
    // Its own family's does.
    (void)peer.discover(stun, transaction, t0 + 20s);
    const Endpoint home = rendezvous_order(set, address.ip)[0];
    const Actions placed = peer.receive(binding_response(transaction, address), stun, t0 + 20s);
    EXPECT_EQ(placed.sends, (Sends{registration_to(home), to(home, echo(placed.sends, home))}));
  }
}

// Both sets in one peer, both public addresses learned at once: each family's
// home is the first of its own relays for its own address.
class Ipv6Sets : public ::testing::Test {
 protected:
  const std::vector<Endpoint> order4 = rendezvous_order(kSet4, kPublic4.ip);
  const std::vector<Endpoint> order6 = rendezvous_order(kSet6, kPublic6.ip);

  // Placed and answered at home in both families at t0 + 10ms.
  Peer placed() {
    Peer peer = make(joined(kSet6, kSet4));
    (void)peer.start(t0);
    (void)peer.discover(kStun4, kTransaction4, t0);
    (void)peer.discover(kStun6, kTransaction6, t0);
    Sends sends = peer.receive(binding_response(kTransaction4, kPublic4), kStun4, t0).sends;
    const Sends six = peer.receive(binding_response(kTransaction6, kPublic6), kStun6, t0).sends;
    sends.insert(sends.end(), six.begin(), six.end());
    for (const Endpoint home : {order4[0], order6[0]}) {
      EXPECT_EQ(peer.receive(echo(sends, home), home, t0 + 10ms).events,
                Events{RelayAnswered{.relay = home}});
    }
    return peer;
  }
};

TEST_F(Ipv6Sets, EachFamilysHomeIsPlacedByItsOwnPublicAddress) {
  Peer peer = make(joined(kSet6, kSet4));
  EXPECT_TRUE(peer.start(t0).sends.empty());
  // Both discoveries run at once, each to its own server.
  EXPECT_EQ(peer.discover(kStun4, kTransaction4, t0).sends.size(), 1U);
  EXPECT_EQ(peer.discover(kStun6, kTransaction6, t0).sends,
            Sends{to(kStun6, stun_binding_request(kTransaction6))});
  Timeline timeline = run_until(peer, t0 + 1s);
  EXPECT_EQ(timeline.times_of(to(kStun4, stun_binding_request(kTransaction4))),
            std::vector<Clock::duration>{500ms});
  EXPECT_EQ(timeline.times_of(to(kStun6, stun_binding_request(kTransaction6))),
            std::vector<Clock::duration>{500ms});

  // The IPv6 answer first: only the IPv6 home, the IPv4 set still waits.
  const Actions six = peer.receive(binding_response(kTransaction6, kPublic6), kStun6, t0 + 1s);
  EXPECT_EQ(six.events, Events{PublicAddress{.address = kPublic6}});
  EXPECT_EQ(six.sends,
            (Sends{registration_to(order6[0]), to(order6[0], echo(six.sends, order6[0]))}));
  const Actions four = peer.receive(binding_response(kTransaction4, kPublic4), kStun4, t0 + 1s);
  EXPECT_EQ(four.events, Events{PublicAddress{.address = kPublic4}});
  EXPECT_EQ(four.sends,
            (Sends{registration_to(order4[0]), to(order4[0], echo(four.sends, order4[0]))}));

  // Both homes answer; from then on the peer speaks to those two only.
  EXPECT_EQ(peer.receive(echo(six.sends, order6[0]), order6[0], t0 + 1s).events,
            Events{RelayAnswered{.relay = order6[0]}});
  EXPECT_EQ(peer.receive(echo(four.sends, order4[0]), order4[0], t0 + 1s).events,
            Events{RelayAnswered{.relay = order4[0]}});
  timeline = run_until(peer, t0 + 30s, {.relays = {order4[0], order6[0]}, .peers = {}});
  EXPECT_EQ(timeline.destinations(), (std::set<Endpoint>{order4[0], order6[0]}));
  EXPECT_TRUE(timeline.events.empty());
}

TEST_F(Ipv6Sets, AStunServerTellsOnlyTheAddressOfItsOwnFamily) {
  Peer peer = make(joined(kSet6, kSet4));
  (void)peer.start(t0);
  (void)peer.discover(kStun6, kTransaction6, t0);
  // An IPv4 address from the IPv6 server is no answer, nor is the answer
  // from the IPv4 server's endpoint, whose discovery this is not.
  EXPECT_TRUE(peer.receive(binding_response(kTransaction6, kPublic4), kStun6, t0).events.empty());
  EXPECT_TRUE(peer.receive(binding_response(kTransaction6, kPublic6), kStun4, t0).events.empty());
  // A new IPv6 discovery replaces the one before; the IPv4 one is another's.
  StunTransaction again = kTransaction6;
  again[1] = std::byte{1};
  (void)peer.discover(kStun4, kTransaction4, t0 + 1ms);
  (void)peer.discover(kStun6, again, t0 + 1ms);
  EXPECT_TRUE(
      peer.receive(binding_response(kTransaction6, kPublic6), kStun6, t0 + 2ms).events.empty());
  EXPECT_EQ(peer.receive(binding_response(again, kPublic6), kStun6, t0 + 2ms).events,
            Events{PublicAddress{.address = kPublic6}});
  EXPECT_EQ(peer.receive(binding_response(kTransaction4, kPublic4), kStun4, t0 + 2ms).events,
            Events{PublicAddress{.address = kPublic4}});
}

TEST_F(Ipv6Sets, AnUnansweredDiscoveryOfOneFamilyLeavesTheOtherRunning) {
  Peer peer = make(joined(kSet6, kSet4));
  (void)peer.start(t0);
  (void)peer.discover(kStun6, kTransaction6, t0);
  (void)peer.discover(kStun4, kTransaction4, t0 + 10s);
  Timeline timeline = run_until(peer, t0 + kStunTimeout);
  EXPECT_EQ(timeline.events, Events{StunUnanswered{.server = kStun6}});
  EXPECT_EQ(timeline.times_of(to(kStun6, stun_binding_request(kTransaction6))).size(), 6U);
  EXPECT_EQ(peer.receive(binding_response(kTransaction4, kPublic4), kStun4, t0 + 40s).events,
            Events{PublicAddress{.address = kPublic4}});
  EXPECT_TRUE(
      run_until(peer, t0 + 60s).times_of(to(kStun4, stun_binding_request(kTransaction4))).empty());
}

TEST_F(Ipv6Sets, AnIpv6HomeFallsSilentAndMovesInItsSetWhileTheIpv4HomeStays) {
  Peer peer = placed();
  // IPv6 home silent from t0 on: it moves to its second at 8 s; IPv4 stays home.
  Timeline timeline = run_until(peer, t0 + 8s, {.relays = {order4[0]}, .peers = {}});
  EXPECT_EQ(timeline.events, Events{RelayUnreachable{.relay = order6[0]}});
  EXPECT_EQ(timeline.times_of(registration_to(order6[1])), std::vector<Clock::duration>{8s});
  EXPECT_EQ(timeline.times_of(registration_to(order4[0])), std::vector<Clock::duration>{5s});
  for (const Endpoint relay : {order4[1], order4[2], order6[2]}) {
    EXPECT_TRUE(timeline.times_of(registration_to(relay)).empty()) << to_string(relay);
  }
  EXPECT_EQ(peer.receive(timeline.echo(order6[1]), order6[1], t0 + 8s + 10ms).events,
            Events{RelayAnswered{.relay = order6[1]}});

  // Away, the IPv6 refresh probes IPv6 home too; its echo brings it back.
  timeline = run_until(peer, t0 + 13s, {.relays = {order4[0], order6[1]}, .peers = {}});
  EXPECT_EQ(timeline.probes_to(order6[0]), std::vector<Clock::duration>{13s});
  EXPECT_TRUE(timeline.probes_to(order4[1]).empty());
  const Actions back = peer.receive(timeline.echo(order6[0]), order6[0], t0 + 13s + 10ms);
  EXPECT_EQ(back.sends,
            (Sends{registration_to(order6[0]), to(order6[0], echo(back.sends, order6[0]))}));

  // A new IPv6 public address with another home moves only the IPv6 home.
  Endpoint moved = kPublic6;
  std::array<std::uint8_t, 16> octets = moved.ip.ipv6();
  while (rendezvous_order(kSet6, moved.ip)[0] == order6[0]) {
    ++octets[15];
    moved.ip = Address::ipv6(octets);
  }
  const Endpoint new_home = rendezvous_order(kSet6, moved.ip)[0];
  StunTransaction again = kTransaction6;
  again[2] = std::byte{2};
  (void)peer.discover(kStun6, again, t0 + 14s);
  const Actions found = peer.receive(binding_response(again, moved), kStun6, t0 + 14s);
  EXPECT_EQ(found.sends,
            (Sends{registration_to(new_home), to(new_home, echo(found.sends, new_home))}));
}

// ---- Requests and introductions --------------------------------------------

// The 20-byte request for an IPv6 target: the declared port, the target's
// 16 octets, its port.
TEST(Ipv6Requests, TheRequestForAnIpv6TargetIsItsTwentyBytes) {
  const std::vector<std::uint8_t> expected = {0x0F, 0xA1, 0x20, 0x01, 0x0D, 0xB8, 0x00,
                                              0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x07, 0x0F, 0xA2};
  std::vector<std::byte> bytes;
  for (const std::uint8_t b : expected) bytes.push_back(std::byte{b});
  Peer peer = make({kRelay6});
  (void)peer.start(t0);
  EXPECT_EQ(peer.connect(kTarget6, t0 + 1s).sends, Sends{to(kRelay6, bytes)});
}

// Which relays a peer asks for a target, by the families of its relays and
// of the target: only the target's family's, in the target's order; none,
// and nothing sent, when it has no relay of that family.
struct RequestCase {
  const char* name;
  std::vector<Endpoint> relays;
  Endpoint target;
  std::vector<Endpoint> asked;  // the relays of the first three requests, in order
};
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class Ipv6RequestsTo : public ::testing::TestWithParam<RequestCase> {};

TEST_P(Ipv6RequestsTo, OnlyTheTargetsFamilysRelays) {
  const RequestCase& c = GetParam();
  Peer peer = make(c.relays);
  (void)peer.start(t0);
  const auto request = introduction_request(kPort, c.target);
  EXPECT_EQ(request.size(), c.target.ip.is_ipv6() ? 20U : 8U);
  Sends sent = peer.connect(c.target, t0 + 1s).sends;
  for (const auto& [at, send] : run_until(peer, t0 + 5s + 500ms).sends) {
    if (send.data.size() > 2) sent.push_back(send);
  }
  Sends expected;
  for (const Endpoint relay : c.asked) expected.push_back(to(relay, request));
  EXPECT_EQ(sent, expected);
  if (c.asked.empty()) {
    // Nothing to ask: the target is given up at the connect timeout, as
    // one whose requests go unanswered.
    const Timeline rest = run_until(peer, t0 + 1s + kConnectTimeout);
    EXPECT_EQ(std::ranges::count(rest.events, Event{NoDirectPath{.peer = c.target}}), 1);
  }
}

std::vector<Endpoint> first_three(const std::vector<Endpoint>& order) {
  return {order[0], order[1 % order.size()], order[2 % order.size()]};
}

INSTANTIATE_TEST_SUITE_P(
    Families, Ipv6RequestsTo,
    ::testing::Values(RequestCase{.name = "Ipv6TargetIpv6Relay",
                                  .relays = {kRelay6, kRelay4},
                                  .target = kTarget6,
                                  .asked = {kRelay6, kRelay6, kRelay6}},
                      RequestCase{.name = "Ipv4TargetIpv4Relay",
                                  .relays = {kRelay6, kRelay4},
                                  .target = kTarget4,
                                  .asked = {kRelay4, kRelay4, kRelay4}},
                      RequestCase{.name = "Ipv6TargetSets",
                                  .relays = joined(kSet4, kSet6),
                                  .target = kTarget6,
                                  .asked = first_three(rendezvous_order(kSet6, kTarget6.ip))},
                      RequestCase{.name = "Ipv4TargetSets",
                                  .relays = joined(kSet6, kSet4),
                                  .target = kTarget4,
                                  .asked = first_three(rendezvous_order(kSet4, kTarget4.ip))},
                      RequestCase{.name = "Ipv6TargetIpv4RelaysOnly",
                                  .relays = kSet4,
                                  .target = kTarget6,
                                  .asked = {}},
                      RequestCase{.name = "Ipv4TargetIpv6RelayOnly",
                                  .relays = {kRelay6},
                                  .target = kTarget4,
                                  .asked = {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Ipv6Introductions, AnIpv6IntroductionIsOfferedAcceptedPunchedAndConnected) {
  Peer peer = make({kRelay4, kRelay6});
  (void)peer.start(t0);
  (void)peer.connect(kTarget6, t0 + 1s);
  // Offered, and nothing sent to it until accepted.
  const Actions offered = peer.receive(introduction_datagram(kIntro6), kRelay6, t0 + 1s);
  EXPECT_EQ(offered.events, (Events{Offered{.peer = kDirect6, .introduction = kIntro6}}));
  EXPECT_TRUE(offered.sends.empty());

  const Outgoing hello = to(kDirect6, peer_datagram(PeerKind::hello));
  EXPECT_EQ(peer.accept(kIntro6, t0 + 2s).sends, Sends{hello});
  EXPECT_EQ(run_until(peer, t0 + 3s).times_of(hello),
            every(kPunchInterval, 2s + kPunchInterval, 5));
  // Its hello is answered, and its first datagram connects it.
  const Actions hello_back = peer.receive(peer_datagram(PeerKind::hello), kDirect6, t0 + 3s);
  EXPECT_EQ(hello_back.sends, Sends{to(kDirect6, peer_datagram(PeerKind::answer))});
  EXPECT_EQ(hello_back.events, Events{Connected{.peer = kDirect6}});

  // Messages both ways; the requests for the target have ended.
  const auto sent = peer.send(kDirect6, std::as_bytes(std::span(std::string_view("hi"))));
  ASSERT_TRUE(std::holds_alternative<Actions>(sent));
  EXPECT_EQ(std::get<Actions>(sent).sends,
            Sends{to(kDirect6, peer_datagram(PeerKind::message, "hi"))});
  const auto text = std::as_bytes(std::span(std::string_view("yo")));
  EXPECT_EQ(peer.receive(peer_datagram(PeerKind::message, "yo"), kDirect6, t0 + 4s).events,
            (Events{MessageReceived{.peer = kDirect6, .data = {text.begin(), text.end()}}}));
  const Timeline later = run_until(peer, t0 + 20s, {.relays = {kRelay4, kRelay6}, .peers = {}});
  EXPECT_TRUE(
      std::ranges::none_of(later.sends, [](const auto& s) { return s.second.data.size() == 20; }));
}

// What a relay of one family sends is read in that family alone.
struct NothingCase {
  const char* name;
  Endpoint from;
  std::vector<std::byte> data;
};
void PrintTo(const NothingCase& c, std::ostream* out) { *out << c.name; }

// A 20-byte introduction of the IPv4 peer `intro` in its IPv4-mapped form.
std::vector<std::byte> mapped_introduction(const Introduction& intro) {
  std::vector<std::byte> out = introduction_datagram(intro);
  out.resize(4);
  for (const std::uint8_t octet : intro.ip.ipv6()) out.push_back(std::byte{octet});
  return out;
}

// Without its last byte.
std::vector<std::byte> shortened(std::vector<std::byte> data) {
  data.pop_back();
  return data;
}

class Ipv6NotFromThatRelay : public ::testing::TestWithParam<NothingCase> {};

TEST_P(Ipv6NotFromThatRelay, IsNothing) {
  Peer peer = make({kRelay4, kRelay6});
  (void)peer.start(t0);
  const Actions actions = peer.receive(GetParam().data, GetParam().from, t0 + 1s);
  EXPECT_TRUE(actions.sends.empty());
  EXPECT_TRUE(actions.events.empty());
}

const Introduction kIntro4{.port = 4002, .nat_port = 31000, .ip = kTarget4.ip};

INSTANTIATE_TEST_SUITE_P(
    Datagrams, Ipv6NotFromThatRelay,
    ::testing::Values(NothingCase{.name = "EightBytesFromTheIpv6Relay",
                                  .from = kRelay6,
                                  .data = introduction_datagram(kIntro4)},
                      NothingCase{.name = "TwentyBytesFromTheIpv4Relay",
                                  .from = kRelay4,
                                  .data = introduction_datagram(kIntro6)},
                      NothingCase{.name = "AMappedIpv4PeerFromTheIpv6Relay",
                                  .from = kRelay6,
                                  .data = mapped_introduction(kIntro4)},
                      NothingCase{.name = "NineteenBytesFromTheIpv6Relay",
                                  .from = kRelay6,
                                  .data = shortened(introduction_datagram(kIntro6))},
                      NothingCase{.name = "TwentyBytesFromAnotherPortOfTheIpv6Relay",
                                  .from = {.ip = kRelay6.ip, .port = 14764},
                                  .data = introduction_datagram(kIntro6)}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- Two dual-stack peers and a relay with both listeners ------------------

// The relay's protocol on its two sockets, without budget or expiry: echoes
// probes, registers, and answers a request (8 bytes over IPv4, 20 over IPv6)
// with the introductions of the two clients, each of the request's family.
struct ModelRelay {
  std::map<std::pair<Address, std::uint16_t>, std::uint16_t> nat_ports;

  Sends handle(std::span<const std::byte> data, Endpoint from) {
    if (data.size() == 1) return {to(from, data)};
    const std::size_t request = from.ip.is_ipv6() ? 20 : 8;
    if (data.size() != 2 && data.size() != request) return {};
    const std::uint16_t port = read_u16(data, 0);
    nat_ports[{from.ip, port}] = from.port;
    if (data.size() == 2) return {};
    Address ip;
    if (from.ip.is_ipv6()) {
      std::array<std::uint8_t, 16> octets;
      for (std::size_t i = 0; i < 16; ++i) octets[i] = std::to_integer<std::uint8_t>(data[2 + i]);
      ip = Address::ipv6(octets);
    } else {
      ip = {std::to_integer<std::uint8_t>(data[2]), std::to_integer<std::uint8_t>(data[3]),
            std::to_integer<std::uint8_t>(data[4]), std::to_integer<std::uint8_t>(data[5])};
    }
    const auto found = nat_ports.find({ip, read_u16(data, request - 2)});
    if (found == nat_ports.end()) return {};
    return {to(from, introduction_datagram(
                         {.port = found->first.second, .nat_port = found->second, .ip = ip})),
            to({.ip = ip, .port = found->second},
               introduction_datagram({.port = port, .nat_port = from.port, .ip = from.ip}))};
  }
};

// A host with an address of each family, no NAT, its peer accepting every offer.
struct Host {
  Peer peer;
  Endpoint ipv4;
  Endpoint ipv6;
  Events events;

  Endpoint of_family(const Endpoint& other) const { return other.ip.is_ipv6() ? ipv6 : ipv4; }
  bool at(Endpoint endpoint) const { return endpoint == ipv4 || endpoint == ipv6; }
};

TEST(Ipv6SetUp, TwoDualStackPeersConnectOverEachFamilyAtOnce) {
  ModelRelay relay;
  std::vector<Host> hosts;
  for (const auto& [four, six] : {std::pair{"192.0.2.10:4001", "[2001:db8:a::10]:4001"},
                                  std::pair{"192.0.2.20:4002", "[2001:db8:b::20]:4002"}}) {
    const Endpoint ipv4 = at(four);
    hosts.push_back(
        {.peer = Peer({.relays = {kRelay4, kRelay6}, .port = ipv4.port, .probe_seed = ipv4.port}),
         .ipv4 = ipv4,
         .ipv6 = at(six),
         .events = {}});
  }
  struct Datagram {
    Endpoint from;
    Outgoing out;
  };
  std::deque<Datagram> in_flight;
  Clock::time_point now = t0;
  const auto send = [&](const Host& host, std::vector<Outgoing> sends) {
    for (Outgoing& out : sends) {
      in_flight.push_back({.from = host.of_family(out.to), .out = std::move(out)});
    }
  };
  const auto perform = [&](Host& host, Actions actions) {
    send(host, std::move(actions.sends));
    for (Event& event : actions.events) {
      if (const auto* offer = std::get_if<Offered>(&event)) {
        Actions accepted = host.peer.accept(offer->introduction, now);
        EXPECT_TRUE(accepted.events.empty());
        send(host, std::move(accepted.sends));
      }
      host.events.push_back(std::move(event));
    }
  };
  // Delivers what is in flight, then ticks, every 10 ms up to `until`.
  const auto run = [&](Clock::time_point until) {
    for (; now <= until; now += 10ms) {
      for (std::size_t n = 0; !in_flight.empty() && n < 10'000; ++n) {
        Datagram datagram = std::move(in_flight.front());
        in_flight.pop_front();
        if (datagram.out.to == kRelay4 || datagram.out.to == kRelay6) {
          for (Outgoing& out : relay.handle(datagram.out.data, datagram.from)) {
            in_flight.push_back({.from = datagram.out.to, .out = std::move(out)});
          }
          continue;
        }
        for (Host& host : hosts) {
          if (!host.at(datagram.out.to)) continue;
          perform(host, host.peer.receive(datagram.out.data, datagram.from, now));
        }
      }
      for (Host& host : hosts) {
        if (host.peer.next_tick() <= now) perform(host, host.peer.tick(now));
      }
    }
  };
  for (Host& host : hosts) perform(host, host.peer.start(now));
  run(t0 + 100ms);
  // Each is registered in both families, from the same port.
  for (const Host& host : hosts) {
    EXPECT_EQ(host.events,
              (Events{RelayAnswered{.relay = kRelay4}, RelayAnswered{.relay = kRelay6}}));
    for (const Endpoint self : {host.ipv4, host.ipv6}) {
      EXPECT_EQ(relay.nat_ports.at({self.ip, self.port}), self.port) << to_string(self);
    }
  }

  // The first asks for the second at both its addresses, at once.
  Host& first = hosts[0];
  Host& second = hosts[1];
  perform(first, first.peer.connect(second.ipv6, now));
  perform(first, first.peer.connect(second.ipv4, now));
  first.events.clear();
  second.events.clear();
  run(now + 1s);
  for (const auto& [host, other] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
    for (const Endpoint peer : {other->ipv6, other->ipv4}) {
      EXPECT_EQ(std::ranges::count(host->events, Event{Connected{.peer = peer}}), 1)
          << to_string(host->ipv4) << " to " << to_string(peer);
    }
  }
}

// ---- Nothing changes over IPv4 ----------------------------------------------

// What concerns the IPv6 relays, left out for the comparison.
bool about_ipv6_relay(const Event& event) {
  if (const auto* answered = std::get_if<RelayAnswered>(&event))
    return answered->relay.ip.is_ipv6();
  if (const auto* silent = std::get_if<RelayUnreachable>(&event)) return silent->relay.ip.is_ipv6();
  return false;
}

Actions over_ipv4(Actions actions) {
  std::erase_if(actions.sends, [](const Outgoing& send) { return send.to.ip.is_ipv6(); });
  std::erase_if(actions.events, about_ipv6_relay);
  return actions;
}

void expect_same(const Actions& ipv4_only, const Actions& both, int step) {
  const Actions filtered = over_ipv4(both);
  ASSERT_EQ(ipv4_only.sends, filtered.sends) << "step " << step;
  ASSERT_EQ(ipv4_only.events, filtered.events) << "step " << step;
}

// A peer with IPv4 relays only and one with the same relays and IPv6 ones,
// given the same IPv4 inputs at the same moments (and the second also echoes
// from its IPv6 relays now and then): over IPv4 they send and report the same.
TEST(Ipv6Differential, IPv6RelaysChangeNothingOverIpv4) {
  const std::vector<Endpoint> peers = {at("203.0.113.7:31000"), at("203.0.113.7:31001"),
                                       at("192.0.2.66:4666"), at("198.51.100.9:5000")};
  std::set<std::size_t>
      reported;  // the kinds of event the IPv4 peer reported, to show the inputs reach them
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&](auto& items) -> auto& {
      return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
    };
    const bool set = seed % 2 == 0;
    const std::vector<Endpoint> relays4 = set ? kSet4 : std::vector<Endpoint>{kRelay4};
    const std::vector<Endpoint> relays6 = seed % 4 < 2 ? std::vector<Endpoint>{kRelay6} : kSet6;
    Peer only4({.relays = relays4, .port = kPort, .probe_seed = seed});
    Peer both({.relays = joined(relays6, relays4), .port = kPort, .probe_seed = seed});
    Clock::time_point now = t0;
    int step = 0;
    expect_same(only4.start(now), both.start(now), step);
    // The IPv6 side of the second: its public address, whose home it probes.
    (void)both.discover(kStun6, kTransaction6, now);
    (void)both.receive(binding_response(kTransaction6, kPublic6), kStun6, now);

    std::map<Endpoint, std::byte> latest;  // the latest probe byte to each relay
    std::vector<Introduction> offers;
    const auto note = [&](const Actions& actions) {
      for (const Outgoing& send : actions.sends) {
        if (send.data.size() == 1) latest[send.to] = send.data[0];
      }
      for (const Event& event : actions.events) {
        reported.insert(event.index());
        if (const auto* offered = std::get_if<Offered>(&event))
          offers.push_back(offered->introduction);
      }
    };
    const auto both_do = [&](auto&& call) {
      const Actions a = call(only4);
      const Actions b = call(both);
      expect_same(a, b, step);
      note(a);
      for (const Outgoing& send : b.sends) {
        if (send.to.ip.is_ipv6() && send.data.size() == 1) latest[send.to] = send.data[0];
      }
    };
    for (step = 1; step <= 400 && !::testing::Test::HasFatalFailure(); ++step) {
      const Endpoint relay = pick(relays4);
      const Endpoint other = pick(peers);
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
        case 1:
          now += std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random));
          both_do([&](Peer& p) { return p.tick(now); });
          break;
        case 2: {  // a relay's one byte: mostly the echo of its latest probe
          std::byte value{static_cast<std::uint8_t>(random())};
          if (random() % 4 != 0 && latest.contains(relay)) value = latest[relay];
          both_do([&](Peer& p) { return p.receive(probe_datagram(value), relay, now); });
          break;
        }
        case 3: {  // an introduction of one of the others
          const Introduction intro{.port = static_cast<std::uint16_t>(4000 + random() % 3),
                                   .nat_port = other.port,
                                   .ip = other.ip};
          both_do([&](Peer& p) { return p.receive(introduction_datagram(intro), relay, now); });
          break;
        }
        case 4:
          if (!offers.empty()) {
            const Introduction intro = pick(offers);
            both_do([&](Peer& p) { return p.accept(intro, now); });
          }
          break;
        case 5: {  // a datagram of one of the others
          static constexpr std::array kKinds = {PeerKind::hello, PeerKind::answer,
                                                PeerKind::message, PeerKind::goodbye};
          const PeerKind kind = pick(kKinds);
          std::vector<std::byte> data = peer_datagram(kind, kind == PeerKind::message ? "m" : "");
          if (random() % 5 == 0) data = {std::byte{'x'}, std::byte{'y'}};  // not the library's
          both_do([&](Peer& p) { return p.receive(data, other, now); });
          break;
        }
        case 6: {  // connect to an IPv4 target
          const Endpoint target{.ip = other.ip,
                                .port = static_cast<std::uint16_t>(4000 + random() % 3)};
          both_do([&](Peer& p) { return p.connect(target, now); });
          break;
        }
        case 7: {  // the IPv4 STUN server: discovery and its answer
          const Endpoint address = random() % 2 == 0 ? kPublic4 : at("198.51.100.8:40001");
          both_do([&](Peer& p) { return p.discover(kStun4, kTransaction4, now); });
          both_do([&](Peer& p) {
            return p.receive(binding_response(kTransaction4, address), kStun4, now);
          });
          break;
        }
        case 8: {  // a message or a close
          if (random() % 2 == 0) {
            both_do([&](Peer& p) { return p.close(other, now); });
          } else {
            const auto a = only4.send(other, std::vector<std::byte>(3, std::byte{'x'}));
            const auto b = both.send(other, std::vector<std::byte>(3, std::byte{'x'}));
            ASSERT_EQ(a.index(), b.index()) << "step " << step;
            if (a.index() == 0) expect_same(std::get<Actions>(a), std::get<Actions>(b), step);
          }
          break;
        }
        case 9: {  // the IPv6 side alone: an echo from one of the second's IPv6 relays
          const Endpoint relay6 = pick(relays6);
          std::byte value{static_cast<std::uint8_t>(random())};
          if (random() % 3 != 0 && latest.contains(relay6)) value = latest[relay6];
          const Actions b = both.receive(probe_datagram(value), relay6, now);
          EXPECT_TRUE(over_ipv4(b).sends.empty() && over_ipv4(b).events.empty()) << "step " << step;
          break;
        }
      }
    }
  }
  for (const Event& kind :
       {Event{RelayAnswered{}}, Event{RelayUnreachable{}}, Event{Offered{}}, Event{Connected{}},
        Event{NoDirectPath{}}, Event{MessageReceived{}}, Event{PublicAddress{}},
        Event{Disconnected{}}, Event{DatagramReceived{}}}) {
    EXPECT_TRUE(reported.contains(kind.index())) << kind.index();
  }
}

}  // namespace
}  // namespace kestrum::peer
