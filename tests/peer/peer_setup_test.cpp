// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Peers and a relay on a simulated network, on an injected clock: set-ups
// that lose a datagram, silence and goodbyes, strangers, many peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <kestrum/peer.hpp>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/wire.h"
#include "peer/datagrams.h"
#include "peer/endpoint_format.h"

namespace kestrum::peer {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0;
constexpr Endpoint kRelay{.ip = {{198, 51, 100, 1}}, .port = 14763};
constexpr Clock::duration kLatency = 10ms;

// The relay's protocol, without budget or expiry: echoes probes, registers,
// and answers a request with the requester's introduction of the target,
// then the target's of the requester.
struct FakeRelay {
  std::map<std::pair<Address, std::uint16_t>, std::uint16_t> nat_ports;

  std::vector<Outgoing> handle(std::span<const std::byte> data, Endpoint from) {
    if (data.size() == 1) return {{.data = {data.begin(), data.end()}, .to = from}};
    if (data.size() != 2 && data.size() != 8) return {};
    const std::uint16_t port = read_u16(data, 0);
    nat_ports[{from.ip, port}] = from.port;
    if (data.size() == 2) return {};
    const std::array<std::uint8_t, 4> ip = {
        std::to_integer<std::uint8_t>(data[2]), std::to_integer<std::uint8_t>(data[3]),
        std::to_integer<std::uint8_t>(data[4]), std::to_integer<std::uint8_t>(data[5])};
    const auto found = nat_ports.find({ip, read_u16(data, 6)});
    if (found == nat_ports.end()) return {};
    const auto introduction = [](std::uint16_t p, std::uint16_t nat, Address a) {
      std::vector<std::byte> out(8);
      write_u16(out, 0, p);
      write_u16(out, 2, nat);
      for (std::size_t i = 0; i < 4; ++i) out[4 + i] = std::byte{a.ipv4()[i]};
      return out;
    };
    return {
        {.data = introduction(found->first.second, found->second, ip), .to = from},
        {.data = introduction(port, from.port, from.ip), .to = {.ip = ip, .port = found->second}}};
  }
};

using Events = std::vector<Event>;

// One peer of the simulation: its core, its endpoint (no NAT: its declared
// port is its source port), and what it reported.
struct Node {
  Peer peer;
  Endpoint self;
  bool accepts = true;  // every offer
  Events events;
  std::map<std::string, int> offers;  // how often each introduction was offered
};

// A network of nodes and the fake relay with a fixed latency. Datagrams are
// numbered as they are sent; those numbered in `drop` are lost.
struct Network {
  struct Datagram {
    Clock::time_point at;
    Endpoint from;
    Endpoint to;
    std::vector<std::byte> data;
  };

  FakeRelay relay;
  std::deque<Node> nodes;
  std::deque<Datagram> in_flight;
  std::set<int> drop;
  int sent = 0;
  std::vector<std::string> sent_log;  // each datagram, "from > to (bytes)"
  Clock::time_point now = t0;

  Node& add(Endpoint self) {
    nodes.push_back({.peer = Peer({.relays = {kRelay}, .port = self.port, .probe_seed = self.port}),
                     .self = self,
                     .accepts = true,
                     .events = {},
                     .offers = {}});
    Node& node = nodes.back();
    perform(node, node.peer.start(now));
    return node;
  }

  void send(Endpoint from, const Outgoing& out) {
    const int number = sent++;
    sent_log.push_back(fmt::format("{} > {} ({} bytes)", from, out.to, out.data.size()));
    if (drop.contains(number)) return;
    in_flight.push_back({.at = now + kLatency, .from = from, .to = out.to, .data = out.data});
  }

  void perform(Node& node, Actions actions) {
    for (const Outgoing& out : actions.sends) send(node.self, out);
    for (Event& event : actions.events) {
      if (const auto* offer = std::get_if<Offered>(&event)) {
        ++node.offers[fmt::format("{}/{}", offer->peer, offer->introduction.port)];
        if (node.accepts) {
          const Introduction intro = offer->introduction;
          node.events.push_back(std::move(event));
          perform(node, node.peer.accept(intro, now));
          continue;
        }
      }
      node.events.push_back(std::move(event));
    }
  }

  Node* at(Endpoint endpoint) {
    for (Node& node : nodes) {
      if (node.self == endpoint) return &node;
    }
    return nullptr;
  }

