// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/handler.h"

#include <array>
#include <cstring>
#include <optional>

#include "base/ipv6_format.h"
#include "base/wire.h"
#include "logging/log.h"

namespace kestrum {
namespace {

// What differs between the two sockets, for `serve`: the types, the parts
// of `RelayState` that are the family's own, where a request keeps its
// target, and the replies' shape.
struct Ipv4Socket {
  using Address = Ipv4;
  using Datagram = kestrum::Datagram;
  using Reply = kestrum::Reply;
  using Registry = Connections;
  static constexpr std::size_t kRequestSize = kestrum::kRequestSize;
  static constexpr std::size_t kTargetPortOffset = 6;

  static Registry& registry(RelayState& relay) { return relay.connections; }
  static std::size_t other_clients(const RelayState& relay) {
    return relay.connections6.client_count();
  }
  static LocalAddresses& local(RelayState& relay) { return relay.local; }
  static RelayCounters& counters(RelayState& relay) { return relay.counters; }

  // The source when it is one of the family's endpoints.
  static const sockaddr_in* source(const Datagram& datagram) {
    if (datagram.source.ss_family != AF_INET) return nullptr;
    return &reinterpret_cast<const sockaddr_in&>(datagram.source);
  }
  static Address address(const sockaddr_in& source) { return to_ipv4(source.sin_addr); }
  static std::uint16_t port(const sockaddr_in& source) { return ntohs(source.sin_port); }
  static sockaddr_in endpoint(Address ip, std::uint16_t port) { return to_sockaddr(ip, port); }
  static Address target(std::span<const std::byte> request) { return request_target_ip(request); }

  // An introduction to `to` from `from`: the peer's declared port, its
  // NAT-mapped port, its address.
  static Reply introduction(const sockaddr_in& to, Address from, std::uint16_t port,
                            std::uint16_t nat_port, Address ip) {
    return Reply{.to = to,
                 .from = from,
                 .size = kIntroductionSize,
                 .bytes = encode_introduction(port, nat_port, ip)};
  }
};

struct Ipv6Socket {
  using Address = Ipv6;
  using Datagram = Datagram6;
  using Reply = Reply6;
  using Registry = Connections6;
  static constexpr std::size_t kRequestSize = kRequest6Size;
  static constexpr std::size_t kTargetPortOffset = 18;

  static Registry& registry(RelayState& relay) { return relay.connections6; }
  static std::size_t other_clients(const RelayState& relay) {
    return relay.connections.client_count();
  }
  static LocalAddresses6& local(RelayState& relay) { return relay.local6; }
  static RelayCounters::Ipv6Counters& counters(RelayState& relay) { return relay.counters.ipv6; }

  // An IPv4-mapped source is an IPv4 endpoint, the other socket's.
  static const sockaddr_in6* source(const Datagram& datagram) {
    if (datagram.source.sin6_family != AF_INET6) return nullptr;
    if (is_ipv4_mapped(to_ipv6(datagram.source.sin6_addr))) return nullptr;
    return &datagram.source;
  }
  static Address address(const sockaddr_in6& source) { return to_ipv6(source.sin6_addr); }
  static std::uint16_t port(const sockaddr_in6& source) { return ntohs(source.sin6_port); }
  static sockaddr_in6 endpoint(const Address& ip, std::uint16_t port) {
    return to_sockaddr6(ip, port);
  }
  static Address target(std::span<const std::byte> request) { return request6_target_ip(request); }

