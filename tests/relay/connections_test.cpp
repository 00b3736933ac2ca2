// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/connections.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>

#include "relay/keyed_hash.h"
#include "relay/registry6_view.h"
#include "relay/registry_differential.h"

namespace kestrum {
namespace {

using std::chrono::seconds;

constexpr Ipv4 kHome{{203, 0, 113, 7}};
constexpr Ipv4 kOffice{{198, 51, 100, 20}};
const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));

std::vector<std::uint16_t> ports(const std::vector<Connection>& list) {
  std::vector<std::uint16_t> result;
  for (const Connection& c : list) result.push_back(c.port);
  return result;
}

// Clients 1 to n behind kHome, registered in that order at kStart, client k
// from NAT-mapped port 30000 + k.
Connections crowd(std::uint16_t n) {
  Connections connections;
  for (std::uint16_t k = 1; k <= n; ++k) {
    connections.upsert(kHome, k, static_cast<std::uint16_t>(30000 + k), kStart);
  }
  return connections;
}

std::vector<Ipv4> expire_all(Connections& connections, Clock::time_point now,
                             std::size_t budget = 1000) {
  std::vector<Ipv4> cleared;
  connections.start_expiry(now);
  while (!connections.expire(budget, [&](Ipv4 ip) { cleared.push_back(ip); })) {
  }
  return cleared;
}

TEST(ConnectionsTest, ManyClientsBehindOneAddressKeepListOrderAndLookupRules) {
  // More than fit in the table: the address's clients move to a group.
  for (const std::uint16_t n :
       {std::uint16_t{Connections::kInlineClients}, std::uint16_t{9}, std::uint16_t{2000}}) {
    SCOPED_TRACE(n);
    Connections connections = crowd(n);
    std::vector<std::uint16_t> expected(n);
    std::iota(expected.begin(), expected.end(), std::uint16_t{1});
    EXPECT_EQ(ports(connections.list(kHome)), expected);
    EXPECT_EQ(connections.client_count(), n);
    EXPECT_EQ(connections.address_count(), 1u);

    // Client 3 takes client 5's NAT-mapped port, client 7 takes it too: the
    // first in list order wins; a declared port wins over any NAT-mapped one.
    connections.upsert(kHome, 7, 30005, kStart);
    connections.upsert(kHome, 3, 30005, kStart);
    EXPECT_EQ(connections.find(kHome, 30005)->port, 3);
    connections.upsert(kHome, 3, 30003, kStart);  // leaves: client 5 is first again
    EXPECT_EQ(connections.find(kHome, 30005)->port, 5);
    connections.upsert(kHome, 5, 30001, kStart);  // leaves: client 7 is left
    EXPECT_EQ(connections.find(kHome, 30005)->port, 7);
    EXPECT_EQ(connections.find(kHome, 30001)->port, 1);
    connections.upsert(kHome, 30001, 1, kStart);  // a client whose declared port is 30001
    EXPECT_EQ(connections.find(kHome, 30001)->port, 30001);
    EXPECT_EQ(connections.find(kHome, 1)->port, 1);
    EXPECT_EQ(connections.find(kHome, 29999), nullptr);
    EXPECT_EQ(connections.find(kOffice, 1), nullptr);
  }
}

// Listing into a vector replaces what it held, whether the address's entries
// are in the table, in a group, in the old table of a migration, or absent.
TEST(ConnectionsTest, ListingIntoAVectorReplacesItsContents) {
  const Connection junk{.time = kStart, .ip = kOffice, .port = 9, .nat_port = 9};
  std::vector<Connection> listed(40, junk);
  for (const std::uint16_t n : {std::uint16_t{3}, std::uint16_t{20}}) {
    SCOPED_TRACE(n);
    const Connections connections = crowd(n);
    connections.list(kHome, listed);
    EXPECT_EQ(listed, connections.list(kHome));
    EXPECT_EQ(listed.size(), n);
    connections.list(kOffice, listed);
    EXPECT_TRUE(listed.empty());
  }
  Connections connections;
  std::vector<Ipv4> ips;
  for (std::uint8_t b = 0; !connections.migrating(); ++b) {
    ips.push_back(Ipv4{{10, 1, static_cast<std::uint8_t>(ips.size() >> 8), b}});
    connections.upsert(ips.back(), 1, 2, kStart);
    connections.upsert(ips.back(), 3, 4, kStart);
  }
  for (const Ipv4 ip : ips) {
    listed.assign(5, junk);
    connections.list(ip, listed);
    ASSERT_EQ(listed, connections.list(ip));
    ASSERT_EQ(ports(listed), (std::vector<std::uint16_t>{1, 3}));
  }
}

