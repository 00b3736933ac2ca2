// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The part of `Peer` that uses its TURN server: what goes through the
// allocation, the allocation's events, the detection of a NAT that maps
// each destination to its own port, and the fallback after a failed punch.
#include <algorithm>
#include <kestrum/peer.hpp>

#include "peer/datagrams.h"
#include "peer/turn_link.h"

namespace kestrum::peer {

bool Peer::allocated() const { return turn_ && turn_->state() == TurnLink::State::allocated; }

// The allocation's relayed address is of the server's family (the client
// refuses any other), so the family is fixed from the start.
Address::Family Peer::turn_family() const { return turn_->server().ip.family(); }

bool Peer::through_turn(const Address& to) const {
  return through_turn_ && to.family() == turn_family();
}

bool Peer::waits_for_turn(const Home& home) const {
  return waiting_for_turn_ && home.family == turn_family();
}

void Peer::send_to(Actions& out, Endpoint to, bool relayed, std::vector<std::byte> data,
                   Clock::time_point now) {
  // The allocation relays only to its own family; the other goes directly.
  if (relayed && allocated() && to.ip.family() == turn_family()) {
    turn_->send(to, data, out.sends, now);
  } else {
    out.sends.push_back({.data = std::move(data), .to = to});
  }
}

void Peer::send_to_relay(Actions& out, Endpoint relay, std::span<const std::byte> data,
                         Clock::time_point now) {
  if (waits_for_turn(home_of(relay.ip.family()))) return;
  send_to(out, relay, through_turn(relay.ip), {data.begin(), data.end()}, now);
}

void Peer::send_on_path(Actions& out, Endpoint peer, const Connection& connection,
                        std::vector<std::byte> data, Clock::time_point now) {
  send_to(out, path(peer, connection), connection.relayed, std::move(data), now);
}

bool Peer::through_turn_server(Endpoint peer, const Connection& connection) const {
  if (connection.relayed) return true;
  if (!turn_) return false;
  // Another peer's allocation on the same server: at its address, or at the
  // address of this peer's own relayed address.
  const Endpoint at = path(peer, connection);
  const std::optional<Endpoint> relayed = turn_->relayed();
  return at.ip == turn_->server().ip || (relayed && at.ip == relayed->ip);
}

void Peer::after_turn(Actions& out, Clock::time_point now) {
  if (turn_reported_ == TurnReport::failed) return;
  const TurnLink::State state = turn_->state();
  if (state == TurnLink::State::allocated && turn_->relayed() &&
      turn_reported_ == TurnReport::none) {
    turn_reported_ = TurnReport::allocated;
    out.events.emplace_back(
        TurnAllocated{.relayed = *turn_->relayed(), .server = turn_->server()});
    // The relays of its family may answer through it.
    std::vector<Address> permitted;
    for (const Endpoint relay : home_of(turn_family()).relays) {
      if (std::ranges::find(permitted, relay.ip) != permitted.end()) continue;
      permitted.push_back(relay.ip);
      turn_->permit(relay.ip, out.sends, now);
    }
    if (config_.turn->policy == RelayedPolicy::always) {
      stop_waiting(true, out, now);
    } else if (!home_of(turn_family()).discovery && !stun_mapped_) {
      stop_waiting(false, out, now);  // no STUN answer to compare with
    }
    check_mapping(out, now);
  } else if (state == TurnLink::State::failed) {
    turn_reported_ = TurnReport::failed;
    out.events.emplace_back(TurnFailed{
        .server = turn_->server(),
        .error = turn_->timed_out() ? std::string() : std::string(turn_->failure())});
    if (through_turn_) {
      // Lost: directly from now on, at the home of the public address if known.
      through_turn_ = false;
      Home& home = home_of(turn_family());
      if (home.public_ip) {
        place(home, *home.public_ip, true, out, now);
      } else if (!home.order.empty()) {
        move_to(home, home.current, out, now);
      }
    }
    // Directly, then, whatever the policy: a peer registered nowhere is no use.
    stop_waiting(false, out, now);
  }
}

void Peer::register_through_turn(Actions& out, Clock::time_point now) {
  if (!turn_->relayed()) return;
  through_turn_ = true;
  // The relays of its family see the relayed address, which may have another
  // home; the other family's stay as they are.
  Home& home = home_of(turn_family());
  if (home.relays.size() > 1 && home.public_ip == std::nullopt) return;  // a set waits for STUN
  place(home, turn_->relayed()->ip, true, out, now);
}

void Peer::stop_waiting(bool through, Actions& out, Clock::time_point now) {
  const bool waited = waiting_for_turn_;
  waiting_for_turn_ = false;
  // Only the allocation's family waited.
  Home& home = home_of(turn_family());
  if (waited && !through && !home.order.empty()) move_to(home, home.current, out, now);
  if (through && !through_turn_) register_through_turn(out, now);
  if (!waited) return;
  // The requests held back while it waited go now, after the registration.
  for (Request& request : requests_) {
    if (request.target.ip.family() != home.family) continue;
    send_request(out, request, now);
    request.next = now + kRequestInterval;
  }
}

void Peer::check_mapping(Actions& out, Clock::time_point now) {
  if (mapping_checked_ || !stun_mapped_ || !allocated() || !turn_->mapped()) return;
  mapping_checked_ = true;
  const Endpoint turn_mapped = *turn_->mapped();
  const bool per_destination = turn_mapped != *stun_mapped_;
  if (per_destination) {
    out.events.emplace_back(
        MappingPerDestination{.stun_port = stun_mapped_->port, .turn_port = turn_mapped.port});
  }
  if (config_.turn->policy == RelayedPolicy::fallback) stop_waiting(per_destination, out, now);
}

void Peer::punch_through_turn(Endpoint peer, Connection& connection, Actions& out,
                              Clock::time_point now) {
  if (config_.turn->policy != RelayedPolicy::fallback || through_turn_ || connection.relayed ||
      !connection.requested || !allocated() || connection.intro.ip.family() != turn_family()) {
    return;
  }
  // The target is asked for again through the allocation, so that the relay
  // introduces it to the relayed address, and punched from there.
  connection.relayed = true;
  bool asked = false;
  for (Request& request : requests_) {
    if (!describes(connection.intro, request.target)) continue;
    request.relayed = true;
    send_request(out, request, now);
    request.next = now + kRequestInterval;
    asked = true;
  }
  if (!asked) {
    Request& request = requests_.emplace_back(
        Request{.target = {.ip = connection.intro.ip, .port = connection.intro.port},
                .sent = 0,
                .next = now + kRequestInterval,
                .until = now + kConnectTimeout,
                .relayed = true});
    send_request(out, request, now);
  }
  enqueue(peer, connection);
}

Actions Peer::stop(Clock::time_point now) {
  Actions out;
  now_ = now;
  if (turn_ && turn_->state() != TurnLink::State::idle) turn_->stop(out.sends, now);
  return out;
}

}  // namespace kestrum::peer
