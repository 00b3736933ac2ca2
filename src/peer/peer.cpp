// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include <algorithm>
#include <kestrum/peer.hpp>
#include <utility>

#include "peer/datagrams.h"
#include "peer/rendezvous.h"
#include "peer/stun.h"
#include "peer/turn_link.h"

namespace kestrum::peer {

namespace {

std::string_view as_text(std::span<const std::byte> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A broadcast hello, always sent directly.
void send_to_peer(Actions& out, Endpoint peer, PeerKind kind) {
  out.sends.push_back({.data = peer_datagram(kind), .to = peer});
}

// SplitMix64: a small generator whose every output depends on all 64 bits of
// its seed, so the probe bytes are as hard to guess as the seed.
std::uint64_t split_mix(std::uint64_t& state) {
  std::uint64_t z = state += 0x9E3779B97F4A7C15;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

// How long an introduction that was offered and not accepted is not offered
// again: a requester asks every 2 s, and an application that had no room for
// it may take it later. And the most introductions remembered for that (the
// oldest is forgotten first).
constexpr Clock::duration kOfferMemory = kPunchTimeout;
constexpr std::size_t kMaxOffers = 4096;

void send_binding_request(Actions& out, Endpoint server, const StunTransaction& transaction) {
  const auto request = stun_binding_request(transaction);
  out.sends.push_back({.data = {request.begin(), request.end()}, .to = server});
}

// Whether `address` is on `network`, an IPv4 one.
bool on_network(const LocalNetwork& network, const Address& address) {
  if (!address.is_ipv4()) return false;
  const std::array<std::uint8_t, 4> ip = address.ipv4();
  const std::uint32_t mask =
      network.prefix_length == 0 ? 0 : 0xFFFFFFFFu << (32 - network.prefix_length);
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(mask >> (24 - 8 * i));
    const auto at = static_cast<std::size_t>(i);
    if ((ip[at] & byte) != (network.address[at] & byte)) return false;
  }
  return true;
}

}  // namespace

bool describes(const Introduction& intro, Endpoint target) {
  return intro.ip == target.ip && (intro.port == target.port || intro.nat_port == target.port);
}

namespace {

// The address's octets folded into `state` through SplitMix64, 8 at a time,
// with the family apart so that an IPv4 address and the IPv6 one of the same
// leading octets differ.
std::uint64_t mix_address(std::uint64_t state, const Address& address) {
  const std::span<const std::uint8_t> octets = address.octets();
  state ^= static_cast<std::uint64_t>(address.family());
  for (std::size_t at = 0; at < octets.size(); at += 8) {
    std::uint64_t word = 0;
    for (std::size_t i = at; i < std::min(at + 8, octets.size()); ++i) word = word << 8 | octets[i];
    state ^= word;
    state = split_mix(state);
  }
  return state;
}

}  // namespace

std::size_t Peer::KeyedHash::operator()(const Endpoint& endpoint) const {
  std::uint64_t state = mix_address(key, endpoint.ip) ^ endpoint.port;
  return static_cast<std::size_t>(split_mix(state));
}

std::size_t Peer::KeyedHash::operator()(const Introduction& intro) const {
  std::uint64_t state =
      mix_address(key, intro.ip) ^ (std::uint64_t{intro.port} << 16 | intro.nat_port);
  return static_cast<std::size_t>(split_mix(state));
}

Peer::Peer(PeerConfig config)
    : config_(std::move(config)),
      random_(config_.probe_seed),
      random_ipv6_(config_.probe_seed ^ 0x1F6F1F6F1F6F1F6F),
      connections_(0, KeyedHash{.key = config_.probe_seed ^ 0xC0FFEE}),
      offers_(0, KeyedHash{.key = config_.probe_seed ^ 0x0FFE25}),
      locals_(0, KeyedHash{.key = config_.probe_seed ^ 0x10CA15}) {
  config_.relays = as_set(std::move(config_.relays));
  homes_[1].family = Address::Family::ipv6;  // as `home_of` indexes them
  for (Home& home : homes_) {
    std::ranges::copy_if(config_.relays, std::back_inserter(home.relays),
                         [&](Endpoint relay) { return relay.ip.family() == home.family; });
    // One relay of a family is its home, whatever the public address.
    if (home.relays.size() == 1) home.order = home.relays;
  }
  if (config_.turn && config_.turn->policy != RelayedPolicy::never) {
    turn_ = make_turn_link(*config_.turn, config_.turn_seed);
  }
}

Peer::Peer(Peer&& other) noexcept = default;
Peer& Peer::operator=(Peer&& other) noexcept = default;
Peer::~Peer() = default;

void Peer::set_peer_timeout(Clock::duration timeout) { config_.peer_timeout = timeout; }

void Peer::set_local_networks(std::span<const LocalNetwork> networks) {
  networks_.clear();
  for (const LocalNetwork& network : networks) {
    if (network.prefix_length > 30) continue;
    if (networks_.size() == kMaxLocalNetworks) break;
    networks_.push_back(network);
  }
}

Endpoint Peer::path(Endpoint peer, const Connection& connection) {
  return connection.local.value_or(peer);
}

void Peer::send_hello(Actions& out, Endpoint peer, Connection& connection) {
  const std::size_t turn =
      connection.local_search ? static_cast<std::size_t>(connection.hellos) % (1 + networks_.size())
                              : 0;
  ++connection.hellos;
  if (turn == 0) {
    send_on_path(out, peer, connection, peer_datagram(PeerKind::hello), now_);
    return;
  }
  const LocalNetwork& network = networks_[turn - 1];
  const std::uint32_t hosts = 0xFFFFFFFFu >> network.prefix_length;
  std::array<std::uint8_t, 4> ip = network.address;
  for (std::size_t i = 0; i < 4; ++i) ip[i] |= static_cast<std::uint8_t>(hosts >> (24 - 8 * i));
  send_to_peer(out, {.ip = ip, .port = connection.intro.port}, PeerKind::hello);
}

std::optional<Endpoint> Peer::local_peer(Endpoint from) const {
  if (std::ranges::none_of(networks_,
                           [&](const LocalNetwork& n) { return on_network(n, from.ip); })) {
    return std::nullopt;
  }
  // This peer's own broadcast hello, looped back.
  if (from.port == config_.port &&
      std::ranges::find(networks_, from.ip.ipv4(), &LocalNetwork::address) != networks_.end()) {
    return std::nullopt;
  }
  const auto found = searching_.find(from.port);
  // None, or two such peers: which one would it be?
  if (found == searching_.end() || found->second.size() != 1) return std::nullopt;
  return found->second.front();
}

bool Peer::behind_this_nat(const Connection& connection) const {
  const Address& ip = connection.intro.ip;
  // A peer at a loopback address or on a local network is reached at it;
  // local networks are IPv4 ones.
  if (networks_.empty() || connection.intro.port == 0 || connection.local || !ip.is_ipv4() ||
      ip.ipv4()[0] == 127 ||
      std::ranges::any_of(networks_, [&](const LocalNetwork& n) { return on_network(n, ip); })) {
    return false;
  }
  const std::optional<Address>& public_ip = home_of(Address::Family::ipv4).public_ip;
  return public_ip == std::nullopt || *public_ip == ip;
}

void Peer::search_locally(Endpoint peer, Connection& connection, bool on) {
  if (connection.local_search == on) return;
  connection.local_search = on;
  std::vector<Endpoint>& peers = searching_[connection.intro.port];
  if (on) {
    peers.push_back(peer);
  } else {
    std::erase(peers, peer);
    if (peers.empty()) searching_.erase(connection.intro.port);
  }
}

Clock::duration Peer::keepalive_interval() const {
  // Three keep-alives, each answered, within any timeout.
  return std::clamp(config_.peer_timeout / 3, Clock::duration(1), kRefreshInterval);
}

Peer::Home& Peer::home_of(Address::Family family) {
  return homes_[static_cast<std::size_t>(family)];
}

const Peer::Home& Peer::home_of(Address::Family family) const {
  return homes_[static_cast<std::size_t>(family)];
}

bool Peer::is_relay(Endpoint from) const {
  return std::ranges::binary_search(config_.relays, from);
}

std::byte Peer::draw_probe_byte(const Home& home) {
  std::uint64_t& state = home.family == Address::Family::ipv4 ? random_ : random_ipv6_;
  return static_cast<std::byte>(split_mix(state) >> 56);
}

void Peer::start_probing(Home& home, Actions& out, Clock::time_point now) {
  home.probe_byte = draw_probe_byte(home);
  send_to_relay(out, home.order[home.current], probe_datagram(*home.probe_byte), now);
  home.probe_deadline = now + kProbeTimeout;
  home.next_probe = now + kProbeInterval;
}

void Peer::move_to(Home& home, std::size_t index, Actions& out, Clock::time_point now) {
  home.current = index;
  home.state = RelayState::unknown;
  home.home_probe_byte.reset();
  send_to_relay(out, home.order[home.current], registration_datagram(config_.port), now);
  start_probing(home, out, now);
  home.next_refresh = now + kRefreshInterval;
}

void Peer::send_request(Actions& out, Request& request, Clock::time_point now) {
  // Only a relay of the target's family knows it; with none, nothing is sent
  // and the request runs out as unanswered ones do.
  const std::vector<Endpoint> order =
      rendezvous_order(home_of(request.target.ip.family()).relays, request.target.ip);
  if (order.empty()) return;
  const Endpoint relay = order[request.sent++ % order.size()];
  const auto datagram = introduction_request(config_.port, request.target);
  if (request.relayed && !through_turn_ && allocated()) {
    send_to(out, relay, true, {datagram.begin(), datagram.end()}, now);
  } else {
    send_to_relay(out, relay, datagram, now);
  }
}

Peer::Connection* Peer::find(Endpoint peer) {
  const auto found = connections_.find(peer);
  return found == connections_.end() ? nullptr : &found->second;
}

void Peer::schedule(Endpoint peer, Connection& connection) {
  std::optional<Clock::time_point> due;
  if (connection.phase == Phase::punching) {
    due = std::min(connection.next_punch, connection.punch_deadline);
  } else if (connection.phase == Phase::connected) {
    due = std::min(connection.next_keepalive, connection.last_heard + config_.peer_timeout);
  }
  if (due == connection.due) return;
  if (connection.due) timers_.erase({*connection.due, peer});
  connection.due = due;
  if (due) timers_.insert({*due, peer});
}

void Peer::connect(Actions& out, Endpoint peer, Connection& connection, Clock::time_point now) {
  if (connection.phase == Phase::connected) return;
  if (connection.phase == Phase::punching) end_punch(peer, connection);
  connection.phase = Phase::connected;
  connection.last_heard = now;
  // The first keep-alive at a random point of its interval, so that peers
  // connected together are not kept alive together.
  connection.next_keepalive =
      now + Clock::duration(1 + static_cast<Clock::rep>(
                                    split_mix(random_) %
                                    static_cast<std::uint64_t>(keepalive_interval().count())));
  schedule(peer, connection);
  std::erase_if(requests_, [&](const Request& r) { return describes(connection.intro, r.target); });
  out.events.emplace_back(
      Connected{.peer = peer, .relayed = through_turn_server(peer, connection)});
  for (const std::vector<std::byte>& data : connection.pending) {
    send_on_path(out, peer, connection, peer_datagram(PeerKind::message, as_text(data)), now);
  }
  connection.pending.clear();
}

void Peer::end_punch(Endpoint peer, const Connection& connection) {
  --(connection.requested ? requested_ : offered_).punching;
  std::erase(punches_, peer);
}

std::optional<Endpoint> Peer::punching_at(Endpoint from) const {
  std::optional<Endpoint> found;
  for (const Endpoint peer : punches_) {
    if (peer.ip != from.ip) continue;
    if (found) return std::nullopt;  // two: which one would it be?
    found = peer;
  }
  return found;
}

void Peer::forget(Endpoint peer, const Connection& connection) {
  if (connection.due) timers_.erase({*connection.due, peer});
  if (connection.phase == Phase::punching) end_punch(peer, connection);
  offers_.erase(connection.intro);
  if (connection.local) locals_.erase(*connection.local);
  if (connection.local_search) search_locally(peer, *find(peer), false);
  connections_.erase(peer);
}

void Peer::enqueue(Endpoint peer, Connection& connection) {
  connection.phase = Phase::waiting;
  Pool& pool = connection.requested ? requested_ : offered_;
  // Closed or started peers leave stale places; drop them before they pile up.
  if (pool.waiting.size() > 2 * connections_.size() + 16) {
    std::erase_if(pool.waiting, [&](Endpoint e) {
      const Connection* c = find(e);
      return c == nullptr || c->phase != Phase::waiting;
    });
  }
  pool.waiting.push_back(peer);
}

void Peer::start_punches(Actions& out, Clock::time_point now) {
  for (Pool* pool : {&requested_, &offered_}) {
    while (pool->punching < kMaxPunching && !pool->waiting.empty()) {
      const Endpoint peer = pool->waiting.front();
      pool->waiting.pop_front();
      Connection* connection = find(peer);
      if (connection == nullptr || connection->phase != Phase::waiting) continue;
      connection->phase = Phase::punching;
      connection->punch_deadline = now + kPunchTimeout;
      connection->next_punch = now + kPunchInterval;
      connection->hellos = 0;
      search_locally(peer, *connection, behind_this_nat(*connection));
      schedule(peer, *connection);
      send_hello(out, peer, *connection);
      ++pool->punching;
      punches_.push_back(peer);
    }
  }
}

Actions Peer::start(Clock::time_point now) {
  Actions out;
  now_ = now;
  if (turn_) {
    turn_->start(out.sends, now);
    waiting_for_turn_ = true;
    mapping_wait_ = now + kMappingWait;
  }
  for (Home& home : homes_) {
    home.next_refresh = now + kRefreshInterval;
    if (!home.order.empty() && !waits_for_turn(home)) move_to(home, 0, out, now);
  }
  return out;
}

Actions Peer::connect(Endpoint target, Clock::time_point now) {
  Actions out;
  now_ = now;
  if (std::ranges::any_of(connections_, [&](const auto& entry) {
        return entry.second.phase == Phase::connected && describes(entry.second.intro, target);
      })) {
    return out;
  }
  auto found = std::ranges::find(requests_, target, &Request::target);
  if (found == requests_.end()) {
    found =
        requests_.insert(requests_.end(), {.target = target, .sent = 0, .next = {}, .until = {}});
  }
  found->until = now + kConnectTimeout;
  send_request(out, *found, now);
  found->next = now + kRequestInterval;
  return out;
}

Actions Peer::discover(Endpoint server, const StunTransaction& transaction, Clock::time_point now) {
  Actions out;
  now_ = now;
  send_binding_request(out, server, transaction);
  // The server's family is the one whose public address it tells.
  home_of(server.ip.family()).discovery =
      Discovery{.server = server, .transaction = transaction, .sent = 1, .next = now + kStunRto};
  return out;
}

bool Peer::offered_lately(const Introduction& intro, Clock::time_point now) {
  while (!offer_order_.empty() &&
         (now - offer_order_.front().first >= kOfferMemory || offer_order_.size() >= kMaxOffers)) {
    const auto found = offers_.find(offer_order_.front().second);
    if (found != offers_.end() && found->second == offer_order_.front().first) {
      offers_.erase(found);
    }
    offer_order_.pop_front();
  }
  const auto [found, inserted] = offers_.try_emplace(intro, now);
  if (!inserted) return true;
  offer_order_.emplace_back(now, intro);
  return false;
}

void Peer::place(Home& home, Address ip, bool again, Actions& out, Clock::time_point now) {
  std::vector<Endpoint> order = rendezvous_order(home.relays, ip);
  if (home.order.empty() || order.empty() || order.front() != home.order.front()) {
    home.order = std::move(order);
    if (!home.order.empty() && !waits_for_turn(home)) move_to(home, 0, out, now);
  } else {
    // The same home: the peer stays where it is registered.
    home.current = static_cast<std::size_t>(std::ranges::find(order, home.order[home.current]) -
                                            order.begin());
    home.order = std::move(order);
    if (again && !waits_for_turn(home)) move_to(home, home.current, out, now);
  }
}

Actions Peer::receive(std::span<const std::byte> data, Endpoint from, Clock::time_point now) {
  Actions out;
  now_ = now;
  if (turn_ && from == turn_->server()) {
    std::optional<TurnData> relayed = turn_->receive(data, out.sends, now);
    after_turn(out, now);
    if (relayed) {
      receive_from(out, relayed->data, relayed->from, true, now);
      return out;
    }
    // Or perhaps the answer of a STUN server at the same endpoint.
  }
  receive_from(out, data, from, false, now);
  return out;
}

void Peer::receive_from(Actions& out, std::span<const std::byte> data, Endpoint from,
                        bool relayed, Clock::time_point now) {
  Home& home = home_of(from.ip.family());
  if (home.discovery && from == home.discovery->server && !relayed) {
    // The address of the server's family: what it saw this peer's datagrams come from.
    const auto address =
        parse_stun_binding_response(data, home.discovery->transaction, home.family);
    if (address) {
      home.discovery.reset();
      home.public_ip = address->ip;
      if (turn_ && home.family == turn_family()) stun_mapped_ = *address;
      out.events.emplace_back(PublicAddress{.address = *address});
      // Through the allocation the relays see its relayed address instead.
      const std::optional<Endpoint> relayed_address =
          through_turn(address->ip) ? turn_->relayed() : std::nullopt;
      place(home, relayed_address ? relayed_address->ip : address->ip, false, out, now);
      check_mapping(out, now);
      return;
    }
    if (!is_relay(from)) return;
  }
  if (is_relay(from)) {
    // A relay speaks its own family: `home` is the relay's.
    const std::optional<RelayDatagram> datagram = parse_relay_datagram(data, home.family);
    if (!datagram) return;
    if (const auto* echo = std::get_if<ProbeEcho>(&*datagram)) {
      // Only the byte of the probe sent to that relay makes an echo; any
      // other one-byte datagram, forged or stale, is nothing.
      if (home.order.empty()) return;
      if (from == home.order[home.current] && echo->value == home.probe_byte) {
        if (home.state != RelayState::answered) {
          out.events.emplace_back(RelayAnswered{.relay = from});
        }
        home.state = RelayState::answered;
        home.probe_deadline.reset();
        home.probe_byte.reset();
      } else if (home.current != 0 && from == home.order.front() &&
                 echo->value == home.home_probe_byte) {
        move_to(home, 0, out, now);  // home again
      }
      return;
    }
    const auto& intro = std::get<Introduction>(*datagram);
    const Endpoint peer = direct_endpoint(intro);
    if (Connection* connection = find(peer)) {
      // Accepted already, so not offered again. The relay introduces it again
      // because it is asking again: a punch that ended starts once more.
      if (connection->phase == Phase::failed) {
        enqueue(peer, *connection);
        start_punches(out, now);
      }
      return;
    }
    if (!offered_lately(intro, now)) {
      out.events.emplace_back(Offered{.peer = peer, .introduction = intro});
    }
    return;
  }

  // The accepted peer `from` is: by its endpoint, or by the other one it
  // answered from.
  Endpoint peer = from;
  Connection* connection = find(from);
  if (connection == nullptr) {
    if (const auto local = locals_.find(from); local != locals_.end()) {
      peer = local->second;
      connection = find(peer);
    }
  }
  const bool known = connection != nullptr;
  if (known && !has_peer_magic(data)) {
    receive_foreign(out, peer, *connection, data, now);
    return;
  }
  if (!known && (!has_peer_magic(data) || (networks_.empty() && punches_.empty()))) return;
  const std::optional<PeerDatagram> datagram = parse_peer_datagram(data);
  if (!datagram) return;
  const bool punch = datagram->kind == PeerKind::hello || datagram->kind == PeerKind::answer;
  if (!known) {
    // Only a hello or answer finds a peer at another endpoint: on a local
    // network, or, through the allocation, at another port of its address
    // during its punch (a NAT that maps each destination to its own port
    // sends it from there). Only through the allocation: a direct datagram
    // from another port of that address may be anyone's behind the same NAT,
    // and the relayed address is the one way to this peer that such a NAT's
    // fresh port can take.
    if (!punch) return;
    std::optional<Endpoint> found = local_peer(from);
    if (found) {
      connection = find(*found);
      // A peer connected at its public endpoint (through a NAT that hairpins)
      // moves to the local network only within its punch, as the other side,
      // which may have moved already, does: never later.
      if (connection->phase == Phase::connected && now >= connection->punch_deadline) return;
      search_locally(*found, *connection, false);
    } else if (relayed && (found = punching_at(from))) {
      connection = find(*found);
      if (connection->local) locals_.erase(*connection->local);
    } else {
      return;
    }
    peer = *found;
    connection->local = from;
    locals_.emplace(from, peer);
  }
  if (datagram->kind == PeerKind::goodbye) {
    if (connection->phase == Phase::connected) {
      forget(peer, *connection);
      out.events.emplace_back(Disconnected{.peer = peer});
    }
    return;
  }
  // Answered the way it came.
  if (datagram->kind == PeerKind::hello) {
    send_to(out, from, relayed, peer_datagram(PeerKind::answer), now);
  }
  if (connection->phase != Phase::connected) {
    // It connects the way it came.
    connection->relayed = relayed;
  } else if (punch && connection->relayed && !relayed) {
    connection->relayed = false;
    out.events.emplace_back(MovedToDirect{.peer = peer});
  }
  const bool was_punching = connection->phase == Phase::punching;
  connect(out, peer, *connection, now);
  connection->last_heard = now;
  if (datagram->kind == PeerKind::message) {
    const auto message = std::as_bytes(std::span(datagram->text));
    out.events.emplace_back(
        MessageReceived{.peer = peer, .data = {message.begin(), message.end()}});
  }
  if (was_punching) start_punches(out, now);
}

Actions Peer::accept(const Introduction& intro, Clock::time_point now) {
  Actions out;
  now_ = now;
  const Endpoint peer = direct_endpoint(intro);
  if (!is_unicast(peer)) return out;
  Connection* connection = find(peer);
  if (connection != nullptr) {
    if (connection->phase == Phase::connected) {
      std::erase_if(requests_, [&](const Request& r) { return describes(intro, r.target); });
    }
    if (connection->phase != Phase::failed) return out;
  } else {
    const bool requested = std::ranges::any_of(
        requests_, [&](const Request& r) { return describes(intro, r.target); });
    connection = &connections_
                      .emplace(peer, Connection{.intro = intro,
                                                .phase = Phase::waiting,
                                                .requested = requested,
                                                .punch_deadline = {},
                                                .next_punch = {},
                                                .last_heard = {},
                                                .next_keepalive = {},
                                                .due = {},
                                                .pending = {},
                                                .local_search = false,
                                                .hellos = 0,
                                                .local = {},
                                                .relayed = through_turn(intro.ip)})
                      .first->second;
  }
  enqueue(peer, *connection);
  start_punches(out, now);
  return out;
}

Actions Peer::close(Endpoint peer, Clock::time_point now) {
  Actions out;
  now_ = now;
  if (const Connection* connection = find(peer)) {
    if (connection->phase == Phase::connected) {
      send_on_path(out, peer, *connection, peer_datagram(PeerKind::goodbye), now);
    }
    forget(peer, *connection);
  }
  start_punches(out, now);
  return out;
}

bool Peer::run_timer(Endpoint peer, Connection& connection, Actions& out, Clock::time_point now) {
  if (connection.phase == Phase::connected) {
    if (now >= connection.last_heard + config_.peer_timeout) {
      forget(peer, connection);
      out.events.emplace_back(Disconnected{.peer = peer});
      return false;
    }
    if (now >= connection.next_keepalive) {
      send_on_path(out, peer, connection, peer_datagram(PeerKind::hello), now);  // keeps NATs open
      // And one directly, whose answer moves a relayed connection to the direct path.
      if (connection.relayed) {
        send_to(out, path(peer, connection), false, peer_datagram(PeerKind::hello), now);
      }
      connection.next_keepalive = now + keepalive_interval();
    }
  } else if (connection.phase == Phase::punching) {
    if (now >= connection.punch_deadline) {
      connection.phase = Phase::failed;
      end_punch(peer, connection);
      out.events.emplace_back(NoDirectPath{.peer = peer});
      punch_through_turn(peer, connection, out, now);
    } else if (now >= connection.next_punch) {
      send_hello(out, peer, connection);
      // On the punch's own grid, so that a late tick shifts no later hello;
      // the slots it missed are skipped, not sent at once in a burst.
      do {
        connection.next_punch += kPunchInterval;
      } while (connection.next_punch <= now);
    }
  }
  schedule(peer, connection);
  return true;
}

void Peer::tick_home(Home& home, Actions& out, Clock::time_point now) {
  const bool set = home.order.size() > 1;
  if (home.probe_deadline && now >= *home.probe_deadline) {
    home.probe_deadline.reset();
    home.probe_byte.reset();
    if (home.state != RelayState::unreachable) {
      out.events.emplace_back(RelayUnreachable{.relay = home.order[home.current]});
    }
    home.state = RelayState::unreachable;
    if (set) move_to(home, (home.current + 1) % home.order.size(), out, now);
  } else if (home.probe_deadline && now >= home.next_probe) {
    send_to_relay(out, home.order[home.current], registration_datagram(config_.port), now);
    send_to_relay(out, home.order[home.current], probe_datagram(*home.probe_byte), now);
    home.next_probe = now + kProbeInterval;
  }
  // Every refresh is also a probe, so that a relay that falls silent is
  // noticed within kRefreshInterval + kProbeTimeout, and one that comes back
  // within kRefreshInterval; away from home, home is probed too.
  if (now < home.next_refresh) return;
  home.next_refresh = now + kRefreshInterval;
  if (home.order.empty() || waits_for_turn(home)) return;
  const Endpoint relay = home.order[home.current];
  send_to_relay(out, relay, registration_datagram(config_.port), now);
  if (home.state == RelayState::unreachable) {
    // Silent already: one probe, whose echo says it is back.
    home.probe_byte = draw_probe_byte(home);
    send_to_relay(out, relay, probe_datagram(*home.probe_byte), now);
  } else if (!home.probe_deadline) {
    start_probing(home, out, now);
  }
  if (set && home.current != 0) {
    home.home_probe_byte = draw_probe_byte(home);
    send_to_relay(out, home.order.front(), probe_datagram(*home.home_probe_byte), now);
  }
}

void Peer::tick_discovery(Home& home, Actions& out, Clock::time_point now) {
  std::optional<Discovery>& discovery = home.discovery;
  if (!discovery || now < discovery->next) return;
  if (discovery->sent == kStunRequests) {
    out.events.emplace_back(StunUnanswered{.server = discovery->server});
    discovery.reset();
    // Nothing to compare the TURN server's mapping with.
    if (waiting_for_turn_ && allocated() && home.family == turn_family()) {
      stop_waiting(false, out, now);
    }
  } else {
    send_binding_request(out, discovery->server, discovery->transaction);
    const int sent = ++discovery->sent;
    discovery->next = now + (sent == kStunRequests ? kStunLastWait : kStunRto * (1 << (sent - 1)));
  }
}

Actions Peer::tick(Clock::time_point now) {
  Actions out;
  now_ = now;
  if (turn_) {
    turn_->tick(out.sends, now);
    after_turn(out, now);
    if (waiting_for_turn_ && config_.turn->policy == RelayedPolicy::fallback &&
        now >= mapping_wait_) {
      stop_waiting(false, out, now);
    }
  }
  for (Home& home : homes_) {
    if (!home.relays.empty()) tick_home(home, out, now);
  }
  for (Home& home : homes_) tick_discovery(home, out, now);
  std::erase_if(requests_, [&](const Request& request) {
    if (now < request.until) return false;
    out.events.emplace_back(NoDirectPath{.peer = request.target});
    return true;
  });
  for (Request& request : requests_) {
    if (now < request.next) continue;
    send_request(out, request, now);
    request.next = now + kRequestInterval;
  }
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const Endpoint peer = timers_.begin()->second;
    Connection& connection = connections_.at(peer);
    timers_.erase(timers_.begin());
    connection.due.reset();
    (void)run_timer(peer, connection, out, now);
  }
  start_punches(out, now);
  return out;
}

std::variant<Actions, SendError> Peer::send(Endpoint peer, std::span<const std::byte> data) {
  Connection* connection = find(peer);
  if (connection == nullptr) return SendError::not_accepted;
  if (data.size() > kMaxMessage) return SendError::too_long;
  Actions out;
  if (connection->phase == Phase::connected) {
    send_on_path(out, peer, *connection, peer_datagram(PeerKind::message, as_text(data)), now_);
  } else if (connection->pending.size() == kMaxPending) {
    return SendError::queue_full;
  } else {
    connection->pending.emplace_back(data.begin(), data.end());
  }
  return out;
}

void Peer::receive_foreign(Actions& out, Endpoint peer, Connection& connection,
                           std::span<const std::byte> data, Clock::time_point now) {
  if (connection.phase != Phase::connected || data.size() > kMaxMessage) return;
  connection.last_heard = now;
  out.events.emplace_back(DatagramReceived{.peer = peer, .data = {data.begin(), data.end()}});
}

std::variant<Actions, SendError> Peer::send_datagram(Endpoint peer,
                                                     std::span<const std::byte> data) {
  const Connection* connection = find(peer);
  if (connection == nullptr) return SendError::not_accepted;
  if (connection->phase != Phase::connected) return SendError::not_connected;
  if (data.size() > kMaxMessage) return SendError::too_long;
  if (has_peer_magic(data)) return SendError::own_header;
  Actions out;
  // To where the peer is reached: its local endpoint once found on a local
  // network, through the allocation when relayed.
  send_on_path(out, peer, *connection, {data.begin(), data.end()}, now_);
  return out;
}

bool Peer::accepted(Endpoint peer) const { return connections_.contains(peer); }

bool Peer::has_relays(Address::Family family) const { return !home_of(family).relays.empty(); }

Clock::time_point Peer::next_tick() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Home& home : homes_) {
    if (!home.relays.empty()) next = std::min(next, home.next_refresh);
    if (home.probe_deadline) next = std::min({next, home.next_probe, *home.probe_deadline});
    if (home.discovery) next = std::min(next, home.discovery->next);
  }
  for (const Request& request : requests_) next = std::min({next, request.next, request.until});
  if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
  if (turn_) next = std::min(next, turn_->next_tick());
  if (waiting_for_turn_ && config_.turn->policy == RelayedPolicy::fallback) {
    next = std::min(next, mapping_wait_);
  }
  return next;
}

}  // namespace kestrum::peer