  // Runs until `until` or until `done` holds; whether it held.
  template <typename Done>
  bool run(Clock::time_point until, Done done) {
    for (int steps = 0; steps < 10'000'000; ++steps) {
      if (done()) return true;
      Clock::time_point next = until;
      if (!in_flight.empty()) next = std::min(next, in_flight.front().at);
      for (const Node& node : nodes) next = std::min(next, node.peer.next_tick());
      if (next >= until) {
        now = std::max(now, until);
        return done();
      }
      now = std::max(now, next);
      while (!in_flight.empty() && in_flight.front().at <= now) {
        Datagram datagram = std::move(in_flight.front());
        in_flight.pop_front();
        if (datagram.to == kRelay) {
          for (const Outgoing& out : relay.handle(datagram.data, datagram.from)) send(kRelay, out);
        } else if (Node* node = at(datagram.to)) {
          perform(*node, node->peer.receive(datagram.data, datagram.from, now));
        }
      }
      for (Node& node : nodes) {
        if (node.peer.next_tick() <= now) perform(node, node.peer.tick(now));
      }
    }
    return false;
  }

  void run(Clock::time_point until) {
    (void)run(until, [] { return false; });
  }
};

bool has_connected(const Node& node, Endpoint peer) {
  return std::ranges::count(node.events, Event{Connected{.peer = peer}}) == 1;
}

bool answered(const Node& node) {
  return std::ranges::count(node.events, Event{RelayAnswered{.relay = kRelay}}) > 0;
}

constexpr Endpoint kRequester{.ip = {{192, 0, 2, 10}}, .port = 4001};
constexpr Endpoint kTarget{.ip = {{192, 0, 2, 20}}, .port = 4002};

// What a lossless set-up sends, from the request on, until both are
// connected; and the instant both were.
struct Attempt {
  std::vector<std::string> datagrams;
  Clock::duration took;
  bool connected;
  std::map<std::string, int> requester_offers;
  std::map<std::string, int> target_offers;
};

Attempt attempt(std::set<int> drop) {
  Network net;
  Node& requester = net.add(kRequester);
  Node& target = net.add(kTarget);
  EXPECT_TRUE(net.run(t0 + 1s, [&] { return answered(requester) && answered(target); }));
  const int first = net.sent;
  for (const int n : drop) net.drop.insert(first + n);
  const Clock::time_point start = net.now;
  net.perform(requester, requester.peer.connect(kTarget, net.now));
  const bool connected = net.run(start + kConnectTimeout, [&] {
    return has_connected(requester, kTarget) && has_connected(target, kRequester);
  });
  return {.datagrams = {net.sent_log.begin() + first, net.sent_log.end()},
          .took = net.now - start,
          .connected = connected,
          .requester_offers = requester.offers,
          .target_offers = target.offers};
}

// The bound on a set-up that loses one datagram: the requester's next request,
// 2 s on, brings both introductions again.
constexpr Clock::duration kOneLossBound = kRequestInterval + 500ms;

TEST(PeerSetUp, ConnectsWhicheverDatagramOfTheSetUpIsLost) {
  const Attempt lossless = attempt({});
  ASSERT_TRUE(lossless.connected);
  // Request, both introductions, each side's hello and each side's answer;
  // the seven datagrams of a set-up, in the order they are sent.
  std::string all;
  for (const std::string& d : lossless.datagrams) all += d + "; ";
  ASSERT_EQ(lossless.datagrams.size(), 7U) << all;
  const std::vector<std::string> kinds = {
      "request",           "requester's introduction", "target's introduction",
      "requester's hello", "target's hello",           "an answer",
      "an answer"};
  for (std::size_t lost = 0; lost < lossless.datagrams.size(); ++lost) {
    const Attempt setup = attempt({static_cast<int>(lost)});
    EXPECT_TRUE(setup.connected) << kinds[lost] << ": " << lossless.datagrams[lost];
    EXPECT_LE(setup.took, kOneLossBound) << kinds[lost];
    for (const auto& offers : {setup.requester_offers, setup.target_offers}) {
      for (const auto& [intro, count] : offers) EXPECT_EQ(count, 1) << kinds[lost] << " " << intro;
    }
  }
  // Two lost in a row, of each pair of neighbours: still connected, later.
  for (std::size_t lost = 0; lost + 1 < lossless.datagrams.size(); ++lost) {
    const Attempt setup = attempt({static_cast<int>(lost), static_cast<int>(lost) + 1});
    EXPECT_TRUE(setup.connected) << kinds[lost] << " and the next";
  }
}

TEST(PeerSetUp, ATargetWhoseIntroductionsAreAllLostIsGivenUpAtTheConnectTimeout) {
  Network net;
  Node& requester = net.add(kRequester);
  (void)net.add(kTarget);
  net.run(t0 + 1s);
  // Everything to the target from now on is lost.
  const auto reaches = [&](const Network::Datagram& d) { return d.to != kTarget; };
  const Clock::time_point start = net.now;
  net.perform(requester, requester.peer.connect(kTarget, net.now));
  while (net.now < start + kConnectTimeout + 1s) {
    std::erase_if(net.in_flight, [&](const Network::Datagram& d) { return !reaches(d); });
    net.run(net.now + 10ms);
  }
  // Its introduction of the target came, so it punched (and punched again at
  // each introduction), in vain; the target is given up.
  EXPECT_GE(std::ranges::count(requester.events, Event{NoDirectPath{.peer = kTarget}}), 1);
  EXPECT_FALSE(has_connected(requester, kTarget));
  const auto requests = [&] {
    const std::string request = fmt::format("{} > {} (8 bytes)", kRequester, kRelay);
    return std::ranges::count(net.sent_log, request);
  };
  EXPECT_EQ(requests(), kConnectTimeout / kRequestInterval);
  const auto before = requests();
  net.run(net.now + 10s);
  EXPECT_EQ(requests(), before);
}

// ---- Liveness ---------------------------------------------------------------

struct Connected2 {
  Network net;
  Node* requester;
  Node* target;

