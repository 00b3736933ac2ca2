// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/registry.h"

#include <algorithm>

#include "logging/log.h"

namespace kestrum {

bool add_connection(Connections& connections, Ipv4 ip, std::uint16_t port, std::uint16_t nat_port) {
  const Clock::time_point now = Clock::now();
  std::vector<Connection>& list = connections[ip];
  const auto entry = std::ranges::find(list, port, &Connection::port);
  if (entry == list.end()) {
    log(LogLevel::info, kTarget, "setting mapping: {}:{} (nat={})", ip, port, nat_port);
    list.push_back(Connection{.time = now, .ip = ip, .port = port, .nat_port = nat_port});
    return true;
  }
  if (entry->nat_port != nat_port) {
    log(LogLevel::info, kTarget, "setting mapping to new nat port: {}:{} (nat={}) (oldnat={})", ip,
        port, nat_port, entry->nat_port);
  }
  entry->nat_port = nat_port;
  entry->time = now;
  return false;
}

const Connection* find_target(const Connections& connections, Ipv4 ip, std::uint16_t port) {
  const auto found = connections.find(ip);
  if (found == connections.end()) return nullptr;
  const std::vector<Connection>& list = found->second;
  auto entry = std::ranges::find(list, port, &Connection::port);
  if (entry == list.end()) entry = std::ranges::find(list, port, &Connection::nat_port);
  return entry == list.end() ? nullptr : &*entry;
}

std::size_t flush_old_connections(Connections& connections, Clock::time_point now) {
  // An entry stamped after `now` has age zero; exactly kExpiryTimeout stays.
  const auto expired = [now](const Connection& c) { return now - c.time > kExpiryTimeout; };
  std::size_t dropped = 0;
  for (auto it = connections.begin(); it != connections.end();) {
    dropped += std::erase_if(it->second, expired);
    if (it->second.empty()) {
      log(LogLevel::info, kTarget, "clearing mapping: {} (all ports)", it->first);
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace kestrum