TEST(ConnectionsTest, AnAddressIsClearedOnceWhenItsLastEntryGoes) {
  for (const std::uint16_t n : {std::uint16_t{1}, std::uint16_t{3}, std::uint16_t{600}}) {
    SCOPED_TRACE(n);
    Connections connections = crowd(n);
    connections.upsert(kHome, 1, 30001, kStart + seconds(10));  // refreshed later
    connections.upsert(kOffice, 1, 30001, kStart);

    EXPECT_EQ(expire_all(connections, kStart + kExpiryTimeout), std::vector<Ipv4>{});
    EXPECT_EQ(expire_all(connections, kStart + seconds(16)), std::vector<Ipv4>{kOffice});
    EXPECT_EQ(ports(connections.list(kHome)), std::vector<std::uint16_t>{1});
    EXPECT_EQ(expire_all(connections, kStart + seconds(26)), std::vector<Ipv4>{kHome});
    EXPECT_TRUE(connections.empty());
    EXPECT_EQ(connections.client_count(), 0u);
  }
}

TEST(ConnectionsTest, PassInSlicesJudgesEachEntryByItsStampWhenItGetsThere) {
  Connections connections;
  connections.upsert(kHome, 500, 401, kStart);
  connections.upsert(kOffice, 600, 402, kStart);
  std::vector<Ipv4> cleared;
  const Clock::time_point now = kStart + seconds(20);
  connections.start_expiry(now);
  // Refreshed after the pass's instant, before the pass comes to it: stays.
  connections.upsert(kHome, 500, 401, now + seconds(1));
  while (!connections.expire(1, [&](Ipv4 ip) { cleared.push_back(ip); })) {
  }
  EXPECT_EQ(cleared, std::vector<Ipv4>{kOffice});
  EXPECT_EQ(connections.list(kHome).size(), 1u);
  EXPECT_FALSE(connections.expiring());
}

// An address that moves to a group erases its slots, and the entries behind
// them shift back, past the point a pass in progress has reached when the
// address stands before it. Tried at every point of a pass over a crowded
// table of stale clients: every one of them must go all the same.
TEST(ConnectionsTest, PassInSlicesMissesNoEntryShiftedBackBehindIt) {
  constexpr int kStale = 190;  // with the crowd's 8, 78 % of the table's 256 slots
  const auto stale_address = [](int i) {
    return Ipv4{{10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}};
  };
  const Clock::time_point now = kStart + seconds(20);
  for (std::size_t reached = 0; reached <= 300; ++reached) {
    SCOPED_TRACE(reached);
    Connections connections;
    // The crowd first, so that stale clients stand behind it in its run.
    for (std::uint16_t k = 1; k <= Connections::kInlineClients; ++k) {
      connections.upsert(kHome, k, k, now);
    }
    for (int i = 0; i < kStale; ++i) connections.upsert(stale_address(i), 1, 1, kStart);
    std::size_t cleared = 0;
    connections.start_expiry(now);
    connections.expire(reached, [&](Ipv4) { ++cleared; });
    connections.upsert(kHome, 100, 100, now);
    while (!connections.expire(1, [&](Ipv4) { ++cleared; })) {
    }
    EXPECT_EQ(cleared, std::size_t{kStale});
    EXPECT_EQ(connections.address_count(), 1u);
  }
}

