// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The registry's container against a plain model of its rules (a list per
// address, scanned from the front, as in the container the relay began
// with), driven by a stream of bytes: registrations and refreshes, lookups,
// whole expiry passes and passes in slices with registrations between the
// slices, in a table that grows, and shrinks at the end of a pass, and
// migrates to its new size a few slots at a time, between and during them.
// Shared by a unit test, which feeds it random bytes, and a fuzz target.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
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

// The rules for one address's list, written as plainly as they read, for
// both models below.
struct ListRules {
  static Connections::Upserted upsert(std::vector<Connection>& list, Ipv4 ip, std::uint16_t port,
                                      std::uint16_t nat_port, Clock::time_point time) {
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

  static std::optional<Connection> find(const std::vector<Connection>& list, std::uint16_t port) {
    for (const Connection& c : list) {
      if (c.port == port) return c;
    }
    for (const Connection& c : list) {
      if (c.nat_port == port) return c;
    }
    return std::nullopt;
  }

  // Drops the stale entries; how many.
  static std::size_t expire(std::vector<Connection>& list, Clock::time_point now) {
    return std::erase_if(list, [now](const Connection& c) { return now - c.time > kExpiryTimeout; });
  }

  static bool stale(const std::vector<Connection>& list, std::uint16_t port,
                    Clock::time_point now) {
    return std::ranges::any_of(list, [&](const Connection& c) {
      return c.port == port && now - c.time > kExpiryTimeout;
    });
  }

  // Whether the list has entries and all of them are stale at `now`.
  static bool all_stale(const std::vector<Connection>& list, Clock::time_point now) {
    return !list.empty() && std::ranges::all_of(list, [now](const Connection& c) {
      return now - c.time > kExpiryTimeout;
    });
  }
};

// The container the relay began with: a hash map of lists.
class RegistryModel {
 public:
  Connections::Upserted upsert(Ipv4 ip, std::uint16_t port, std::uint16_t nat_port,
                               Clock::time_point time) {
    return ListRules::upsert(lists_[key(ip)], ip, port, nat_port, time);
  }

  [[nodiscard]] std::optional<Connection> find(Ipv4 ip, std::uint16_t port) const {
    const auto found = lists_.find(key(ip));
    if (found == lists_.end()) return std::nullopt;
    return ListRules::find(found->second, port);
  }