  Connected2() {
    requester = &net.add(kRequester);
    target = &net.add(kTarget);
    net.run(t0 + 1s);
    net.perform(*requester, requester->peer.connect(kTarget, net.now));
    EXPECT_TRUE(net.run(t0 + 2s, [&] {
      return has_connected(*requester, kTarget) && has_connected(*target, kRequester);
    }));
  }
};

TEST(PeerLiveness, ConnectedPeersStayConnectedWhileBothAnswer) {
  Connected2 pair;
  // A timeout below the keep-alive interval shortens the interval.
  pair.target->peer.set_peer_timeout(1s);
  pair.net.run(t0 + 120s);
  for (const Node* node : {pair.requester, pair.target}) {
    EXPECT_EQ(std::ranges::count_if(node->events,
                                    [](const Event& e) {
                                      return std::holds_alternative<Disconnected>(e) ||
                                             std::holds_alternative<RelayUnreachable>(e);
                                    }),
              0);
  }
}

TEST(PeerLiveness, ASilentPeerIsDisconnectedAtItsTimeout) {
  struct Case {
    std::optional<Clock::duration> timeout;  // as the application sets it
    Clock::duration expected;
  };
  for (const Case& c : {Case{std::nullopt, kPeerTimeout}, Case{3s, 3s}, Case{40s, 40s}}) {
    Connected2 pair;
    if (c.timeout) pair.requester->peer.set_peer_timeout(*c.timeout);
    // The target falls silent: everything to it is lost from now on.
    const Clock::time_point silent = pair.net.now;
    std::optional<Clock::time_point> disconnected;
    while (!disconnected && pair.net.now < silent + 60s) {
      std::erase_if(pair.net.in_flight, [](const Network::Datagram& d) {
        return d.to == kTarget || d.from == kTarget;
      });
      pair.net.run(pair.net.now + 10ms);
      if (std::ranges::count(pair.requester->events, Event{Disconnected{.peer = kTarget}}) == 1) {
        disconnected = pair.net.now;
      }
    }
    ASSERT_TRUE(disconnected);
    // Last heard within a keep-alive interval (a third of the timeout, at
    // most 5 s) before the silence.
    const Clock::duration keepalive = std::min<Clock::duration>(c.expected / 3, kRefreshInterval);
    EXPECT_GE(*disconnected - silent, c.expected - keepalive - kLatency) << c.expected.count();
    EXPECT_LE(*disconnected - silent, c.expected + 10ms) << c.expected.count();
    const auto data = std::as_bytes(std::span("x", 1));
    EXPECT_EQ(std::get<SendError>(pair.requester->peer.send(kTarget, data)),
              SendError::not_accepted);
  }
}

TEST(PeerLiveness, CloseSaysGoodbyeAndTheOtherSideIsDisconnectedAtOnce) {
  Connected2 pair;
  const Clock::time_point closed = pair.net.now;
  pair.net.perform(*pair.requester, pair.requester->peer.close(kTarget, pair.net.now));
  pair.net.run(closed + 100ms);
  EXPECT_EQ(std::ranges::count(pair.target->events, Event{Disconnected{.peer = kRequester}}), 1);
  // The closing side reports nothing: the application closed it.
  EXPECT_EQ(std::ranges::count(pair.requester->events, Event{Disconnected{.peer = kTarget}}), 0);
}

TEST(PeerLiveness, AGoodbyeCountsOnlyFromAConnectedPeer) {
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = 1});
  (void)peer.start(t0);
  const Introduction intro{.port = 4002, .nat_port = 4002, .ip = kTarget.ip};
  const auto goodbye = peer_datagram(PeerKind::goodbye);
  // Not accepted, then punching: ignored, and it does not connect it.
  EXPECT_TRUE(peer.receive(goodbye, kTarget, t0).events.empty());
  (void)peer.accept(intro, t0);
  const Actions punching = peer.receive(goodbye, kTarget, t0 + 10ms);
  EXPECT_TRUE(punching.events.empty() && punching.sends.empty());
  EXPECT_EQ(peer.receive(peer_datagram(PeerKind::answer), kTarget, t0 + 20ms).events,
            Events{Connected{.peer = kTarget}});
  EXPECT_EQ(peer.receive(goodbye, kTarget, t0 + 30ms).events,
            Events{Disconnected{.peer = kTarget}});
  // Forgotten: its next introduction is an offer again.
  std::vector<std::byte> introduction(8);
  write_u16(introduction, 0, 4002);
  write_u16(introduction, 2, 4002);
  for (std::size_t i = 0; i < 4; ++i) introduction[4 + i] = std::byte{kTarget.ip.ipv4()[i]};
  const Events offered{Offered{.peer = direct_endpoint(intro), .introduction = intro}};
  EXPECT_EQ(peer.receive(introduction, kRelay, t0 + 40ms).events, offered);
}

