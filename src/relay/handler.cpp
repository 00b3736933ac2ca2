// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/handler.h"

#include <array>
#include <cstring>

#include "base/ipv6_format.h"
#include "base/wire.h"
#include "logging/log.h"

namespace kestrum {
namespace {

// An introduction to `to` from `from`: the peer's declared port, its
// NAT-mapped port, its address.
Reply introduction(const sockaddr_in& to, Ipv4 from, std::uint16_t port, std::uint16_t nat_port,
                   Ipv4 ip) {
  return Reply{.to = to,
               .from = from,
               .size = kIntroductionSize,
               .bytes = encode_introduction(port, nat_port, ip)};
}

}  // namespace

void handle_packet(RelayState& relay, const Datagram& datagram, Clock::time_point now,
                   std::vector<Reply>& replies) {
  const std::span<const std::byte> data = datagram.bytes;
  Connections& connections = relay.connections;
  Budget& budget = relay.budget;
  RelayCounters& counters = relay.counters;
  if (datagram.source.ss_family != AF_INET) return;
  const auto& source = reinterpret_cast<const sockaddr_in&>(datagram.source);
  const Ipv4 sender_ip = to_ipv4(source.sin_addr);
  const std::uint16_t sender_nat_port = ntohs(source.sin_port);
  // The budget comes first, so that even datagrams forged to come from the
  // relay itself cost their sender and cannot flood the log.
  if (!budget.admit(sender_ip, sender_nat_port, now)) {
    counters.budget_drops.add();
    return;
  }
  if (is_own(relay.own, sender_ip, sender_nat_port, datagram.destination)) {
    log_caused(now, LogLevel::warn, kTarget, "ignored packet from own address {}:{}", sender_ip,
               sender_nat_port);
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
    case kRequestSize:
      counters.introduction_requests.add();
      break;
    default:
      counters.invalid_lengths.add();
      log_caused(now, LogLevel::warn, kTarget, "ignored packet of invalid length {} from {}:{}",
                 data.size(), sender_ip, sender_nat_port);
      return;
  }

  const std::uint16_t sender_port = read_u16(data, 0);
  // A client the registry has no room for is still served as one that is
  // not registered: its request is looked up and introduced all the same.
  switch (add_connection(connections, sender_ip, sender_port, sender_nat_port, now,
                         relay.local.number(datagram.local), relay.connections6.client_count())) {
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

  const Ipv4 target_ip = request_target_ip(data);
  const std::uint16_t target_port = read_u16(data, 6);
  const Connection* target = find_target(connections, target_ip, target_port);
  if (target == nullptr) {
    counters.unknown_targets.add();
    log_caused(now, LogLevel::warn, kTarget,
               "client {}:{} (nat={}) requested unknown target: {}:{}", sender_ip, sender_port,
               sender_nat_port, target_ip, target_port);
    return;
  }
  log_caused(now, LogLevel::info, kTarget, "client {}:{} (nat={}) requested target: {}:{} (nat={})",
             sender_ip, sender_port, sender_nat_port, target->ip, target->port, target->nat_port);
  counters.introductions.add();
  answer(introduction(source, datagram.local, target->port, target->nat_port, target->ip));
  // The target did not ask: its introduction is limited per requester and
  // per target, never from the target's own budget, so that nobody can
  // starve a client by asking for it.
  if (budget.admit_introduction(sender_ip, target->ip, target->nat_port, now)) {
    replies.push_back(introduction(to_sockaddr(target->ip, target->nat_port),
                                   relay.local.address(target->time.address()), sender_port,
                                   sender_nat_port, sender_ip));
  } else {
    counters.budget_drops.add();
  }
}

namespace {

Reply6 introduction6(const sockaddr_in6& to, const Ipv6& from, std::uint16_t port,
                     std::uint16_t nat_port, const Ipv6& ip) {
  Reply6 reply{.to = to, .from = from, .size = kIntroduction6Size, .bytes = {}};
  const Introduction6Bytes bytes = encode_introduction6(port, nat_port, ip);
  std::memcpy(reply.bytes.data(), bytes.data(), bytes.size());
  return reply;
}

}  // namespace

// As the IPv4 form above, line for line, with the IPv6 parts of `relay`.
void handle_packet(RelayState& relay, const Datagram6& datagram, Clock::time_point now,
                   std::vector<Reply6>& replies) {
  const std::span<const std::byte> data = datagram.bytes;
  Connections6& connections = relay.connections6;
  Budget& budget = relay.budget;
  RelayCounters::Ipv6Counters& counters = relay.counters.ipv6;
  const sockaddr_in6& source = datagram.source;
  if (source.sin6_family != AF_INET6) return;
  const Ipv6 sender_ip = to_ipv6(source.sin6_addr);
  // An IPv4 endpoint: the IPv4 socket's, whatever it sends here.
  if (is_ipv4_mapped(sender_ip)) return;
  const std::uint16_t sender_nat_port = ntohs(source.sin6_port);
  if (!budget.admit(sender_ip, sender_nat_port, now)) {
    counters.budget_drops.add();
    return;
  }
  if (is_own(relay.own, sender_ip, sender_nat_port, datagram.destination)) {
    log_caused(now, LogLevel::warn, kTarget, "ignored packet from own address {}:{}",
               host_text(sender_ip), sender_nat_port);
    return;
  }
  const auto answer = [&](const Reply6& reply) {
    if (budget.admit(sender_ip, sender_nat_port, now)) {
      replies.push_back(reply);
    } else {
      counters.budget_drops.add();
    }
  };

  switch (data.size()) {
    case kProbeSize: {
      counters.probes.add();
      Reply6 echo{.to = source, .from = datagram.local, .size = 1, .bytes = {}};
      echo.bytes[0] = data[0];
      answer(echo);
      return;
    }
    case kRegistrationSize:
      counters.registrations.add();
      break;
    case kRequest6Size:
      counters.introduction_requests.add();
      break;
    default:
      counters.invalid_lengths.add();
      log_caused(now, LogLevel::warn, kTarget, "ignored packet of invalid length {} from {}:{}",
                 data.size(), host_text(sender_ip), sender_nat_port);
      return;
  }

  const std::uint16_t sender_port = read_u16(data, 0);
  switch (add_connection(connections, sender_ip, sender_port, sender_nat_port, now,
                         relay.local6.number(datagram.local), relay.connections.client_count())) {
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

  const Ipv6 target_ip = request6_target_ip(data);
  const std::uint16_t target_port = read_u16(data, 18);
  const Connection6* target = find_target(connections, target_ip, target_port);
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
  answer(introduction6(source, datagram.local, target->port, target->nat_port, target->ip));
  if (budget.admit_introduction(sender_ip, target->ip, target->nat_port, now)) {
    replies.push_back(introduction6(to_sockaddr6(target->ip, target->nat_port),
                                    relay.local6.address(target->time.address()), sender_port,
                                    sender_nat_port, sender_ip));
  } else {
    counters.budget_drops.add();
  }
}

}  // namespace kestrum