  // The cleared addresses, sorted.
  std::vector<std::uint32_t> expire(Clock::time_point now) {
    std::vector<std::uint32_t> cleared;
    for (auto it = lists_.begin(); it != lists_.end();) {
      ListRules::expire(it->second, now);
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
    return found != lists_.end() && ListRules::stale(found->second, port, now);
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

// The same rules on addresses that differ in their last octet, as the
// differential's do: a list for each octet, and the counts. One model serves
// input after input, its lists keeping what they allocated, so that the
// model allocates nothing once it has seen the longest lists.
class OctetModel {
 public:
  // Forgets every entry.
  void clear() {
    for_each_held([&](std::size_t octet) { lists_[octet].clear(); });
    held_.reset();
    clients_ = 0;
  }

  Connections::Upserted upsert(Ipv4 ip, std::uint16_t port, std::uint16_t nat_port,
                               Clock::time_point time) {
    const Connections::Upserted done =
        ListRules::upsert(lists_[ip.octets[3]], ip, port, nat_port, time);
    held_.set(ip.octets[3]);
    clients_ += done.created ? 1 : 0;
    return done;
  }

  [[nodiscard]] std::optional<Connection> find(Ipv4 ip, std::uint16_t port) const {
    return ListRules::find(lists_[ip.octets[3]], port);
  }

  // Drops the stale entries; `cleared` is told the octets of the addresses
  // left without entries, `shrunk` those of the others that lost some.
  void expire(Clock::time_point now, std::bitset<256>& cleared, std::bitset<256>& shrunk) {
    for_each_held([&](std::size_t octet) {
      std::vector<Connection>& list = lists_[octet];
      const std::size_t dropped = ListRules::expire(list, now);
      clients_ -= dropped;
      if (list.empty()) {
        cleared.set(octet);
        held_.reset(octet);
      } else if (dropped != 0) {
        shrunk.set(octet);
      }
    });
  }

  [[nodiscard]] bool stale(Ipv4 ip, std::uint16_t port, Clock::time_point now) const {
    return ListRules::stale(lists_[ip.octets[3]], port, now);
  }
  [[nodiscard]] bool all_stale(Ipv4 ip, Clock::time_point now) const {
    return ListRules::all_stale(lists_[ip.octets[3]], now);
  }

  [[nodiscard]] const std::vector<Connection>& list(std::size_t octet) const {
    return lists_[octet];
  }
  // The octets of the addresses with entries.
  [[nodiscard]] const std::bitset<256>& held() const { return held_; }
  [[nodiscard]] std::size_t clients() const { return clients_; }
  [[nodiscard]] std::size_t addresses() const { return held_.count(); }

  // Calls `f` with each octet of `octets` set, in increasing order.
  template <typename F>
  static void for_each(const std::bitset<256>& octets, F&& f) {
    for (std::size_t word = 0; word < 4; ++word) {
      std::uint64_t bits = (octets >> (64 * word) & std::bitset<256>(~std::uint64_t{0})).to_ullong();
      for (; bits != 0; bits &= bits - 1) f(64 * word + static_cast<std::size_t>(std::countr_zero(bits)));
    }
  }

 private:
  template <typename F>
  void for_each_held(F&& f) {
    for_each(held_, f);
  }

  std::array<std::vector<Connection>, 256> lists_;
  std::bitset<256> held_;
  std::size_t clients_ = 0;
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

// What one run leaves for the next: the model and the comparisons' buffer,
// so that once they have grown to the longest lists a run allocates nothing
// of its own.
struct DifferentialScratch {
  OctetModel model;
  std::vector<Connection> listed;
};

// Every this many passes, and at the end of the input, every address is
// compared; after the other passes, those whose lists may have changed.
inline constexpr std::size_t kFullComparisonPasses = 8;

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
//
// What is compared, and when:
//   each registration  what `upsert` reports, the entry `find` then gives
//                      for its declared port and, outside a pass, the
//                      counts of clients and addresses;
//   each lookup        the entry found, or none;
//   each pass          the addresses it cleared, none twice; the counts; the
//                      list of every address registered since the last
//                      comparison, or that the pass cleared or left with
//                      fewer entries;
//   every kFullComparisonPasses-th pass  also every other address, entry by
//                      entry by declared port, and `addresses()`;
//   the input's end    every list whole, and `addresses()`.
//
// `Container` is the registry's container, or one with its interface (the
// IPv6 one seen through IPv4 addresses, registry6_view.h).
template <class Container = Connections>
std::string run_differential(std::span<const std::uint8_t> input,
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
  Container connections;
  thread_local DifferentialScratch scratch;
  OctetModel& model = scratch.model;
  model.clear();
  std::vector<Connection>& listed = scratch.listed;
  Clock::time_point clock = Clock::time_point(std::chrono::hours(1));
  std::string failure;

  // Every address of the input has a last octet of its own.
  const auto address = [](std::size_t b) {
    return Ipv4{{10, 0, static_cast<std::uint8_t>(b >> 6), static_cast<std::uint8_t>(b)}};
  };
  const auto show = [](const std::optional<Connection>& c) {
    if (!c) return std::string("none");
    return fmt::format("{}:{} (nat={}) at {}", c->ip, c->port, c->nat_port,
                       c->time.time_since_epoch().count());
  };
  // The addresses registered since the registry was last compared, by
  // their last octet.
  std::bitset<256> registered;
  std::size_t passes = 0;
  const auto same_counts = [&]() {
    if (connections.address_count() != model.addresses()) {
      return fmt::format("{} addresses, model {}", connections.address_count(), model.addresses());
    }
    if (connections.client_count() != model.clients()) {
      return fmt::format("{} clients, model {}", connections.client_count(), model.clients());
    }
    return std::string();
  };
  // The registry against the model: the counts, the addresses of `touched`
  // (whose order may have changed) read whole, into `listed`, and when
  // `every` is set the others too, entry by entry by declared port with no
  // copy, or whole when `whole` is set or for a group (whose list is one
  // copy), and `addresses()`.
  const auto same_state = [&](const std::bitset<256>& touched, bool every, bool whole) {
    std::string differs = same_counts();
    if (!differs.empty()) return differs;
    OctetModel::for_each(every ? touched | model.held() : touched, [&](std::size_t octet) {
      if (!differs.empty()) return;
      const Ipv4 ip = address(octet);
      const std::vector<Connection>& list = model.list(octet);
      if (whole || touched.test(octet) || list.size() > Connections::kInlineClients) {
        connections.list(ip, listed);
        if (listed != list) differs = fmt::format("list of {} differs", ip);
        return;
      }
      for (const Connection& c : list) {
        const Connection* got = connections.find(ip, c.port);
        if (got == nullptr || *got != c) {
          differs = fmt::format("{}:{} is {}, model {}", ip, c.port,
                                show(got ? std::optional(*got) : std::nullopt), show(c));
          return;
        }
      }
    });
    if (differs.empty() && every && connections.addresses().size() != model.addresses()) {
      differs = "addresses()";
    }
    return differs;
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
      return;
    }
    const Connection entry{.time = clock, .ip = ip, .port = port, .nat_port = nat_port};
    if (const Connection* found = connections.find(ip, port); found == nullptr || *found != entry) {
      failure = fmt::format("{}:{} after its upsert is {}, model {}", ip, port,
                            show(found ? std::optional(*found) : std::nullopt), show(entry));
      return;
    }
    // During a pass the registry may have dropped what the model drops at its end.
    if (!pass_now) failure = same_counts();
  };
  // The pass at `now` has ended, having cleared the addresses of `cleared`
  // (`twice` set if it named one twice, or one not of the input).
  const auto pass_result = [&](Clock::time_point now, const std::bitset<256>& cleared,
                               std::optional<Ipv4> twice) {
    if (twice) {
      failure = fmt::format("pass at {} cleared {} twice, or one never registered",
                            now.time_since_epoch().count(), *twice);
      return;
    }
    std::bitset<256> want;
    std::bitset<256> shrunk;
    model.expire(now, want, shrunk);
    if (cleared != want) {
      failure = fmt::format("pass at {} cleared {} addresses, model {}",
                            now.time_since_epoch().count(), cleared.count(), want.count());
      OctetModel::for_each(want & ~cleared, [&](std::size_t octet) {
        const Ipv4 ip = address(octet);
        failure += fmt::format("; {} kept {} entries", ip, connections.list(ip).size());
        for (auto& c : connections.list(ip))
          failure += fmt::format(" [{} {} {}]", c.port, c.nat_port, (now - c.time).count());
      });
      return;
    }
    ++passes;
    failure = same_state(registered | shrunk | cleared, passes % kFullComparisonPasses == 0, false);
    registered.reset();
  };

  while (at < input.size() && failure.empty()) {
    const std::uint8_t op = byte();
    if (op < 0xE0) {
      registration(std::nullopt);
      if (!failure.empty()) break;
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
    std::bitset<256> cleared;
    std::optional<Ipv4> twice;
    const auto collect = [&](Ipv4 ip) {
      if (ip != address(ip.octets[3]) || cleared.test(ip.octets[3])) twice = ip;
      cleared.set(ip.octets[3]);
    };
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
    if (!failure.empty()) break;
    if (connections.expiring()) failure = "still expiring after the pass";
    seen.passes_that_shrank += connections.table_bytes() < bytes_before ? 1 : 0;
    seen.passes_that_dropped_a_prepared_table +=
        was_prepared && !connections.prepared() && connections.table_bytes() <= bytes_before ? 1
                                                                                              : 0;
    if (failure.empty()) pass_result(now, cleared, twice);
  }
  if (failure.empty()) failure = same_state(registered, true, true);
  return failure;
}

}  // namespace kestrum::testing