// One relay that answers, stops for a while and comes back; and one that is
// down when the peer starts and comes up. Each change is reported within a
// refresh and a probe timeout (5 + 3 s) of it.
TEST(PeerLiveness, RelayEventsFollowTheRelaysStateBothWays) {
  struct Case {
    const char* name;
    Clock::duration down_from;
    Clock::duration down_until;
    std::vector<std::pair<Clock::duration, Clock::duration>> windows;  // of each event
    Events expected;
  };
  constexpr Clock::duration kNotice = kRefreshInterval + kProbeTimeout;
  const Case cases[] = {
      {"stops later",
       20s,
       50s,
       {{0s, 1s}, {20s, 20s + kNotice}, {50s, 50s + kRefreshInterval + 100ms}},
       {RelayAnswered{kRelay}, RelayUnreachable{kRelay}, RelayAnswered{kRelay}}},
      {"down at start",
       0s,
       30s,
       {{kProbeTimeout, kProbeTimeout + 100ms}, {30s, 30s + kRefreshInterval + 100ms}},
       {RelayUnreachable{kRelay}, RelayAnswered{kRelay}}},
  };
  for (const Case& c : cases) {
    Network net;
    Node& node = net.add(kRequester);
    Events changes;
    std::size_t seen = 0;
    while (net.now < t0 + 80s) {
      const bool down = net.now - t0 >= c.down_from && net.now - t0 < c.down_until;
      if (down) {
        std::erase_if(net.in_flight, [](const Network::Datagram& d) { return d.to == kRelay; });
      }
      net.run(net.now + 10ms);
      for (; seen < node.events.size(); ++seen) {
        const Event& e = node.events[seen];
        if (!std::holds_alternative<RelayAnswered>(e) &&
            !std::holds_alternative<RelayUnreachable>(e)) {
          continue;
        }
        const std::size_t i = changes.size();
        changes.push_back(e);
        ASSERT_LT(i, c.windows.size()) << c.name;
        EXPECT_GE(net.now - t0, c.windows[i].first) << c.name << " " << i;
        EXPECT_LE(net.now - t0, c.windows[i].second) << c.name << " " << i;
      }
    }
    EXPECT_EQ(changes, c.expected) << c.name;
  }
}

// ---- Strangers and fairness --------------------------------------------------

