// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/registry.h"

#include "logging/log.h"

namespace kestrum {
namespace {

// Slots or group entries a slice works through between two looks at the clock.
constexpr std::size_t kFlushStep = 64;

void log_cleared(Ipv4 ip) { log(LogLevel::info, kTarget, "clearing mapping: {} (all ports)", ip); }

}  // namespace

bool add_connection(Connections& connections, Ipv4 ip, std::uint16_t port, std::uint16_t nat_port) {
  return add_connection(connections, ip, port, nat_port, Clock::now());
}

bool add_connection(Connections& connections, Ipv4 ip, std::uint16_t port, std::uint16_t nat_port,
                    Clock::time_point now) {
  const Connections::Upserted done = connections.upsert(ip, port, nat_port, now);
  if (done.created) {
    log(LogLevel::info, kTarget, "setting mapping: {}:{} (nat={})", ip, port, nat_port);
  } else if (done.old_nat_port != nat_port) {
    log(LogLevel::info, kTarget, "setting mapping to new nat port: {}:{} (nat={}) (oldnat={})", ip,
        port, nat_port, done.old_nat_port);
  }
  return done.created;
}

const Connection* find_target(const Connections& connections, Ipv4 ip, std::uint16_t port) {
  return connections.find(ip, port);
}

std::size_t flush_old_connections(Connections& connections, Clock::time_point now) {
  const std::size_t before = connections.client_count();
  connections.start_expiry(now);
  while (!connections.expire(kFlushStep, log_cleared)) {
  }
  return before - connections.client_count();
}

void start_flush(Connections& connections, Clock::time_point now) { connections.start_expiry(now); }

bool flush_slice(Connections& connections, Clock::time_point deadline,
                 Clock::time_point (*clock)()) {
  while (!connections.expire(kFlushStep, log_cleared)) {
    if (clock() >= deadline) return false;
  }
  return true;
}

}  // namespace kestrum
