// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// A Peer with its own TURN client against a TURN server that the test runs
// (`TestTurnServer`, sans-IO like the peer): the allocation with its
// challenge, the relay's permission, registration, introduction, punch and
// messages all through the allocation, as the wire carries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <kestrum/peer.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/wire.h"
#include "peer/datagrams.h"
#include "peer/peer_wire.h"
#include "peer/turn.h"

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

constexpr Endpoint kRelay{.ip = {{198, 51, 100, 1}}, .port = 14763};
constexpr Endpoint kTurn{.ip = {{192, 0, 2, 80}}, .port = 3478};
constexpr Endpoint kRelayed{.ip = {{192, 0, 2, 80}}, .port = 50000};
constexpr Endpoint kMapped{.ip = {{198, 51, 100, 7}}, .port = 40001};
constexpr Introduction kIntro{.port = 4002, .nat_port = 31000, .ip = {{203, 0, 113, 7}}};
constexpr Endpoint kDirect{.ip = {{203, 0, 113, 7}}, .port = 31000};
const Clock::time_point t0;

// A TURN server of one allocation, for user "u" with password "p": it
// challenges the first Allocate, grants the authenticated one, grants
// permissions and channels, relays what the client sends, and hands the
// client what reaches the relayed address from a permitted address only.
class TestTurnServer {
 public:
  // The client's `datagram`: the answers go to `to_client`, what it relays
  // to `relayed` (sent from the relayed address).
  void handle(std::span<const std::byte> datagram, std::vector<Bytes>& to_client,
              std::vector<Outgoing>& relayed) {
    if (datagram.size() >= 4 && (std::to_integer<unsigned>(datagram[0]) & 0xC0) == 0x40) {
      const auto channel = channels_.find(read_u16(datagram, 0));
      const std::size_t length = read_u16(datagram, 2);
      ASSERT_NE(channel, channels_.end()) << "ChannelData on a channel never bound";
      ASSERT_LE(4 + length, datagram.size());
      const auto payload = datagram.subspan(4, length);
      relayed.push_back({.data = {payload.begin(), payload.end()}, .to = channel->second});
      return;
    }
    const auto message = turn::parse(datagram);
    ASSERT_TRUE(message) << "not a STUN message";
    if (message->type == (turn::kSend | turn::kIndication)) {
      const auto peer = turn::read_address(*message->find(turn::kXorPeerAddress), message->id);
      const auto data = *message->find(turn::kDataAttribute);
      ASSERT_TRUE(peer && permitted(*peer)) << "a Send indication to an address not permitted";
      relayed.push_back({.data = {data.begin(), data.end()}, .to = *peer});
      return;
    }
    const bool authenticated = message->integrity != 0 &&
                               turn::integrity_holds(datagram, *message, key_, false);
    turn::MessageWriter answer(static_cast<std::uint16_t>(message->type | turn::kSuccess),
                               message->id);
    if (!authenticated) {
      turn::MessageWriter challenge(static_cast<std::uint16_t>(message->type | turn::kError),
                                    message->id);
      const Bytes code = {std::byte{0}, std::byte{0}, std::byte{4}, std::byte{1}};
      Bytes value = code;
      for (const char c : std::string_view("Unauthorized")) value.push_back(std::byte(c));
      challenge.add(turn::kErrorCode, value).add(turn::kRealm, "kestrum.test").add(turn::kNonce, "n");
      challenge.add_fingerprint();
      to_client.push_back(challenge.bytes());
      return;
    }
    if (message->type == turn::kAllocate) {
      answer.add_address(turn::kXorRelayedAddress, kRelayed)
          .add_address(turn::kXorMappedAddress, kMapped)
          .add_u32(turn::kLifetime, 600);
    } else if (message->type == turn::kRefresh) {
      answer.add_u32(turn::kLifetime, 600);
    } else if (message->type == turn::kCreatePermission) {
      permissions_.push_back(
          turn::read_address(*message->find(turn::kXorPeerAddress), message->id)->ip);
    } else if (message->type == turn::kChannelBind) {
      const auto peer = turn::read_address(*message->find(turn::kXorPeerAddress), message->id);
      channels_[read_u16(*message->find(turn::kChannelNumber), 0)] = *peer;
      permissions_.push_back(peer->ip);  // a channel permits its peer's address
    } else {
      FAIL() << "an unexpected request " << message->type;
    }
    answer.add_integrity(key_).add_fingerprint();
    to_client.push_back(answer.bytes());
  }

