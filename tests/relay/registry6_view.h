// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The IPv6 registry's container seen through IPv4 addresses, so that the
// registry's differential (registry_differential.h), written for IPv4,
// drives the IPv6 instance against the same model: address 10.0.x.y stands
// for 2001:db8:0:x:ffff:0:y:1, which varies in both halves the hash reads.
// What the container gives back is translated the other way; an IPv6
// address of no such form reads as 0.0.0.0, which the differential takes
// for an address it never registered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ipv6.h"
#include "relay/connections.h"

namespace kestrum::testing {

[[nodiscard]] inline Ipv6 standing_for(Ipv4 ip) {
  return Ipv6{0x20, 0x01, 0x0d, 0xb8,         0, 0, ip.octets[2], 0, 0xff, 0xff,
              0,    0,    0,    ip.octets[3], 0, 1};
}

[[nodiscard]] inline Ipv4 stood_for(const Ipv6& ip) {
  const Ipv4 back{{10, 0, ip[6], ip[13]}};
  return ip == standing_for(back) && back.octets[2] < 4 ? back : Ipv4{};
}

[[nodiscard]] inline Connection stood_for(const Connection6& entry) {
  return Connection{.time = entry.time,
                    .ip = stood_for(entry.ip),
                    .port = entry.port,
                    .nat_port = entry.nat_port};
}

class Registry6View {
 public:
  static constexpr std::size_t kInlineClients = Connections6::kInlineClients;

  Connections::Upserted upsert(Ipv4 ip, std::uint16_t port, std::uint16_t nat_port,
                               Clock::time_point time) {
    const Connections6::Upserted done = connections_.upsert(standing_for(ip), port, nat_port, time);
    return {.created = done.created,
            .old_nat_port = done.old_nat_port,
            .refused = static_cast<Connections::Refused>(done.refused)};
  }

  // Valid until the next call.
  [[nodiscard]] const Connection* find(Ipv4 ip, std::uint16_t port) const {
    const Connection6* found = connections_.find(standing_for(ip), port);
    if (found == nullptr) return nullptr;
    found_ = stood_for(*found);
    return &found_;
  }

  void list(Ipv4 ip, std::vector<Connection>& entries) const {
    connections_.list(standing_for(ip), listed_);
    entries.clear();
    for (const Connection6& entry : listed_) entries.push_back(stood_for(entry));
  }
  [[nodiscard]] std::vector<Connection> list(Ipv4 ip) const {
    std::vector<Connection> entries;
    list(ip, entries);
    return entries;
  }

  [[nodiscard]] std::vector<Ipv4> addresses() const {
    std::vector<Ipv4> ips;
    for (const Ipv6& ip : connections_.addresses()) ips.push_back(stood_for(ip));
    return ips;
  }

  void start_expiry(Clock::time_point now) { connections_.start_expiry(now); }
  template <class Cleared>
  bool expire(std::size_t budget, Cleared&& cleared) {
    return connections_.expire(budget, [&](const Ipv6& ip) { cleared(stood_for(ip)); });
  }

  [[nodiscard]] bool expiring() const { return connections_.expiring(); }
  [[nodiscard]] bool migrating() const { return connections_.migrating(); }
  [[nodiscard]] bool prepared() const { return connections_.prepared(); }
  // In the 16-byte slots the differential reckons with, as `table_bytes`
  // is in bytes.
  [[nodiscard]] std::size_t prepared_slots() const {
    return connections_.prepared_slots() * sizeof(Connection6) / sizeof(Connection);
  }
  [[nodiscard]] std::size_t table_bytes() const { return connections_.table_bytes(); }
  [[nodiscard]] std::size_t client_count() const { return connections_.client_count(); }
  [[nodiscard]] std::size_t address_count() const { return connections_.address_count(); }

 private:
  Connections6 connections_;
  mutable Connection found_{};
  mutable std::vector<Connection6> listed_;
};

}  // namespace kestrum::testing