// Stale clients on addresses of their own while fresh ones keep arriving
// between the slices of a pass, a few slots at a time: the table grows
// within the pass (which starts its scan again each time, so it ends only
// while the table grows more slowly than the pass goes on), and lookups, refreshes, crowds that
// move to a group and the pass itself all meet a table that is migrating. Every stale address is
// cleared once, no fresh one is, and every lookup finds its entry.
TEST(ConnectionsTest, GrowthDuringAPassInSlicesKeepsEveryRule) {
  const auto stale_address = [](int i) {
    return Ipv4{{10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}};
  };
  const auto fresh_address = [](int i) {
    return Ipv4{{10, 3, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}};
  };
  const Clock::time_point now = kStart + seconds(20);
  for (const std::size_t budget : {std::size_t{16}, std::size_t{32}, std::size_t{64}}) {
    SCOPED_TRACE(budget);
    Connections connections;
    // With a turn's 8 clients of the crowd and 4 fresh ones, the first
    // turn's last registration takes the table past 80 %: the first slice
    // meets a migration in progress.
    constexpr int kStaleCount = 193;
    for (int i = 0; i < kStaleCount; ++i) connections.upsert(stale_address(i), 1, 7, kStart);
    std::vector<Ipv4> cleared;
    connections.start_expiry(now);
    int fresh = 0;
    std::uint16_t crowd = 0;
    std::size_t growing = 0;  // slices that found the table migrating
    for (bool done = false; !done;) {
      // Behind kHome a crowd that moves to a group on its ninth client.
      for (int n = 0; n < 8 && crowd < 40; ++n, ++crowd) connections.upsert(kHome, crowd, 9, now);
      for (int n = 0; n < 4; ++n, ++fresh) {
        connections.upsert(fresh_address(fresh), 1, 9, now);
        ASSERT_NE(connections.find(fresh_address(fresh), 9), nullptr);
        ASSERT_EQ(connections.find(fresh_address(fresh / 2), 1)->port, 1);
        ASSERT_EQ(connections.find(kHome, crowd - 1)->port, crowd - 1);
      }
      growing += connections.migrating() ? 1 : 0;
      done = connections.expire(budget, [&](Ipv4 ip) { cleared.push_back(ip); });
      ASSERT_LT(fresh, 100'000) << "the pass does not end";
    }
    EXPECT_GT(growing, 0u);
    std::ranges::sort(cleared, {}, [](Ipv4 ip) { return testing::RegistryModel::key(ip); });
    std::vector<Ipv4> want;
    for (int i = 0; i < kStaleCount; ++i) want.push_back(stale_address(i));
    std::ranges::sort(want, {}, [](Ipv4 ip) { return testing::RegistryModel::key(ip); });
    EXPECT_EQ(cleared, want);
    ASSERT_EQ(crowd, 40);
    EXPECT_EQ(connections.address_count(), static_cast<std::size_t>(fresh) + 1);
    EXPECT_EQ(connections.client_count(), static_cast<std::size_t>(fresh) + 40);
    std::vector<std::uint16_t> crowd_ports(40);
    std::iota(crowd_ports.begin(), crowd_ports.end(), std::uint16_t{0});
    EXPECT_EQ(ports(connections.list(kHome)), crowd_ports);
    for (int i = 0; i < fresh; ++i) ASSERT_EQ(connections.list(fresh_address(i)).size(), 1u) << i;
  }
}

// A table that grows while a pass is in its slots may put an entry the pass
// has not looked at before its cursor: the top bits of an address's hash
// are its home, so an entry keeps about its place, twice as far along, but one
// pushed far from its home in the full old table comes back near it in the
// new one. Once the old table is gone, the pass must look at the new one from
// its start. Addresses are chosen by their homes: ten fresh ones whose home is
// slot 0 of the first table (256 slots) and slot 1 of the next, then ten stale
// ones whose home is slot 0 in both; the pass looks at the ten fresh ones and
// stops before the stale ones, which the growth then puts at slot 0 and after
// the fresh ones.
TEST(ConnectionsTest, APassLooksAtTheWholeNewTableOnceItsGrowthEnds) {
  const auto hash = [](Ipv4 ip) {
    std::uint32_t word;
    std::memcpy(&word, ip.octets.data(), sizeof word);
    return keyed_hash(word);
  };
  // Addresses 10.6.x.y whose hash satisfies `want`, `n` of them.
  const auto pick = [&](std::size_t n, auto want) {
    std::vector<Ipv4> ips;
    for (std::uint32_t i = 0; ips.size() < n && i < (1u << 16); ++i) {
      const Ipv4 ip{{10, 6, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}};
      if (want(hash(ip))) ips.push_back(ip);
    }
    return ips;
  };
  const std::vector<Ipv4> fresh = pick(10, [](std::uint64_t h) { return h >> 55 == 1; });
  const std::vector<Ipv4> stale = pick(10, [](std::uint64_t h) { return h >> 55 == 0; });
  const std::vector<Ipv4> more = pick(200, [](std::uint64_t h) { return h >> 56 >= 32; });
  ASSERT_EQ(fresh.size() + stale.size() + more.size(), 220u);
  const Clock::time_point now = kStart + seconds(20);
  Connections connections;
  for (const Ipv4 ip : fresh) connections.upsert(ip, 1, 1, now);
  for (const Ipv4 ip : stale) connections.upsert(ip, 1, 1, kStart);
  std::vector<Ipv4> cleared;
  const auto collect = [&](Ipv4 ip) { cleared.push_back(ip); };
  connections.start_expiry(now);
  EXPECT_FALSE(connections.expire(fresh.size(), collect));
  ASSERT_TRUE(cleared.empty());
  std::size_t growths = 0;
  for (const Ipv4 ip : more) {
    connections.upsert(ip, 1, 1, now);
    growths += connections.migrating() ? 1 : 0;
  }
  ASSERT_GT(growths, 0u);
  ASSERT_FALSE(connections.migrating());  // each upsert moved the migration on: it is over
  while (!connections.expire(100, collect)) {
  }
  const auto key = [](Ipv4 ip) { return testing::RegistryModel::key(ip); };
  std::ranges::sort(cleared, {}, key);
  std::vector<Ipv4> want = stale;
  std::ranges::sort(want, {}, key);
  EXPECT_EQ(cleared, want);
  EXPECT_EQ(connections.address_count(), fresh.size() + more.size());
}

// The table it will grow into is mapped once the table is more than 60 %
// full and faulted in a page every few new clients, whole before the
// growth however refreshes come between them; a pass that leaves the table
// below the mark gives it back.
TEST(ConnectionsTest, TheNextTableIsPreparedBeforeTheGrowthAndGivenBackWhenNotNeeded) {
  const auto address = [](std::uint32_t i) {
    return Ipv4{{10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}};
  };
  Connections connections;
  const std::size_t slots = connections.table_bytes() / sizeof(Connection);
  std::uint32_t n = 0;
  for (; !connections.prepared(); ++n) connections.upsert(address(n), 1, 1, kStart);
  EXPECT_GT(n * 100, slots * Connections::kPrepareAt);
  std::size_t faulted = 0;
  for (; !connections.migrating(); ++n) {
    faulted = connections.prepared_slots();
    connections.upsert(address(n), 1, 1, kStart);
    connections.upsert(address(n), 1, 2, kStart);  // a refresh after each new client
  }
  EXPECT_EQ(faulted, 2 * slots);  // all of it, before the growth
  EXPECT_FALSE(connections.prepared());
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_NE(connections.find(address(i), 1), nullptr) << i;

  // Above the mark again, then most clients expire.
  Connections emptied;
  for (std::uint32_t i = 0; !emptied.prepared(); ++i) emptied.upsert(address(i), 1, 1, kStart);
  emptied.upsert(kHome, 1, 1, kStart + seconds(20));
  emptied.start_expiry(kStart + seconds(20));
  while (!emptied.expire(64, [](Ipv4) {})) {
  }
  EXPECT_FALSE(emptied.prepared());
  EXPECT_EQ(emptied.client_count(), 1u);
}

// A flood of clients that all expire leaves a table mostly empty: the pass
// that empties it moves what is left to a table of a fresh one's size, a
// budget's worth of slots at a time, and the next pass costs the steps a
// pass over a fresh table holding the same clients costs.
TEST(ConnectionsTest, APassThatLeavesTheTableMostlyEmptyShrinksIt) {
  const auto flood_address = [](std::uint32_t i) {
    return Ipv4{{10, static_cast<std::uint8_t>(8 + (i >> 16)), static_cast<std::uint8_t>(i >> 8),
                 static_cast<std::uint8_t>(i)}};
  };
  const Clock::time_point now = kStart + seconds(20);
  const auto fill_kept = [&](Connections& connections) {
    for (std::uint16_t k = 1; k <= 20; ++k) connections.upsert(kHome, k, 30000, now);  // a group
    for (std::uint8_t i = 0; i < 5; ++i) connections.upsert(Ipv4{{10, 7, 0, i}}, 1, 2, now);
  };
  const auto steps = [&](Connections& connections, Clock::time_point at) {
    std::size_t calls = 1;
    connections.start_expiry(at);
    while (!connections.expire(64, [](Ipv4) {})) ++calls;
    return calls;
  };
  Connections fresh;
  fill_kept(fresh);

  Connections connections;
  for (std::uint32_t i = 0; i < 100'000; ++i) connections.upsert(flood_address(i), 1, 1, kStart);
  fill_kept(connections);
  const std::size_t flooded_bytes = connections.table_bytes();
  const std::size_t pass = steps(connections, now);
  EXPECT_FALSE(connections.migrating());
  EXPECT_EQ(connections.table_bytes(), fresh.table_bytes());
  EXPECT_LT(connections.table_bytes() * 64, flooded_bytes);
  // The shrinking took steps of its own: at least one per 64 slots moved.
  EXPECT_GT(pass, flooded_bytes / sizeof(Connection) / 64);
  EXPECT_EQ(connections.client_count(), 25u);
  EXPECT_EQ(connections.address_count(), 6u);
  std::vector<std::uint16_t> crowd_ports(20);
  std::iota(crowd_ports.begin(), crowd_ports.end(), std::uint16_t{1});
  EXPECT_EQ(ports(connections.list(kHome)), crowd_ports);
  EXPECT_EQ(connections.find(kHome, 30000)->port, 1);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_NE(connections.find(Ipv4{{10, 7, 0, i}}, 1), nullptr);
  EXPECT_EQ(connections.find(flood_address(7), 1), nullptr);

  EXPECT_EQ(steps(connections, now), steps(fresh, now));
  EXPECT_EQ(connections.table_bytes(), fresh.table_bytes());
}

// One address's group against the plain model, on random operations:
// registrations from up to 3,000 declared ports sharing 4 to 2,500
// NAT-mapped ports, so that classes of one, two, a few or hundreds of entries
// spread over many blocks, NAT-mapped
// port changes, lookups by either port, and passes in slices of 1 to 300
// positions with registrations, changes and lookups between the slices
// (those whose outcome does not hang on where the pass stands).
TEST(ConnectionsTest, AGroupBehavesAsTheListOnRandomOperations) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto below = [&](std::uint32_t n) { return static_cast<std::uint16_t>(random() % n); };
    Connections connections;
    testing::RegistryModel model;
    Clock::time_point clock = kStart;
    // Classes of dozens or hundreds of entries, or of one to a few.
    const std::uint32_t nat_ports = std::array<std::uint32_t, 4>{4, 40, 1000, 2500}[seed - 1];
    const auto register_one = [&](std::optional<Clock::time_point> pass_now) {
      const std::uint16_t port = below(3000);
      const auto nat = static_cast<std::uint16_t>(50000 + below(nat_ports));
      clock += std::chrono::milliseconds(below(20));
      if (pass_now && model.stale(kHome, port, *pass_now)) return true;
      const Connections::Upserted got = connections.upsert(kHome, port, nat, clock);
      const Connections::Upserted want = model.upsert(kHome, port, nat, clock);
      EXPECT_EQ(got.created, want.created);
      return got.created == want.created;
    };
    // Between slices, only where no entry the pass may drop could answer.
    const auto look_up = [&](std::optional<Clock::time_point> pass_now) {
      const std::uint16_t port =
          random() % 2 == 0 ? below(3000) : static_cast<std::uint16_t>(50000 + below(nat_ports));
      if (pass_now) {
        const auto& lists = model.lists();
        const auto list = lists.find(testing::RegistryModel::key(kHome));
        if (list != lists.end() && std::ranges::any_of(list->second, [&](const Connection& c) {
              return (c.port == port || c.nat_port == port) && *pass_now - c.time > kExpiryTimeout;
            })) {
          return true;
        }
      }
      const Connection* got = connections.find(kHome, port);
      const std::optional<Connection> want = model.find(kHome, port);
      const bool same = (got != nullptr) == want.has_value() && (got == nullptr || *got == *want);
      EXPECT_TRUE(same) << "port " << port << ": " << (got ? got->port : 0) << ", model "
                        << (want ? want->port : 0);
      return same;
    };
    for (int round = 0; round < 16; ++round) {
      for (int n = below(1500); n > 0; --n) {
        ASSERT_TRUE(register_one(std::nullopt));
        ASSERT_TRUE(look_up(std::nullopt));
      }
      const Clock::time_point now = clock - seconds(below(30));
      clock = std::max(clock, now);
      connections.start_expiry(now);
      std::size_t cleared = 0;
      while (!connections.expire(1 + below(300), [&](Ipv4) { ++cleared; })) {
        for (int n = below(4); n > 0; --n) {
          ASSERT_TRUE(register_one(now));
          ASSERT_TRUE(look_up(now));
        }
      }
      EXPECT_EQ(cleared, model.expire(now).size());
      const auto& lists = model.lists();
      const auto found = lists.find(testing::RegistryModel::key(kHome));
      ASSERT_EQ(connections.list(kHome),
                found == lists.end() ? std::vector<Connection>{} : found->second);
      ASSERT_EQ(connections.client_count(), found == lists.end() ? 0 : found->second.size());
    }
  }
}

