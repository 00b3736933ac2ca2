// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/registry.h"

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/ipv6_format.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace kestrum {
namespace {

// Slots or group entries a slice works through between two looks at the clock.
constexpr std::size_t kExpiryStep = 64;

// The clearing of an address is the late effect of the datagrams that
// registered its clients, so it counts among the lines they cause. An IPv6
// address is written as format_ipv6 does; in the lines below, where a port
// follows it, in brackets.
template <class Address>
void log_cleared(const Address& ip, Clock::time_point now) {
  log_caused(now, LogLevel::info, kTarget, "clearing mapping: {} (all ports)", address_text(ip));
}

template <class Address>
void warn_refused(BasicConnections<Address>& connections, const Address& ip, std::uint16_t port,
                  std::uint16_t nat_port, typename BasicConnections<Address>::Refused refused,
                  Clock::time_point now) {
  typename BasicConnections<Address>::RefusalWarning& warning = connections.refusal_warning();
  if (warning.last && now - *warning.last < kRefusalWarningInterval) {
    ++warning.unreported;
    return;
  }
  const std::string since =
      warning.unreported == 0
          ? std::string()
          : fmt::format("; {} more refused since the last warning", warning.unreported);
  if (refused == BasicConnections<Address>::Refused::registry_full) {
    log(LogLevel::warn, kTarget,
        "not registering client {}:{} (nat={}): the registry holds its most clients, {} "
        "(KESTRUM_MAX_CLIENTS){}",
        host_text(ip), port, nat_port, connections.limits().clients, since);
  } else {
    log(LogLevel::warn, kTarget,
        "not registering client {}:{} (nat={}): its address holds its most clients, {} "
        "(KESTRUM_MAX_CLIENTS_PER_ADDRESS){}",
        host_text(ip), port, nat_port, connections.limits().clients_per_address, since);
  }
  warning.last = now;
  warning.unreported = 0;
}

}  // namespace

LimitsSpec parse_registry_limits(std::optional<std::string_view> clients,
                                 std::optional<std::string_view> per_address) {
  LimitsSpec spec{.limits = kDefaultRegistryLimits, .faults = {}};
  const auto read = [&](std::optional<std::string_view> value, const char* name, std::size_t max,
                        std::size_t& into) {
    if (!value) return;
    if (const auto count = parse_decimal<std::size_t>(*value, 1, max)) {
      into = *count;
      return;
    }
    spec.faults.push_back(
        fmt::format("invalid {} '{}' (want a number from 1 to {}; the default {} "
                    "applies)",
                    name, *value, max, into));
  };
  read(clients, "KESTRUM_MAX_CLIENTS", kMaxClientsSetting, spec.limits.clients);
  read(per_address, "KESTRUM_MAX_CLIENTS_PER_ADDRESS", kMaxClientsPerAddressSetting,
       spec.limits.clients_per_address);
  return spec;
}

RegistryLimits configure_registry_limits(std::optional<std::string_view> clients,
                                         std::optional<std::string_view> per_address) {
  const LimitsSpec spec = parse_registry_limits(clients, per_address);
  for (const std::string& fault : spec.faults) write_setting_warning(fault);
  return spec.limits;
}

namespace {

template <class Address>
Registration add(BasicConnections<Address>& connections, const Address& ip, std::uint16_t port,
                 std::uint16_t nat_port, Clock::time_point now, std::uint8_t at,
                 std::size_t others) {
  const auto done = connections.upsert(ip, port, nat_port, now, at, others);
  if (done.refused != BasicConnections<Address>::Refused::no) {
    warn_refused(connections, ip, port, nat_port, done.refused, now);
    return Registration::refused;
  }
  if (done.created) {
    log_caused(now, LogLevel::info, kTarget, "setting mapping: {}:{} (nat={})", host_text(ip), port,
               nat_port);
  } else if (done.old_nat_port != nat_port) {
    log_caused(now, LogLevel::info, kTarget,
               "setting mapping to new nat port: {}:{} (nat={}) (oldnat={})", host_text(ip), port,
               nat_port, done.old_nat_port);
  }
  return done.created ? Registration::created : Registration::refreshed;
}

template <class Address>
std::size_t flush(BasicConnections<Address>& connections, Clock::time_point now) {
  const std::size_t before = connections.client_count();
  connections.start_expiry(now);
  const auto cleared = [now](const Address& ip) { log_cleared(ip, now); };
  while (!connections.expire(kExpiryStep, cleared)) {
  }
  return before - connections.client_count();
}

// Lines are timed by the clock's last reading, the slice's start first:
// `now` is the caller's, carried from one table's slice to the next.
template <class Address>
bool expire_until(BasicConnections<Address>& connections, Clock::time_point& now,
                  Clock::time_point deadline, Clock::time_point (*clock)()) {
  const auto cleared = [&now](const Address& ip) { log_cleared(ip, now); };
  while (!connections.expire(kExpiryStep, cleared)) {
    now = clock();
    if (now >= deadline) return false;
  }
  return true;
}

}  // namespace

Registration add_connection(Connections& connections, Ipv4 ip, std::uint16_t port,
                            std::uint16_t nat_port, Clock::time_point now, std::uint8_t at,
                            std::size_t others) {
  return add(connections, ip, port, nat_port, now, at, others);
}

Registration add_connection(Connections6& connections, const Ipv6& ip, std::uint16_t port,
                            std::uint16_t nat_port, Clock::time_point now, std::uint8_t at,
                            std::size_t others) {
  return add(connections, ip, port, nat_port, now, at, others);
}

const Connection* find_target(const Connections& connections, Ipv4 ip, std::uint16_t port) {
  return connections.find(ip, port);
}

const Connection6* find_target(const Connections6& connections, const Ipv6& ip,
                               std::uint16_t port) {
  return connections.find(ip, port);
}

std::size_t flush_old_connections(Connections& connections, Clock::time_point now) {
  return flush(connections, now);
}

std::size_t flush_old_connections(Connections6& connections, Clock::time_point now) {
  return flush(connections, now);
}

bool expire_slice(Connections& connections, Clock::time_point deadline,
                  Clock::time_point (*clock)()) {
  Clock::time_point now = deadline - kExpirySlice;
  return expire_until(connections, now, deadline, clock);
}

void start_expiry(Connections& connections, Connections6& connections6, Clock::time_point now) {
  connections.start_expiry(now);
  connections6.start_expiry(now);
}

bool expiring(const Connections& connections, const Connections6& connections6) {
  return connections.expiring() || connections6.expiring();
}

bool expire_slice(Connections& connections, Connections6& connections6, Clock::time_point deadline,
                  Clock::time_point (*clock)()) {
  Clock::time_point now = deadline - kExpirySlice;
  if (!expire_until(connections, now, deadline, clock)) return false;
  // The IPv4 table's pass may have ended just at the deadline.
  if (connections6.expiring() && now >= deadline) return false;
  return expire_until(connections6, now, deadline, clock);
}

}  // namespace kestrum
