// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/peer.h"

#include <algorithm>

namespace kestrum::peer {

void Peer::send_to_relay(Actions& out, std::span<const std::byte> data) const {
  out.sends.push_back({.data = {data.begin(), data.end()}, .to = config_.relay});
}

void Peer::send_to_peer(Actions& out, PeerKind kind, std::string_view text) const {
  out.sends.push_back({.data = peer_datagram(kind, text), .to = peer_});
}

void Peer::connect(Actions& out) {
  if (phase_ == Phase::connected) return;
  phase_ = Phase::connected;
  out.events.emplace_back(Connected{.peer = peer_});
  for (const std::string& text : pending_) send_to_peer(out, PeerKind::message, text);
  pending_.clear();
}

Actions Peer::start(Clock::time_point now) {
  Actions out;
  send_to_relay(out, registration_datagram(config_.port));
  send_to_relay(out, probe_datagram());
  probe_deadline_ = now + kProbeTimeout;
  next_probe_ = now + kProbeInterval;
  next_refresh_ = now + kRefreshInterval;
  if (config_.target) {
    send_to_relay(out, introduction_request(config_.port, *config_.target));
    next_request_ = now + kRequestInterval;
  }
  return out;
}

Actions Peer::receive(std::span<const std::byte> data, Endpoint from, Clock::time_point now) {
  Actions out;
  if (from == config_.relay) {
    const std::optional<RelayDatagram> datagram = parse_relay_datagram(data);
    if (!datagram) return out;
    if (std::holds_alternative<ProbeEcho>(*datagram)) {
      if (probe_deadline_) out.events.emplace_back(RelayAnswered{});
      probe_deadline_.reset();
      return out;
    }
    const auto& intro = std::get<Introduction>(*datagram);
    next_request_.reset();
    out.events.emplace_back(Introduced{.peer = intro});
    const Endpoint direct{.ip = intro.ip, .port = intro.nat_port};
    if (phase_ == Phase::connected && direct == peer_) return out;
    phase_ = Phase::punching;
    peer_ = direct;
    punch_deadline_ = now + kPunchTimeout;
    next_punch_ = now + kPunchInterval;
    send_to_peer(out, PeerKind::hello);
    return out;
  }

  if (phase_ == Phase::none || from != peer_) return out;
  const std::optional<PeerDatagram> datagram = parse_peer_datagram(data);
  if (!datagram) return out;
  if (datagram->kind == PeerKind::hello) send_to_peer(out, PeerKind::answer);
  connect(out);
  if (datagram->kind == PeerKind::message) {
    out.events.emplace_back(MessageReceived{.peer = peer_, .text = std::string(datagram->text)});
  }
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
  if (now >= next_refresh_) {
    send_to_relay(out, registration_datagram(config_.port));
    if (phase_ == Phase::connected) send_to_peer(out, PeerKind::hello);  // keeps the NATs open
    next_refresh_ = now + kRefreshInterval;
  }
  if (next_request_ && now >= *next_request_) {
    send_to_relay(out, introduction_request(config_.port, *config_.target));
    next_request_ = now + kRequestInterval;
  }
  if (phase_ == Phase::punching && now >= punch_deadline_) {
    phase_ = Phase::failed;
    out.events.emplace_back(NoDirectPath{.peer = peer_});
  } else if (phase_ == Phase::punching && now >= next_punch_) {
    send_to_peer(out, PeerKind::hello);
    next_punch_ = now + kPunchInterval;
  }
  return out;
}

Actions Peer::send_message(std::string_view text) {
  Actions out;
  if (phase_ == Phase::connected) {
    send_to_peer(out, PeerKind::message, text);
  } else {
    pending_.emplace_back(text);
  }
  return out;
}

Clock::time_point Peer::next_tick() const {
  Clock::time_point next = next_refresh_;
  if (probe_deadline_) next = std::min({next, next_probe_, *probe_deadline_});
  if (next_request_) next = std::min(next, *next_request_);
  if (phase_ == Phase::punching) next = std::min({next, next_punch_, punch_deadline_});
  return next;
}

}  // namespace kestrum::peer