// The differential's random input from `seed`. Passes are rarer than
// registrations: a byte above 0xE0 opens one only one time in eight.
std::vector<std::uint8_t> differential_input(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> input(40'000);
  for (std::uint8_t& b : input) {
    b = static_cast<std::uint8_t>(random());
    if (b >= 0xE0 && random() % 8 != 0) b &= 0x7F;
  }
  return input;
}

// Random registrations, lookups and passes (whole and in slices) against a
// plain map of lists; addresses with up to 600 clients and shared NAT-mapped
// ports, a table that grows and shrinks between and during passes.
TEST(ConnectionsTest, BehavesAsTheMapOfListsOnRandomInput) {
  testing::DifferentialCoverage seen;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    EXPECT_EQ(testing::run_differential(differential_input(seed), &seen), "") << "seed " << seed;
  }
  // The table grew during passes and was looked up, written to and expired
  // while it migrated.
  EXPECT_GT(seen.finds_while_migrating, 0u);
  EXPECT_GT(seen.upserts_while_migrating, 0u);
  EXPECT_GT(seen.passes_started_while_migrating, 0u);
  EXPECT_GT(seen.growths_during_slices, 0u);
  EXPECT_GT(seen.slices_while_migrating, 0u);
  EXPECT_GT(seen.passes_that_shrank, 0u);
  // It grew into tables prepared beside it, and passes gave prepared tables
  // back.
  EXPECT_GT(seen.growths_into_prepared_tables, 0u);
  EXPECT_GT(seen.passes_that_dropped_a_prepared_table, 0u);
}

