// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <algorithm>
#include <kestrum/peer.hpp>
#include <utility>

#include "peer/datagrams.h"
#include "peer/rendezvous.h"
#include "peer/stun.h"

namespace kestrum::peer {

namespace {

std::string_view as_text(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

void send_to_peer(Actions& out, Endpoint peer, PeerKind kind, std::string_view payload = {}) {
  out.sends.push_back({.data = peer_datagram(kind, payload), .to = peer});
}

void send_to_relay(Actions& out, Endpoint relay, std::span<const std::byte> data) {
  out.sends.push_back({.data = {data.begin(), data.end()}, .to = relay});
}

// SplitMix64: a small generator whose every output depends on all 64 bits of
// its seed, so the probe bytes are as hard to guess as the seed.
std::uint64_t split_mix(std::uint64_t& state) {
  std::uint64_t z = state += 0x9E3779B97F4A7C15;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

void send_binding_request(Actions& out, Endpoint server, const StunTransaction& transaction) {
  const auto request = stun_binding_request(transaction);
  out.sends.push_back({.data = {request.begin(), request.end()}, .to = server});
}

}  // namespace

bool describes(const Introduction& intro, Endpoint target) {
  return intro.ip == target.ip && (intro.port == target.port || intro.nat_port == target.port);
}

Peer::Peer(PeerConfig config) : config_(std::move(config)), random_(config_.probe_seed) {
  config_.relays = as_set(std::move(config_.relays));
  // One relay is everyone's home, whatever the public address.
  if (config_.relays.size() == 1) order_ = config_.relays;
}

bool Peer::is_relay(Endpoint from) const {
  return std::ranges::binary_search(config_.relays, from);
}

std::byte Peer::draw_probe_byte() { return static_cast<std::byte>(split_mix(random_) >> 56); }

void Peer::move_to(std::size_t index, Actions& out, Clock::time_point now) {
  current_ = index;
  answered_ = false;
  home_probe_byte_.reset();
  probe_byte_ = draw_probe_byte();
  send_to_relay(out, order_[current_], registration_datagram(config_.port));
  send_to_relay(out, order_[current_], probe_datagram(*probe_byte_));
  probe_deadline_ = now + kProbeTimeout;
  next_probe_ = now + kProbeInterval;
  next_refresh_ = now + kRefreshInterval;
}

void Peer::send_request(Actions& out, Request& request) {
  const std::vector<Endpoint> order = rendezvous_order(config_.relays, request.target.ip);
  if (order.empty()) return;
  send_to_relay(out, order[request.sent++ % order.size()],
                introduction_request(config_.port, request.target));
}

Peer::Connection* Peer::find(Endpoint peer) {
  const auto found = std::ranges::find(connections_, peer, &Connection::peer);
  return found == connections_.end() ? nullptr : &*found;
}

void Peer::connect(Actions& out, Connection& connection) {
  if (connection.phase == Phase::connected) return;
  connection.phase = Phase::connected;
  std::erase_if(requests_, [&](const Request& r) { return describes(connection.intro, r.target); });
  out.events.emplace_back(Connected{.peer = connection.peer});
  for (const std::vector<std::byte>& data : connection.pending) {
    send_to_peer(out, connection.peer, PeerKind::message, as_text(data));
  }
  connection.pending.clear();
}

void Peer::start_punches(Actions& out, Clock::time_point now) {
  auto punching = static_cast<std::size_t>(
      std::ranges::count(connections_, Phase::punching, &Connection::phase));
  for (Connection& connection : connections_) {
    if (punching == kMaxPunching) return;
    if (connection.phase != Phase::waiting) continue;
    connection.phase = Phase::punching;
    connection.punch_deadline = now + kPunchTimeout;
    connection.next_punch = now + kPunchInterval;
    send_to_peer(out, connection.peer, PeerKind::hello);
    ++punching;
  }
}

Actions Peer::start(Clock::time_point now) {
  Actions out;
  next_refresh_ = now + kRefreshInterval;
  next_keepalive_ = now + kRefreshInterval;
  if (!order_.empty()) move_to(0, out, now);
  return out;
}

Actions Peer::connect(Endpoint target, Clock::time_point now) {
  Actions out;
  if (std::ranges::any_of(connections_, [&](const Connection& c) {
        return c.phase == Phase::connected && describes(c.intro, target);
      })) {
    return out;
  }
  auto found = std::ranges::find(requests_, target, &Request::target);
  if (found == requests_.end()) {
    found = requests_.insert(requests_.end(), {.target = target, .sent = 0, .next = {}});
  }
  send_request(out, *found);
  found->next = now + kRequestInterval;
  return out;
}

Actions Peer::discover(Endpoint server, const StunTransaction& transaction, Clock::time_point now) {
  Actions out;
  send_binding_request(out, server, transaction);
  discovery_ =
      Discovery{.server = server, .transaction = transaction, .sent = 1, .next = now + kStunRto};
  return out;
}

Actions Peer::receive(std::span<const std::byte> data, Endpoint from, Clock::time_point now) {
  Actions out;
  if (discovery_ && from == discovery_->server) {
    if (const auto address = parse_stun_binding_response(data, discovery_->transaction)) {
      discovery_.reset();
      out.events.emplace_back(PublicAddress{.address = *address});
      std::vector<Endpoint> order = rendezvous_order(config_.relays, address->ip);
      if (order_.empty() || order.front() != order_.front()) {
        order_ = std::move(order);
        if (!order_.empty()) move_to(0, out, now);
      } else {
        // The same home: the peer stays where it is registered.
        current_ =
            static_cast<std::size_t>(std::ranges::find(order, order_[current_]) - order.begin());
        order_ = std::move(order);
      }
      return out;
    }
    if (!is_relay(from)) return out;
  }
  if (is_relay(from)) {
    const std::optional<RelayDatagram> datagram = parse_relay_datagram(data);
    if (!datagram) return out;
    if (const auto* echo = std::get_if<ProbeEcho>(&*datagram)) {
      // Only the byte of the probe sent to that relay makes an echo; any
      // other one-byte datagram, forged or stale, is nothing.
      if (order_.empty()) return out;
      if (from == order_[current_] && echo->value == probe_byte_) {
        if (probe_deadline_ && !answered_) out.events.emplace_back(RelayAnswered{.relay = from});
        answered_ = true;
        probe_deadline_.reset();
        probe_byte_.reset();
      } else if (current_ != 0 && from == order_.front() && echo->value == home_probe_byte_) {
        move_to(0, out, now);  // home again
      }
      return out;
    }
    const auto& intro = std::get<Introduction>(*datagram);
    out.events.emplace_back(Offered{.peer = direct_endpoint(intro), .introduction = intro});
    return out;
  }

  Connection* connection = find(from);
  if (connection == nullptr || connection->phase == Phase::waiting) return out;
  const std::optional<PeerDatagram> datagram = parse_peer_datagram(data);
  if (!datagram) return out;
  if (datagram->kind == PeerKind::hello) send_to_peer(out, connection->peer, PeerKind::answer);
  const bool was_punching = connection->phase == Phase::punching;
  connect(out, *connection);
  if (datagram->kind == PeerKind::message) {
    const auto message = std::as_bytes(std::span(datagram->text));
    out.events.emplace_back(
        MessageReceived{.peer = connection->peer, .data = {message.begin(), message.end()}});
  }
  if (was_punching) start_punches(out, now);
  return out;
}

Actions Peer::accept(const Introduction& intro, Clock::time_point now) {
  Actions out;
  const Endpoint peer = direct_endpoint(intro);
  if (!is_unicast(peer)) return out;
  if (Connection* connection = find(peer)) {
    if (connection->phase == Phase::connected) {
      std::erase_if(requests_, [&](const Request& r) { return describes(intro, r.target); });
    }
    if (connection->phase != Phase::failed) return out;
    connection->phase = Phase::waiting;
  } else {
    connections_.push_back({.peer = peer,
                            .intro = intro,
                            .phase = Phase::waiting,
                            .punch_deadline = {},
                            .next_punch = {},
                            .pending = {}});
  }
  start_punches(out, now);
  return out;
}

Actions Peer::close(Endpoint peer, Clock::time_point now) {
  Actions out;
  std::erase_if(connections_, [&](const Connection& c) { return c.peer == peer; });
  start_punches(out, now);
  return out;
}

Actions Peer::tick(Clock::time_point now) {
  Actions out;
  const bool set = order_.size() > 1;
  if (probe_deadline_ && now >= *probe_deadline_) {
    probe_deadline_.reset();
    probe_byte_.reset();
    out.events.emplace_back(RelayUnreachable{.relay = order_[current_]});
    if (set) move_to((current_ + 1) % order_.size(), out, now);
  } else if (probe_deadline_ && now >= next_probe_) {
    send_to_relay(out, order_[current_], registration_datagram(config_.port));
    send_to_relay(out, order_[current_], probe_datagram(*probe_byte_));
    next_probe_ = now + kProbeInterval;
  }
  const bool refresh = now >= next_refresh_;
  if (refresh) {
    next_refresh_ = now + kRefreshInterval;
    if (!order_.empty()) send_to_relay(out, order_[current_], registration_datagram(config_.port));
  }
  // In a set every refresh is also a probe, so that a silent relay is left
  // within kRefreshInterval + kProbeTimeout; away from home, home is probed too.
  if (refresh && set) {
    if (!probe_deadline_) {
      probe_byte_ = draw_probe_byte();
      send_to_relay(out, order_[current_], probe_datagram(*probe_byte_));
      probe_deadline_ = now + kProbeTimeout;
      next_probe_ = now + kProbeInterval;
    }
    if (current_ != 0) {
      home_probe_byte_ = draw_probe_byte();
      send_to_relay(out, order_.front(), probe_datagram(*home_probe_byte_));
    }
  }
  if (discovery_ && now >= discovery_->next) {
    if (discovery_->sent == kStunRequests) {
      discovery_.reset();
      out.events.emplace_back(StunUnanswered{});
    } else {
      send_binding_request(out, discovery_->server, discovery_->transaction);
      const int sent = ++discovery_->sent;
      discovery_->next =
          now + (sent == kStunRequests ? kStunLastWait : kStunRto * (1 << (sent - 1)));
    }
  }
  for (Request& request : requests_) {
    if (now < request.next) continue;
    send_request(out, request);
    request.next = now + kRequestInterval;
  }
  const bool keepalive = now >= next_keepalive_;
  if (keepalive) next_keepalive_ = now + kRefreshInterval;
  bool punch_ended = false;
  for (Connection& connection : connections_) {
    if (connection.phase == Phase::connected && keepalive) {
      send_to_peer(out, connection.peer, PeerKind::hello);  // keeps the NATs open
    } else if (connection.phase == Phase::punching && now >= connection.punch_deadline) {
      connection.phase = Phase::failed;
      punch_ended = true;
      out.events.emplace_back(NoDirectPath{.peer = connection.peer});
    } else if (connection.phase == Phase::punching && now >= connection.next_punch) {
      send_to_peer(out, connection.peer, PeerKind::hello);
      connection.next_punch = now + kPunchInterval;
    }
  }
  if (punch_ended) start_punches(out, now);
  return out;
}

std::variant<Actions, SendError> Peer::send(Endpoint peer, std::span<const std::byte> data) {
  Connection* connection = find(peer);
  if (connection == nullptr) return SendError::not_accepted;
  if (data.size() > kMaxMessage) return SendError::too_long;
  Actions out;
  if (connection->phase == Phase::connected) {
    send_to_peer(out, peer, PeerKind::message, as_text(data));
  } else if (connection->pending.size() == kMaxPending) {
    return SendError::queue_full;
  } else {
    connection->pending.emplace_back(data.begin(), data.end());
  }
  return out;
}

bool Peer::accepted(Endpoint peer) const {
  return std::ranges::find(connections_, peer, &Connection::peer) != connections_.end();
}

Clock::time_point Peer::next_tick() const {
  Clock::time_point next = std::min(next_refresh_, next_keepalive_);
  if (probe_deadline_) next = std::min({next, next_probe_, *probe_deadline_});
  if (discovery_) next = std::min(next, discovery_->next);
  for (const Request& request : requests_) next = std::min(next, request.next);
  for (const Connection& connection : connections_) {
    if (connection.phase == Phase::punching) {
      next = std::min({next, connection.next_punch, connection.punch_deadline});
    }
  }
  return next;
}

}  // namespace kestrum::peer
