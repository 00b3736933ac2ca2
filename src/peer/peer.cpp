// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <algorithm>
#include <kestrum/peer.hpp>

#include "peer/datagrams.h"
#include "peer/stun.h"

namespace kestrum::peer {

namespace {

std::string_view as_text(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

void send_to_peer(Actions& out, Endpoint peer, PeerKind kind, std::string_view payload = {}) {
  out.sends.push_back({.data = peer_datagram(kind, payload), .to = peer});
}

void send_binding_request(Actions& out, Endpoint server, const StunTransaction& transaction) {
  const auto request = stun_binding_request(transaction);
  out.sends.push_back({.data = {request.begin(), request.end()}, .to = server});
}

}  // namespace

bool describes(const Introduction& intro, Endpoint target) {
  return intro.ip == target.ip && (intro.port == target.port || intro.nat_port == target.port);
}

void Peer::send_to_relay(Actions& out, std::span<const std::byte> data) const {
  out.sends.push_back({.data = {data.begin(), data.end()}, .to = config_.relay});
}

Peer::Connection* Peer::find(Endpoint peer) {
  const auto found = std::ranges::find(connections_, peer, &Connection::peer);
  return found == connections_.end() ? nullptr : &*found;
}

void Peer::connect(Actions& out, Connection& connection) {
  if (connection.phase == Phase::connected) return;
  connection.phase = Phase::connected;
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
  send_to_relay(out, registration_datagram(config_.port));
  send_to_relay(out, probe_datagram());
  probe_deadline_ = now + kProbeTimeout;
  next_probe_ = now + kProbeInterval;
  next_refresh_ = now + kRefreshInterval;
  return out;
}

Actions Peer::connect(Endpoint target, Clock::time_point now) {
  Actions out;
  send_to_relay(out, introduction_request(config_.port, target));
  const auto found = std::ranges::find(requests_, target, &Request::target);
  if (found == requests_.end()) {
    requests_.push_back({.target = target, .next = now + kRequestInterval});
  } else {
    found->next = now + kRequestInterval;
  }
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
      return out;
    }
    if (from != config_.relay) return out;
  }
  if (from == config_.relay) {
    const std::optional<RelayDatagram> datagram = parse_relay_datagram(data);
    if (!datagram) return out;
    if (std::holds_alternative<ProbeEcho>(*datagram)) {
      if (probe_deadline_) out.events.emplace_back(RelayAnswered{});
      probe_deadline_.reset();
      return out;
    }
    const auto& intro = std::get<Introduction>(*datagram);
    std::erase_if(requests_, [&](const Request& r) { return describes(intro, r.target); });
    out.events.emplace_back(Offered{.peer = intro});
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
  if (Connection* connection = find(peer)) {
    if (connection->phase != Phase::failed) return out;
    connection->phase = Phase::waiting;
  } else {
    connections_.push_back({.peer = peer,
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
  if (probe_deadline_ && now >= *probe_deadline_) {
    probe_deadline_.reset();
    out.events.emplace_back(RelayUnreachable{});
  } else if (probe_deadline_ && now >= next_probe_) {
    send_to_relay(out, registration_datagram(config_.port));
    send_to_relay(out, probe_datagram());
    next_probe_ = now + kProbeInterval;
  }
  const bool refresh = now >= next_refresh_;
  if (refresh) {
    send_to_relay(out, registration_datagram(config_.port));
    next_refresh_ = now + kRefreshInterval;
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
    send_to_relay(out, introduction_request(config_.port, request.target));
    request.next = now + kRequestInterval;
  }
  bool punch_ended = false;
  for (Connection& connection : connections_) {
    if (connection.phase == Phase::connected && refresh) {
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

Clock::time_point Peer::next_tick() const {
  Clock::time_point next = next_refresh_;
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