// The IPv6 instance of the container, 32-byte slots and the hash over 16
// octets, on the same random input against the same map of lists.
TEST(ConnectionsTest, TheIpv6TableBehavesAsTheMapOfListsOnRandomInput) {
  testing::DifferentialCoverage seen;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    EXPECT_EQ(testing::run_differential<testing::Registry6View>(differential_input(seed), &seen),
              "")
        << "seed " << seed;
  }
  EXPECT_GT(seen.upserts_while_migrating, 0u);
  EXPECT_GT(seen.growths_during_slices, 0u);
  EXPECT_GT(seen.passes_that_shrank, 0u);
  EXPECT_GT(seen.growths_into_prepared_tables, 0u);
}

// A stamp holds the instant and the address number apart: every bit of the
// one leaves the other alone, instants past its 60 bits hold the last, and
// numbers past kMaxAddress (15 is the marks') hold 0.
TEST(StampTest, HoldsTheInstantAndTheAddressApart) {
  using std::chrono::nanoseconds;
  const Clock::time_point last = Stamp::kLast;
  struct Case {
    Clock::time_point time;
    std::uint8_t address;
    Clock::time_point held_time;
    std::uint8_t held_address;
  };
  const Case cases[] = {
      {kStart, 0, kStart, 0},
      {kStart, 1, kStart, 1},
      {kStart + nanoseconds(1), Stamp::kMaxAddress, kStart + nanoseconds(1), Stamp::kMaxAddress},
      {kStart, 15, kStart, 0},
      {kStart, 0xFF, kStart, 0},
      {last, 7, last, 7},
      {last - nanoseconds(1), Stamp::kMaxAddress, last - nanoseconds(1), Stamp::kMaxAddress},
      {last + nanoseconds(1), 3, last, 3},
      {Clock::time_point::max(), 2, last, 2},
      {Clock::time_point{} - seconds(1), 4, Clock::time_point{}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time.time_since_epoch().count());
    SCOPED_TRACE(int{c.address});
    const Stamp stamp(c.time, c.address);
    EXPECT_EQ(stamp.time(), c.held_time);
    EXPECT_EQ(stamp.address(), c.held_address);
    EXPECT_EQ(stamp - c.held_time, Clock::duration(0));
    EXPECT_EQ(stamp, Stamp(c.held_time, c.held_address));
    EXPECT_NE(stamp.bits(), ~std::uint64_t{0});      // never a group's mark
    EXPECT_NE(stamp.bits(), ~std::uint64_t{0} - 1);  // nor a moved one
  }
  EXPECT_EQ(Stamp().bits(), 0u);  // an empty slot's
}