  // What `from` sends to the relayed address, as the client gets it; nothing
  // from an address not permitted.
  std::optional<Bytes> deliver(Endpoint from, std::span<const std::byte> data) {
    if (!permitted(from)) return std::nullopt;
    for (const auto& [number, peer] : channels_) {
      if (peer != from) continue;
      Bytes out(4);
      write_u16(out, 0, number);
      write_u16(out, 2, static_cast<std::uint16_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
    turn::MessageWriter indication(turn::kData | turn::kIndication, StunTransaction{std::byte{7}});
    indication.add_address(turn::kXorPeerAddress, from).add(turn::kDataAttribute, data);
    return indication.bytes();
  }

  [[nodiscard]] bool permitted(Endpoint peer) const {
    return std::ranges::find(permissions_, peer.ip) != permissions_.end();
  }

 private:
  Bytes key_ = turn::long_term_key("u", "kestrum.test", "p", turn::kMd5);
  std::vector<Address> permissions_;
  std::map<std::uint16_t, Endpoint> channels_;
};

// The peer and its server, and what has gone on between them: what the
// server relayed, what the peer sent directly, and the peer's events.
struct Network {
  Peer peer;
  TestTurnServer server;
  std::vector<Outgoing> relayed;
  std::vector<Outgoing> direct;
  std::vector<Event> events;

  // Takes `actions`: hands what goes to the server to it, and its answers
  // back to the peer, until nothing is left.
  void take(Actions actions, Clock::time_point now) {
    events.insert(events.end(), actions.events.begin(), actions.events.end());
    for (Outgoing& send : actions.sends) {
      if (send.to != kTurn) {
        direct.push_back(std::move(send));
        continue;
      }
      std::vector<Bytes> answers;
      server.handle(send.data, answers, relayed);
      for (const Bytes& answer : answers) take(peer.receive(answer, kTurn, now), now);
    }
  }

  // `from` sends `data` to the relayed address.
  void arrive(Endpoint from, std::span<const std::byte> data, Clock::time_point now) {
    if (const auto datagram = server.deliver(from, data)) take(peer.receive(*datagram, kTurn, now), now);
  }

  bool relayed_to(Endpoint to, std::span<const std::byte> data) const {
    return std::ranges::find(relayed, Outgoing{.data = {data.begin(), data.end()}, .to = to}) !=
           relayed.end();
  }
};

// A peer of user "u", password "p" on the test's server under `policy`.
Network network(RelayedPolicy policy) {
  return {.peer = Peer({.relays = {kRelay},
                        .port = 4001,
                        .probe_seed = 7,
                        .peer_timeout = kPeerTimeout,
                        .turn = TurnServer{.endpoint = kTurn,
                                           .username = "u",
                                           .password = "p",
                                           .policy = policy},
                        .turn_seed = 11}),
          .server = {},
          .relayed = {},
          .direct = {},
          .events = {}};
}

TEST(PeerWithTurnServer, AlwaysRegistersPunchesAndConnectsThroughARealAllocation) {
  Network net = network(RelayedPolicy::always);
  net.take(net.peer.start(t0), t0);
  ASSERT_EQ(net.events, (std::vector<Event>{TurnAllocated{.relayed = kRelayed, .server = kTurn}}));
  EXPECT_TRUE(net.server.permitted(kRelay));
  EXPECT_TRUE(net.relayed_to(kRelay, registration_datagram(4001)));
  EXPECT_TRUE(net.direct.empty());

  // The relay's echo of the probe, through the server.
  const auto probe = std::ranges::find_if(
      net.relayed, [](const Outgoing& s) { return s.to == kRelay && s.data.size() == 1; });
  ASSERT_NE(probe, net.relayed.end());
  net.events.clear();
  net.arrive(kRelay, Bytes(probe->data), t0 + 10ms);
  EXPECT_EQ(net.events, (std::vector<Event>{RelayAnswered{.relay = kRelay}}));

  net.events.clear();
  net.arrive(kRelay, introduction_datagram(kIntro), t0 + 20ms);
  ASSERT_EQ(net.events.size(), 1u);
  net.take(net.peer.accept(kIntro, t0 + 20ms), t0 + 20ms);
  EXPECT_TRUE(net.relayed_to(kDirect, peer_datagram(PeerKind::hello)));
  EXPECT_TRUE(net.server.permitted(kDirect));

  // The other peer's hello reaches the relayed address: connected, answered
  // through the server.
  net.events.clear();
  net.relayed.clear();
  net.arrive(kDirect, peer_datagram(PeerKind::hello), t0 + 100ms);
  EXPECT_EQ(net.events, (std::vector<Event>{Connected{.peer = kDirect, .relayed = true}}));
  EXPECT_TRUE(net.relayed_to(kDirect, peer_datagram(PeerKind::answer)));
  const auto sent = net.peer.send(kDirect, std::as_bytes(std::span("hi", 2)));
  ASSERT_TRUE(std::holds_alternative<Actions>(sent));
  net.take(std::get<Actions>(sent), t0 + 200ms);
  EXPECT_TRUE(net.relayed_to(kDirect, peer_datagram(PeerKind::message, "hi")));
  net.events.clear();
  net.arrive(kDirect, peer_datagram(PeerKind::message, "yo"), t0 + 300ms);
  EXPECT_EQ(net.events, (std::vector<Event>{MessageReceived{
                            .peer = kDirect, .data = {std::byte{'y'}, std::byte{'o'}}}}));
  EXPECT_TRUE(net.direct.empty());
}

// Under fallback, behind a NAT that maps per destination (the STUN server saw
// another port than the TURN server): registered through the allocation, and
// a peer behind such a NAT too, whose hello reaches the relayed address from
// another port than the relay saw, is answered there.
TEST(PeerWithTurnServer, FallbackDetectsTheMappingAndAnswersAnotherPortOfThePunchedAddress) {
  constexpr Endpoint kStunServer{.ip = {{192, 0, 2, 50}}, .port = 3478};
  constexpr StunTransaction kTransaction = {std::byte{9}};
  Network net = network(RelayedPolicy::fallback);
  // As kestrum-peer does: the discovery starts before any answer is in.
  const Actions start = net.peer.start(t0);
  net.take(net.peer.discover(kStunServer, kTransaction, t0), t0);
  net.take(start, t0);
  EXPECT_EQ(net.events, (std::vector<Event>{TurnAllocated{.relayed = kRelayed, .server = kTurn}}));
  EXPECT_FALSE(net.relayed_to(kRelay, registration_datagram(4001)));

  const Endpoint seen_by_stun{.ip = kMapped.ip, .port = 40777};
  net.events.clear();
  net.take(net.peer.receive(binding_response(kTransaction, seen_by_stun), kStunServer, t0 + 10ms),
           t0 + 10ms);
  EXPECT_EQ(net.events, (std::vector<Event>{PublicAddress{.address = seen_by_stun},
                                            MappingPerDestination{.stun_port = 40777,
                                                                  .turn_port = kMapped.port}}));
  EXPECT_TRUE(net.relayed_to(kRelay, registration_datagram(4001)));
  EXPECT_TRUE(std::ranges::none_of(net.direct, [](const Outgoing& s) { return s.to == kRelay; }));

  net.arrive(kRelay, introduction_datagram(kIntro), t0 + 20ms);
  net.take(net.peer.accept(kIntro, t0 + 20ms), t0 + 20ms);
  EXPECT_TRUE(net.relayed_to(kDirect, peer_datagram(PeerKind::hello)));
  const Endpoint fresh{.ip = kDirect.ip, .port = 47123};
  net.events.clear();
  net.relayed.clear();
  net.arrive(fresh, peer_datagram(PeerKind::hello), t0 + 100ms);
  EXPECT_EQ(net.events, (std::vector<Event>{Connected{.peer = kDirect, .relayed = true}}));
  EXPECT_TRUE(net.relayed_to(fresh, peer_datagram(PeerKind::answer)));
}

}  // namespace
}  // namespace kestrum::peer