Introduction stranger(int n) {
  return {.port = static_cast<std::uint16_t>(10000 + n),
          .nat_port = static_cast<std::uint16_t>(10000 + n),
          .ip = {{203, 0, 113, static_cast<std::uint8_t>(n % 250 + 1)}}};
}

// A hub accepts 40 introductions of silent strangers, which fill its punches
// for 25 s; a target it asks for is punched at once all the same, and a
// stranger who is real connects with its first datagram.
TEST(PeerFairness, SilentStrangersDelayNeitherATargetNorARealPeer) {
  Peer hub({.relays = {kRelay}, .port = 4001, .probe_seed = 1});
  (void)hub.start(t0);
  int hellos = 0;
  for (int n = 1; n <= 40; ++n)
    hellos += static_cast<int>(hub.accept(stranger(n), t0).sends.size());
  EXPECT_EQ(hellos, static_cast<int>(kMaxPunching));

  (void)hub.connect(kTarget, t0 + 1s);
  const Introduction target{.port = kTarget.port, .nat_port = 4100, .ip = kTarget.ip};
  EXPECT_EQ(hub.accept(target, t0 + 1s).sends,
            (std::vector<Outgoing>{
                {.data = peer_datagram(PeerKind::hello), .to = direct_endpoint(target)}}));

  // A real peer accepted behind the 40, whose hello arrives: connected at once.
  const Introduction real{.port = 5555, .nat_port = 5555, .ip = {{192, 0, 2, 77}}};
  EXPECT_TRUE(hub.accept(real, t0 + 1s).sends.empty());
  const Actions hello = hub.receive(peer_datagram(PeerKind::hello), direct_endpoint(real), t0 + 2s);
  EXPECT_EQ(hello.events, Events{Connected{.peer = direct_endpoint(real)}});
  EXPECT_EQ(hello.sends, (std::vector<Outgoing>{{.data = peer_datagram(PeerKind::answer),
                                                 .to = direct_endpoint(real)}}));
}

// A flood of datagrams from endpoints nobody accepted: nothing is sent,
// nothing reported, and the accepted peer's next message still arrives.
TEST(PeerFairness, AStrangersFloodIsDroppedWithoutAnswerOrEvent) {
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = 1});
  (void)peer.start(t0);
  const Introduction intro{.port = 4002, .nat_port = 4002, .ip = kTarget.ip};
  (void)peer.accept(intro, t0);
  (void)peer.receive(peer_datagram(PeerKind::answer), kTarget, t0);
  std::mt19937 random(7);
  const std::vector<std::vector<std::byte>> kinds = {
      peer_datagram(PeerKind::hello), peer_datagram(PeerKind::message, "spam"),
      peer_datagram(PeerKind::goodbye), std::vector<std::byte>(8), std::vector<std::byte>(1)};
  for (int i = 0; i < 100'000; ++i) {
    Endpoint from{.ip = {{192, 0, 2, static_cast<std::uint8_t>(random())}},
                  .port = static_cast<std::uint16_t>(random())};
    if (from == kTarget || from == kRelay) continue;
    const Actions actions = peer.receive(kinds[i % kinds.size()], from, t0 + 1ms);
    ASSERT_TRUE(actions.sends.empty() && actions.events.empty()) << i;
  }
  EXPECT_EQ(peer.receive(peer_datagram(PeerKind::message, "hi"), kTarget, t0 + 2ms).events.size(),
            1U);
}

// ---- Many peers ----------------------------------------------------------------

Introduction numbered(int n) {
  return {.port = static_cast<std::uint16_t>(1024 + n % 60000),
          .nat_port = static_cast<std::uint16_t>(1024 + n % 60000),
          .ip = {{10, static_cast<std::uint8_t>(n / 60000), static_cast<std::uint8_t>(n / 256),
                  static_cast<std::uint8_t>(n % 256)}}};
}