  static Reply introduction(const sockaddr_in6& to, const Address& from, std::uint16_t port,
                            std::uint16_t nat_port, const Address& ip) {
    Reply reply{.to = to, .from = from, .size = kIntroduction6Size, .bytes = {}};
    const Introduction6Bytes bytes = encode_introduction6(port, nat_port, ip);
    std::memcpy(reply.bytes.data(), bytes.data(), bytes.size());
    return reply;
  }
};

// The handler, the same for both sockets; `Socket` is one of the two above.
template <class Socket>
void serve(RelayState& relay, const typename Socket::Datagram& datagram, Clock::time_point now,
           std::vector<typename Socket::Reply>& replies) {
  using Address = typename Socket::Address;
  using Reply = typename Socket::Reply;
  const std::span<const std::byte> data = datagram.bytes;
  typename Socket::Registry& connections = Socket::registry(relay);
  Budget& budget = relay.budget;
  auto& counters = Socket::counters(relay);
  const auto* const source_address = Socket::source(datagram);
  if (source_address == nullptr) return;
  const auto& source = *source_address;
  const Address sender_ip = Socket::address(source);
  const std::uint16_t sender_nat_port = Socket::port(source);
  // The budget comes first, so that even datagrams forged to come from the
  // relay itself cost their sender and cannot flood the log.
  if (!budget.admit(sender_ip, sender_nat_port, now)) {
    counters.budget_drops.add();
    return;
  }
  if (is_own(relay.own, sender_ip, sender_nat_port, datagram.destination)) {
    log_caused(now, LogLevel::warn, kTarget, "ignored packet from own address {}:{}",
               host_text(sender_ip), sender_nat_port);
    return;
  }
  // A reply to the sender is paid for by the sender.
  const auto answer = [&](const Reply& reply) {
    if (budget.admit(sender_ip, sender_nat_port, now)) {
      replies.push_back(reply);
    } else {
      counters.budget_drops.add();
    }
  };

  switch (data.size()) {
    case kProbeSize: {
      counters.probes.add();
      Reply echo{.to = source, .from = datagram.local, .size = 1, .bytes = {}};
      echo.bytes[0] = data[0];
      answer(echo);
      return;
    }
    case kRegistrationSize:
      counters.registrations.add();
      break;
    case Socket::kRequestSize:
      counters.introduction_requests.add();
      break;
    default:
      counters.invalid_lengths.add();
      log_caused(now, LogLevel::warn, kTarget, "ignored packet of invalid length {} from {}:{}",
                 data.size(), host_text(sender_ip), sender_nat_port);
      return;
  }

  const std::uint16_t sender_port = read_u16(data, 0);
  // A client the registry has no room for is still served as one that is
  // not registered: its request is looked up and introduced all the same.
  switch (add_connection(connections, sender_ip, sender_port, sender_nat_port, now,
                         Socket::local(relay).number(datagram.local),
                         Socket::other_clients(relay))) {
    case Registration::created:
      counters.clients.add();
      counters.addresses.set(connections.address_count());
      break;
    case Registration::refused:
      counters.registrations_refused.add();
      break;
    case Registration::refreshed:
      break;
  }
  if (data.size() == kRegistrationSize) return;

  const Address target_ip = Socket::target(data);
  const std::uint16_t target_port = read_u16(data, Socket::kTargetPortOffset);
  const auto* target = find_target(connections, target_ip, target_port);
  if (target == nullptr) {
    counters.unknown_targets.add();
    log_caused(now, LogLevel::warn, kTarget,
               "client {}:{} (nat={}) requested unknown target: {}:{}", host_text(sender_ip),
               sender_port, sender_nat_port, host_text(target_ip), target_port);
    return;
  }
  log_caused(now, LogLevel::info, kTarget, "client {}:{} (nat={}) requested target: {}:{} (nat={})",
             host_text(sender_ip), sender_port, sender_nat_port, host_text(target->ip),
             target->port, target->nat_port);
  counters.introductions.add();
  answer(Socket::introduction(source, datagram.local, target->port, target->nat_port, target->ip));
  // The target did not ask: its introduction is limited per requester and
  // per target, never from the target's own budget, so that nobody can
  // starve a client by asking for it.
  if (budget.admit_introduction(sender_ip, target->ip, target->nat_port, now)) {
    replies.push_back(Socket::introduction(Socket::endpoint(target->ip, target->nat_port),
                                           Socket::local(relay).address(target->time.address()),
                                           sender_port, sender_nat_port, sender_ip));
  } else {
    counters.budget_drops.add();
  }
}

}  // namespace

void handle_packet(RelayState& relay, const Datagram& datagram, Clock::time_point now,
                   std::vector<Reply>& replies) {
  serve<Ipv4Socket>(relay, datagram, now, replies);
}

void handle_packet(RelayState& relay, const Datagram6& datagram, Clock::time_point now,
                   std::vector<Reply6>& replies) {
  serve<Ipv6Socket>(relay, datagram, now, replies);
}

}  // namespace kestrum