// What each registration kept, against a plain record of (instant, address
// number) a client: random registrations at random numbers (some past
// kMaxAddress), clocks that cross the stamp's last instant, whole passes, a
// table that grows and migrates and addresses whose clients form groups.
// Every entry must read back as the time and number of its last
// registration, and none may be taken for a mark.
TEST(ConnectionsTest, StampsKeepTimeAndAddressAsAPlainRecordOnRandomInput) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Plain {
    Clock::time_point time;
    std::uint8_t address;
    std::uint16_t nat_port;
  };
  const Clock::time_point last = Stamp::kLast;
  const auto held_time = [&](Clock::time_point t) { return std::min(t, last); };
  const auto held_address = [](std::uint32_t a) {
    return static_cast<std::uint8_t>(a <= Stamp::kMaxAddress ? a : 0);
  };
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto draw = [&](std::uint32_t below) {
      return static_cast<std::uint32_t>(random() % below);
    };
    Connections connections;
    std::map<std::pair<std::uint32_t, std::uint16_t>, Plain> model;
    // Half the seeds run past the stamp's last instant.
    Clock::time_point now = seed % 2 == 0 ? kStart : last - seconds(40);
    const auto ip_of = [](std::uint32_t n) {
      return Ipv4{{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)}};
    };
    const auto check = [&](std::uint32_t n, std::uint16_t port) {
      const auto it = model.find({n, port});
      const Connection* found = connections.find(ip_of(n), port);
      if (it == model.end()) {
        // Absent, or found by NAT-mapped port: then another port's entry.
        if (found != nullptr) {
          EXPECT_NE(found->port, port);
        }
        return;
      }
      ASSERT_NE(found, nullptr) << n << ":" << port;
      EXPECT_EQ(found->port, port);
      EXPECT_EQ(found->nat_port, it->second.nat_port);
      EXPECT_EQ(found->time.time(), held_time(it->second.time)) << n << ":" << port;
      EXPECT_EQ(found->time.address(), it->second.address) << n << ":" << port;
    };
    for (int step = 0; step < 30'000; ++step) {
      const std::uint32_t op = draw(1000);
      if (op < 3) {
        // A whole pass: the model drops what is over the timeout.
        expire_all(connections, now);
        std::erase_if(model, [&](const auto& kv) {
          return now - held_time(kv.second.time) > kExpiryTimeout;
        });
        continue;
      }
      now += milliseconds(draw(8));
      // 4000 addresses, the first 4 crowded (groups), the rest with 1-3 clients.
      const std::uint32_t n = draw(8) < 2 ? draw(4) : 4 + draw(4000);
      const auto port = static_cast<std::uint16_t>(n < 4 ? draw(40) : draw(3));
      const auto nat_port = static_cast<std::uint16_t>(1000 + draw(6));
      const std::uint32_t at = draw(20);
      const Connections::Upserted done = connections.upsert(ip_of(n), port, nat_port, now,
                                                            static_cast<std::uint8_t>(at));
      EXPECT_EQ(done.created, !model.contains({n, port}));
      model[{n, port}] = Plain{.time = now, .address = held_address(at), .nat_port = nat_port};
      check(n, port);
      const std::uint32_t m = draw(8) < 2 ? draw(4) : 4 + draw(4000);
      check(m, static_cast<std::uint16_t>(m < 4 ? draw(40) : draw(3)));
    }
    EXPECT_EQ(connections.client_count(), model.size());
    for (const auto& [key, plain] : model) check(key.first, key.second);
  }
}

}  // namespace
}  // namespace kestrum