// 20,000 connected peers that all answer: every one gets a keep-alive every
// 5 s, spread over the interval, none is disconnected, and each one's
// message reaches the application as its own.
TEST(PeerScale, TwentyThousandPeersAreKeptAliveSpreadOverTheInterval) {
  constexpr int kPeers = 20'000;
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = 1});
  (void)peer.start(t0);
  for (int n = 0; n < kPeers; ++n) {
    (void)peer.accept(numbered(n), t0);
    const Actions connected =
        peer.receive(peer_datagram(PeerKind::hello), direct_endpoint(numbered(n)), t0);
    ASSERT_EQ(connected.events, Events{Connected{.peer = direct_endpoint(numbered(n))}}) << n;
  }
  std::map<Endpoint, std::vector<Clock::time_point>> keepalives;
  std::map<std::int64_t, int> per_100ms;
  const Clock::time_point end = t0 + 20s;
  for (Clock::time_point at; (at = peer.next_tick()) <= end;) {
    const Actions actions = peer.tick(at);
    for (const Event& e : actions.events) {
      ASSERT_FALSE(std::holds_alternative<Disconnected>(e));
    }
    for (const Outgoing& out : actions.sends) {
      if (out.to == kRelay) {
        if (out.data.size() == 1) (void)peer.receive(out.data, kRelay, at);
        continue;
      }
      ASSERT_EQ(out.data, peer_datagram(PeerKind::hello));
      keepalives[out.to].push_back(at);
      ++per_100ms[(at - t0) / 100ms];
      (void)peer.receive(peer_datagram(PeerKind::answer), out.to, at);
    }
  }
  ASSERT_EQ(keepalives.size(), static_cast<std::size_t>(kPeers));
  for (const auto& [endpoint, times] : keepalives) {
    ASSERT_GE(times.size(), 4U) << to_string(endpoint);
    for (std::size_t i = 1; i < times.size(); ++i)
      ASSERT_EQ(times[i] - times[i - 1], kRefreshInterval);
  }
  // Spread: 20,000 in 5 s are 400 per 100 ms on average; none holds twice that.
  for (const auto& [slot, count] : per_100ms) EXPECT_LE(count, 800) << slot;
  for (int n = 0; n < kPeers; n += 997) {
    const Endpoint from = direct_endpoint(numbered(n));
    EXPECT_EQ(peer.receive(peer_datagram(PeerKind::message, "m"), from, end).events.at(0),
              (Event{MessageReceived{.peer = from, .data = {std::byte{'m'}}}}));
  }
}

// The accepted peers against a plain model, under random accepts, closes,
// datagrams and sends over a few endpoints: which are accepted and which
// connected, as send() and the events tell.
TEST(PeerScale, AcceptedPeersFollowAPlainModel) {
  std::mt19937 random(2026);
  Peer peer({.relays = {kRelay}, .port = 4001, .probe_seed = 3});
  (void)peer.start(t0);
  std::map<Endpoint, bool> model;  // accepted endpoint -> connected
  Clock::time_point now = t0;
  for (int step = 0; step < 20'000; ++step) {
    const Introduction intro = numbered(static_cast<int>(random() % 24));
    const Endpoint endpoint = direct_endpoint(intro);
    now += 1ms;
    Actions actions;
    switch (random() % 4) {
      case 0:
        actions = peer.accept(intro, now);
        model.try_emplace(endpoint, false);
        break;
      case 1:
        actions = peer.close(endpoint, now);
        model.erase(endpoint);
        break;
      case 2:
        actions = peer.receive(peer_datagram(PeerKind::message, "x"), endpoint, now);
        if (model.contains(endpoint)) {
          EXPECT_EQ(std::ranges::count(actions.events, Event{Connected{.peer = endpoint}}),
                    model[endpoint] ? 0 : 1);
          model[endpoint] = true;
        } else {
          EXPECT_TRUE(actions.events.empty());
        }
        break;
      default: {
        const auto result = peer.send(endpoint, std::as_bytes(std::span("y", 1)));
        if (const auto* error = std::get_if<SendError>(&result)) {
          // Refused when not accepted, or when the queue of one that is not
          // connected yet is full.
          EXPECT_TRUE(!model.contains(endpoint) ||
                      (*error == SendError::queue_full && !model[endpoint]))
              << step;
        } else {
          EXPECT_TRUE(model.contains(endpoint)) << step;
        }
        if (const auto* sent = std::get_if<Actions>(&result)) {
          EXPECT_EQ(sent->sends.size(), model[endpoint] ? 1U : 0U) << step;
        }
      }
    }
    if (peer.next_tick() <= now) {
      const Actions ticked = peer.tick(now);
      for (const Event& e : ticked.events) {
        if (const auto* gone = std::get_if<Disconnected>(&e)) {
          EXPECT_TRUE(model.contains(gone->peer) && model[gone->peer]) << step;
          model.erase(gone->peer);  // silent for the timeout
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::peer
