// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The registry's container against a plain model of its rules (a hash map of
// lists, scanned from the front: the container the relay began with), driven
// by a stream of bytes: registrations and refreshes, lookups, whole expiry
// passes and passes in slices with registrations between the slices, in a
// table that grows, and shrinks at the end of a pass, and migrates to its
// new size a few slots at a time, between and during them. Shared by a unit test, which feeds it
// random bytes, and a fuzz target.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ipv4_format.h"
#include "relay/connections.h"

namespace kestrum::testing {

// The rules, written as plainly as they read.
class RegistryModel {
 public:
  Connections::Upserted upsert(Ipv4 ip, std::uint16_t port, std::uint16_t nat_port,
                               Clock::time_point time) {
    std::vector<Connection>& list = lists_[key(ip)];
    for (Connection& c : list) {
      if (c.port != port) continue;
      const std::uint16_t old = c.nat_port;
      c.nat_port = nat_port;
      c.time = time;
      return {.created = false, .old_nat_port = old};
    }
    list.push_back(Connection{.time = time, .ip = ip, .port = port, .nat_port = nat_port});
    return {.created = true, .old_nat_port = 0};
  }

  [[nodiscard]] std::optional<Connection> find(Ipv4 ip, std::uint16_t port) const {
    const auto found = lists_.find(key(ip));
    if (found == lists_.end()) return std::nullopt;
    for (const Connection& c : found->second) {
      if (c.port == port) return c;
    }
    for (const Connection& c : found->second) {
      if (c.nat_port == port) return c;
    }
    return std::nullopt;
  }

  // The cleared addresses, sorted; `shrunk`, when given, is told the other
  // addresses that lost entries.
  std::vector<std::uint32_t> expire(Clock::time_point now,
                                    std::vector<Ipv4>* shrunk = nullptr) {
    std::vector<std::uint32_t> cleared;
    for (auto it = lists_.begin(); it != lists_.end();) {
      const Ipv4 ip = it->second.front().ip;
      const std::size_t dropped = std::erase_if(
          it->second, [now](const Connection& c) { return now - c.time > kExpiryTimeout; });
      if (dropped != 0 && !it->second.empty() && shrunk != nullptr) shrunk->push_back(ip);
      if (it->second.empty()) {
        cleared.push_back(it->first);
        it = lists_.erase(it);
      } else {
        ++it;
      }
    }
    std::ranges::sort(cleared);
    return cleared;
  }

  [[nodiscard]] bool stale(Ipv4 ip, std::uint16_t port, Clock::time_point now) const {
    const auto found = lists_.find(key(ip));
    if (found == lists_.end()) return false;
    return std::ranges::any_of(found->second, [&](const Connection& c) {
      return c.port == port && now - c.time > kExpiryTimeout;
    });
  }

  // Whether the address has entries and all of them are stale at `now`.
  [[nodiscard]] bool all_stale(Ipv4 ip, Clock::time_point now) const {
    const auto found = lists_.find(key(ip));
    return found != lists_.end() && std::ranges::all_of(found->second, [now](const Connection& c) {
             return now - c.time > kExpiryTimeout;
           });
  }

  [[nodiscard]] const std::unordered_map<std::uint32_t, std::vector<Connection>>& lists() const {
    return lists_;
  }

  static std::uint32_t key(Ipv4 ip) {
    std::uint32_t k;
    std::memcpy(&k, ip.octets.data(), sizeof k);
    return k;
  }

