// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Driving a Peer through time for the tests: every tick it asks for, with
// relays and peers that answer at once, and what it sent and reported.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <kestrum/peer.hpp>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "peer/datagrams.h"

namespace kestrum::peer {

// A probe to `relay`: one byte, whichever.
inline bool is_probe_to(const Outgoing& send, Endpoint relay) {
  return send.to == relay && send.data.size() == 1;
}

// The relay's echo of the latest probe to `relay` in `sends`.
inline std::vector<std::byte> echo(std::span<const Outgoing> sends, Endpoint relay) {
  const auto found = std::ranges::find_if(
      sends.rbegin(), sends.rend(), [&](const Outgoing& send) { return is_probe_to(send, relay); });
  if (found != sends.rend()) return found->data;
  ADD_FAILURE() << "no probe to " << to_string(relay);
  return {};
}

// What ticks did, each send with the moment (from the clock's epoch) it was
// asked for.
struct Timeline {
  std::vector<std::pair<Clock::duration, Outgoing>> sends;
  std::vector<Event> events;

  // The moments of the sends equal to `send`.
  std::vector<Clock::duration> times_of(const Outgoing& send) const {
    std::vector<Clock::duration> times;
    for (const auto& [at, s] : sends) {
      if (s == send) times.push_back(at);
    }
    return times;
  }

  // The moments of the probes to `relay`.
  std::vector<Clock::duration> probes_to(Endpoint relay) const {
    std::vector<Clock::duration> times;
    for (const auto& [at, s] : sends) {
      if (is_probe_to(s, relay)) times.push_back(at);
    }
    return times;
  }

  // The relay's echo of the latest probe to `relay`.
  std::vector<std::byte> echo(Endpoint relay) const {
    std::vector<Outgoing> all;
    for (const auto& [at, s] : sends) all.push_back(s);
    return peer::echo(all, relay);
  }

  // Every endpoint sent anything.
  std::set<Endpoint> destinations() const {
    std::set<Endpoint> all;
    for (const auto& [at, s] : sends) all.insert(s.to);
    return all;
  }
};

// Who answers at once while the peer runs: relays that echo every probe
// sent to them, and peers that answer every hello.
struct Alive {
  std::vector<Endpoint> relays;
  std::vector<Endpoint> peers;
};

// Runs every tick the peer asks for up to and including `until`, and collects
// what they do.
inline Timeline run_until(Peer& peer, Clock::time_point until, const Alive& alive = {}) {
  Timeline timeline;
  for (Clock::time_point at; (at = peer.next_tick()) <= until;) {
    Actions actions = peer.tick(at);
    for (std::size_t i = 0; i < actions.sends.size(); ++i) {
      const Outgoing send = actions.sends[i];
      Actions answer;
      if (send.data.size() == 1 && std::ranges::find(alive.relays, send.to) != alive.relays.end()) {
        answer = peer.receive(send.data, send.to, at);
      } else if (send.data == peer_datagram(PeerKind::hello) &&
                 std::ranges::find(alive.peers, send.to) != alive.peers.end()) {
        answer = peer.receive(peer_datagram(PeerKind::answer), send.to, at);
      }
      actions.sends.insert(actions.sends.end(), answer.sends.begin(), answer.sends.end());
      actions.events.insert(actions.events.end(), answer.events.begin(), answer.events.end());
    }
    for (Outgoing& send : actions.sends) {
      timeline.sends.emplace_back(at - Clock::time_point{}, std::move(send));
    }
    for (Event& event : actions.events) timeline.events.push_back(std::move(event));
  }
  return timeline;
}

// `count` moments `step` apart from `from`.
inline std::vector<Clock::duration> every(Clock::duration step, Clock::duration from, int count) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < count; ++i) times.push_back(from + i * step);
  return times;
}

}  // namespace kestrum::peer