 private:
  std::unordered_map<std::uint32_t, std::vector<Connection>> lists_;
};

// How often the table was growing at the moments where growth is hardest
// to get right, so that a test can tell they were reached.
struct DifferentialCoverage {
  std::size_t finds_while_migrating = 0;
  std::size_t upserts_while_migrating = 0;
  std::size_t passes_started_while_migrating = 0;
  std::size_t growths_during_slices = 0;  // growth began between two slices of a pass
  std::size_t slices_while_migrating = 0;
  std::size_t passes_that_shrank = 0;  // the table was smaller after the pass
  std::size_t growths_into_prepared_tables = 0;  // every page of the next table faulted in
  std::size_t passes_that_dropped_a_prepared_table = 0;
};

// Runs `input` against both; an empty string, or what first differed.
//
// The input is a series of steps, each opened by one byte `op`:
//   op < 0xE0   a registration: then an address byte (a quarter of its values
//               name one of four crowded addresses), a port (one byte, or two
//               for a crowded address, which takes up to 600 ports and so
//               forms a group), a NAT-mapped port byte (six values, so that
//               entries share them) and a clock step byte (0 to 70 ms); then
//               a lookup of an address byte and a port byte or two;
//   op < 0xF0   a whole pass at the clock plus kOffsets[op & 15];
//   otherwise   a pass in slices at the clock plus kOffsets[op & 15]: a
//               budget byte, then a count byte of registrations as above,
//               and so on until the pass ends. A registration between slices
//               that refreshes an entry the pass may drop, or joins an address
//               that the pass may clear, is skipped: there the outcome
//               depends on whether the pass got there first, as it may.
// Reads past the input's end give zeros.
inline std::string run_differential(std::span<const std::uint8_t> input,
                                    DifferentialCoverage* coverage = nullptr) {
  DifferentialCoverage ignored;
  DifferentialCoverage& seen = coverage != nullptr ? *coverage : ignored;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  static constexpr Clock::duration kOffsets[16] = {
      seconds(0),      nanoseconds(1), -nanoseconds(1), seconds(1),  seconds(5),  seconds(10),
      seconds(15),     seconds(16),    seconds(30),     seconds(60), -seconds(1), -seconds(20),
      milliseconds(1), seconds(2),     seconds(20),     seconds(3)};

  std::size_t at = 0;
  const auto byte = [&]() -> std::uint8_t { return at < input.size() ? input[at++] : 0; };
  Connections connections;
  RegistryModel model;
  Clock::time_point clock = Clock::time_point(std::chrono::hours(1));
  std::string failure;

  const auto address = [](std::uint8_t b) {
    return Ipv4{{10, 0, static_cast<std::uint8_t>(b >> 6), b}};
  };
  const auto show = [](const std::optional<Connection>& c) {
    if (!c) return std::string("none");
    return fmt::format("{}:{} (nat={}) at {}", c->ip, c->port, c->nat_port,
                       c->time.time_since_epoch().count());
  };
  // The addresses registered since the registry was last compared, by
  // their last octet (every address of the input has its own).
  std::bitset<256> registered;
  // The registry against the model. An address's list is read whole (a
  // copy into `listed`, kept from one comparison to the next) when its order may
  // have changed: after the input, and for an address registered since the
  // last comparison or that a pass has just left with fewer entries. Every
  // other address is compared entry by entry, by declared port, with no
  // copy; its order is read whole at the end. A group's list is one copy,
  // so it is always read whole.
  std::vector<Connection> listed;
  const auto same_state = [&](const std::bitset<256>& reorderable, bool whole) {
    if (connections.address_count() != model.lists().size()) {
      return fmt::format("{} addresses, model {}", connections.address_count(),
                         model.lists().size());
    }
    std::size_t clients = 0;
    for (const auto& [key, list] : model.lists()) {
      clients += list.size();
      const Ipv4 ip = list.front().ip;
      if (whole || reorderable.test(ip.octets[3]) || list.size() > Connections::kInlineClients) {
        connections.list(ip, listed);
        if (listed != list) return fmt::format("list of {} differs", ip);
        continue;
      }
      for (const Connection& c : list) {
        const Connection* got = connections.find(ip, c.port);
        if (got == nullptr || *got != c) {
          return fmt::format("{}:{} is {}, model {}", ip, c.port,
                             show(got ? std::optional(*got) : std::nullopt), show(c));
        }
      }
    }
    if (connections.client_count() != clients) {
      return fmt::format("{} clients, model {}", connections.client_count(), clients);
    }
    if (connections.addresses().size() != model.lists().size()) return std::string("addresses()");
    return std::string();
  };
  // One registration; `pass_now` restricts it while a pass is in slices.
  const auto registration = [&](std::optional<Clock::time_point> pass_now) {
    const std::uint8_t a = byte();
    const bool crowded = a < 64;
    const Ipv4 ip = address(crowded ? a % 4 : a);
    const auto port =
        static_cast<std::uint16_t>(crowded ? (byte() << 8 | byte()) % 600 : byte() % 12);
    const auto nat_port = static_cast<std::uint16_t>(40000 + byte() % 6);
    clock += milliseconds(10) * (byte() % 8);
    if (pass_now && (model.stale(ip, port, *pass_now) || model.all_stale(ip, *pass_now))) return;
    const bool was_migrating = connections.migrating();
    seen.upserts_while_migrating += was_migrating ? 1 : 0;
    registered.set(ip.octets[3]);
    const bool was_prepared = connections.prepared();
    const std::size_t prepared_bytes = connections.prepared_slots() * sizeof(Connection);
    const Connections::Upserted got = connections.upsert(ip, port, nat_port, clock);
    if (!was_migrating && connections.migrating()) {
      seen.growths_during_slices += pass_now ? 1 : 0;
      if (was_prepared && prepared_bytes >= 2 * connections.table_bytes() / 3) {
        ++seen.growths_into_prepared_tables;
      }
    }
    const Connections::Upserted want = model.upsert(ip, port, nat_port, clock);
    if (got.created != want.created || (!got.created && got.old_nat_port != want.old_nat_port)) {
      failure =
          fmt::format("upsert {}:{} (nat={}) created {} old nat {}, model {} {}", ip, port,
                      nat_port, got.created, got.old_nat_port, want.created, want.old_nat_port);
    }
  };
  const auto pass_result = [&](Clock::time_point now, std::vector<std::uint32_t> cleared) {
    std::ranges::sort(cleared);
    std::vector<Ipv4> shrunk;
    if (const std::vector<std::uint32_t> want = model.expire(now, &shrunk); cleared != want) {
      failure = fmt::format("pass at {} cleared {} addresses, model {}",
                            now.time_since_epoch().count(), cleared.size(), want.size());
      for (std::uint32_t k : want)
        if (!std::ranges::binary_search(cleared, k)) {
          Ipv4 ip;
          std::memcpy(ip.octets.data(), &k, 4);
          failure += fmt::format("; {} kept {} entries", ip, connections.list(ip).size());
          for (auto& c : connections.list(ip))
            failure += fmt::format(" [{} {} {}]", c.port, c.nat_port, (now - c.time).count());
        }
      return;
    }
    std::bitset<256> reorderable = registered;
    for (const Ipv4 ip : shrunk) reorderable.set(ip.octets[3]);
    failure = same_state(reorderable, false);
    registered.reset();
  };

  while (at < input.size() && failure.empty()) {
    const std::uint8_t op = byte();
    if (op < 0xE0) {
      registration(std::nullopt);
      const Ipv4 ip = address(byte() % 128);
      const std::uint8_t kind = byte();
      const auto port = static_cast<std::uint16_t>(kind % 3 == 0   ? 40000 + byte() % 6
                                                   : kind % 3 == 1 ? byte() % 16
                                                                   : (byte() << 8 | byte()) % 600);
      seen.finds_while_migrating += connections.migrating() ? 1 : 0;
      const Connection* got = connections.find(ip, port);
      const std::optional<Connection> want = model.find(ip, port);
      if ((got == nullptr) != !want || (got != nullptr && *got != *want)) {
        failure = fmt::format("find {}:{}: {}, model {}", ip, port,
                              show(got ? std::optional(*got) : std::nullopt), show(want));
      }
      continue;
    }
    const Clock::time_point now = clock + kOffsets[op & 15];
    std::vector<std::uint32_t> cleared;
    const auto collect = [&cleared](Ipv4 ip) { cleared.push_back(RegistryModel::key(ip)); };
    seen.passes_started_while_migrating += connections.migrating() ? 1 : 0;
    const std::size_t bytes_before = connections.table_bytes();
    const bool was_prepared = connections.prepared();
    connections.start_expiry(now);
    if (op < 0xF0) {
      while (!connections.expire(64, collect)) {
      }
    } else {
      // As in the server loop, what comes between slices is stamped after `now`.
      clock = std::max(clock, now);
      for (int slices = 0; !connections.expire(1 + byte() % 16, collect) && failure.empty();) {
        if (++slices > 1'000'000) failure = "a pass in slices does not end";
        seen.slices_while_migrating += connections.migrating() ? 1 : 0;
        for (int n = byte() % 4; n > 0 && failure.empty(); --n) registration(now);
      }
    }
    if (connections.expiring()) failure = "still expiring after the pass";
    seen.passes_that_shrank += connections.table_bytes() < bytes_before ? 1 : 0;
    seen.passes_that_dropped_a_prepared_table +=
        was_prepared && !connections.prepared() && connections.table_bytes() <= bytes_before ? 1
                                                                                              : 0;
    if (failure.empty()) pass_result(now, std::move(cleared));
  }
  if (failure.empty()) failure = same_state(registered, true);
  return failure;
}

}  // namespace kestrum::testing
