// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/capture.h"

namespace kestrum {
namespace {

using ::kestrum::testing::log_lines;
using ::kestrum::testing::StderrCapture;
using ::std::chrono::nanoseconds;
using Lines = std::vector<std::string>;

// kHome serves most tests; kOffice is the second address for lookup misses and for expiry across
// addresses.
constexpr Ipv4 kHome{{203, 0, 113, 7}};
constexpr Ipv4 kOffice{{198, 51, 100, 20}};
// The tests' clock reading: time is passed in, never read.
const Clock::time_point kNow = Clock::time_point(std::chrono::hours(1));

// Each test gets a fresh, default-constructed Connections. SetUp sets up logging so that logged()
// sees the lines.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::kestrum::testing::ensure_logging(); }

  // Runs `action` and returns the log lines it wrote.
  template <typename F>
  Lines logged(F action) {
    // The capture exists before `action` runs, so every line written during the action is caught.
    StderrCapture capture;
    action();
    return log_lines(capture.take());
  }

  // The entries of `ip` in list order, kept until the next call.
  const std::vector<Connection>& list(Ipv4 ip) {
    // Stores a copy in `listed`, so the returned reference stays valid only until the next list()
    // call replaces it.
    listed = connections.list(ip);
    return listed;
  }

  Connections connections;
  std::vector<Connection> listed;
};

TEST_F(RegistryTest, FirstRegistrationAppendsAndLogs) {
  EXPECT_EQ(logged([&] { add_connection(connections, kHome, 500, 401, kNow); }),
            Lines{"INFO  kestrum] setting mapping: 203.0.113.7:500 (nat=401)"});
  ASSERT_EQ(list(kHome).size(), 1u);
  // Copied rather than bound to the returned reference, since a later list() call would replace
  // the vector that reference points into.
  const Connection entry = list(kHome)[0];
  EXPECT_EQ(entry.ip, kHome);
  EXPECT_EQ(entry.port, 500);
  EXPECT_EQ(entry.nat_port, 401);
}

TEST_F(RegistryTest, RefreshWithSameNatPortIsSilentAndMovesTimeForward) {
  add_connection(connections, kHome, 500, 401, kNow);
  const Clock::time_point first = list(kHome)[0].time;
  const Clock::time_point later = first + std::chrono::seconds(3);
  // A repeat with the same NAT port logs nothing, yet it still moves the entry's stamp to `later`.
  EXPECT_EQ(logged([&] { add_connection(connections, kHome, 500, 401, later); }), Lines{});
  ASSERT_EQ(list(kHome).size(), 1u);
  EXPECT_EQ(list(kHome)[0].time, later);
}

TEST_F(RegistryTest, NatPortChangeIsLoggedWithOldAndNewPort) {
  // The same declared port with a new NAT port updates the one entry in place instead of adding a
  // second.
  add_connection(connections, kHome, 500, 398, kNow);
  EXPECT_EQ(logged([&] { add_connection(connections, kHome, 500, 401, kNow); }),
            Lines{"INFO  kestrum] setting mapping to new nat port: 203.0.113.7:500 (nat=401) "
                  "(oldnat=398)"});
  ASSERT_EQ(list(kHome).size(), 1u);
  EXPECT_EQ(list(kHome)[0].nat_port, 401);
}

TEST_F(RegistryTest, ClientsBehindOneAddressShareAListInRegistrationOrder) {
  add_connection(connections, kHome, 500, 401, kNow);
  add_connection(connections, kHome, 600, 402, kNow);
  // Repeating 500 refreshes it where it stands. It does not move to the end of the list, and both
  // ports share one address.
  add_connection(connections, kHome, 500, 401, kNow);
  ASSERT_EQ(list(kHome).size(), 2u);
  EXPECT_EQ(list(kHome)[0].port, 500);
  EXPECT_EQ(list(kHome)[1].port, 600);
  EXPECT_EQ(connections.address_count(), 1u);
}

TEST_F(RegistryTest, LookupPrefersDeclaredPortWhereverItStands) {
  // A's NAT port 600 equals B's declared port. Looking up 600 returns B, so a declared-port match
  // wins over an earlier NAT-port match.
  add_connection(connections, kHome, 700, 600, kNow);  // A: nat_port 600, first in the list
  add_connection(connections, kHome, 600, 900, kNow);  // B: port 600
  const Connection* found = find_target(connections, kHome, 600);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->port, 600);
  EXPECT_EQ(found->nat_port, 900);
}

TEST_F(RegistryTest, LookupFallsBackToFirstNatPortMatch) {
  // A client that changed its declared port leaves two entries with one nat_port.
  add_connection(connections, kHome, 500, 401, kNow);
  // Neither entry declared 401, so the lookup falls back to the NAT port and returns the first
  // such entry, port 500.
  add_connection(connections, kHome, 501, 401, kNow);
  const Connection* found = find_target(connections, kHome, 401);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->port, 500);
}

TEST_F(RegistryTest, LookupMissesUnknownAddressAndPort) {
  add_connection(connections, kHome, 500, 401, kNow);
  EXPECT_EQ(find_target(connections, kOffice, 500), nullptr);
  EXPECT_EQ(find_target(connections, kHome, 999), nullptr);
}

TEST_F(RegistryTest, EntryAgedExactlyTheTimeoutStaysAndOneJustOlderGoes) {
  add_connection(connections, kHome, 500, 401, kNow);
  const Clock::time_point stamp = list(kHome)[0].time;

  // Aged exactly kExpiryTimeout, the entry is kept and nothing is logged; only strictly older
  // entries go.
  EXPECT_EQ(logged([&] { flush_old_connections(connections, stamp + kExpiryTimeout); }), Lines{});
  EXPECT_EQ(list(kHome).size(), 1u);

  // One nanosecond older empties the address, which logs one "clearing mapping" line for the whole
  // address, not a line per port.
  EXPECT_EQ(
      logged([&] { flush_old_connections(connections, stamp + kExpiryTimeout + nanoseconds(1)); }),
      Lines{"INFO  kestrum] clearing mapping: 203.0.113.7 (all ports)"});
  EXPECT_TRUE(connections.empty());
}

TEST_F(RegistryTest, EntryStampedAfterNowCountsAsFresh) {
  add_connection(connections, kHome, 500, 401, kNow);
  // A pass clocked before the stamp sees a negative age and keeps the entry as fresh.
  flush_old_connections(connections, list(kHome)[0].time - std::chrono::hours(1));
  EXPECT_EQ(list(kHome).size(), 1u);
}

TEST_F(RegistryTest, PartialExpiryKeepsTheRestInOrderWithoutALine) {
  const Clock::time_point now = kNow;
  add_connection(connections, kHome, 500, 401, now);
  // Only the middle entry is stamped past the timeout before `now`.
  add_connection(connections, kHome, 600, 402, now - kExpiryTimeout - nanoseconds(1));
  add_connection(connections, kHome, 700, 403, now);

  // The middle entry is dropped and the others keep their order. No line is logged, because the
  // address still holds entries.
  EXPECT_EQ(logged([&] { flush_old_connections(connections, now); }), Lines{});
  ASSERT_EQ(list(kHome).size(), 2u);
  EXPECT_EQ(list(kHome)[0].port, 500);
  EXPECT_EQ(list(kHome)[1].port, 700);
}

// What the server loop counts clients by: an insertion says so, a refresh
// does not, and a pass says how many entries it dropped.
TEST_F(RegistryTest, InsertionAndExpiryReportWhatTheyChanged) {
  const Clock::time_point now = kNow;
  const Clock::time_point stale = now - kExpiryTimeout - nanoseconds(1);
  EXPECT_EQ(Registration::created, add_connection(connections, kHome, 500, 401, stale));
  // A new NAT port for a known declared port is a refresh, not a creation, and it stamps the entry
  // `stale` again.
  EXPECT_EQ(Registration::refreshed, add_connection(connections, kHome, 500, 402, stale));
  EXPECT_EQ(Registration::created, add_connection(connections, kHome, 600, 402, now));
  EXPECT_EQ(Registration::created, add_connection(connections, kOffice, 500, 401, now));
  // At `now`, only the 500 entry is old enough, so the pass reports 1. An hour later, the
  // remaining two go, so it reports 2.
  EXPECT_EQ(flush_old_connections(connections, now), 1u);
  EXPECT_EQ(flush_old_connections(connections, now + std::chrono::hours(1)), 2u);
}

TEST_F(RegistryTest, PassClearsEveryEmptiedAddress) {
  // A pass over an empty registry logs nothing.
  EXPECT_EQ(logged([&] { flush_old_connections(connections, kNow); }), Lines{});

  add_connection(connections, kHome, 500, 401, kNow);
  add_connection(connections, kOffice, 600, 399, kNow);
  Lines lines = logged([&] { flush_old_connections(connections, kNow + std::chrono::hours(1)); });
  // The lines are sorted because the test does not fix the order in which addresses are cleared.
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (Lines{"INFO  kestrum] clearing mapping: 198.51.100.20 (all ports)",
                          "INFO  kestrum] clearing mapping: 203.0.113.7 (all ports)"}));
  EXPECT_TRUE(connections.empty());
}

// The server loop's clock, injected: the slices read it to know when to stop.
Clock::time_point loop_time;
// Returns whatever the test put in loop_time, so the test decides how much time a slice sees as
// left.
Clock::time_point loop_clock() { return loop_time; }

// A slice that finds its time up after its first step leaves the pass in
// progress; the pass then ends in later slices with the same result.
TEST_F(RegistryTest, ASliceOutOfTimeLeavesThePassInProgress) {
  // 200 addresses with one entry each, so each cleared address logs exactly one line.
  for (std::uint8_t i = 0; i < 200; ++i) {
    add_connection(connections, Ipv4{{10, 9, 0, i}}, 500, 401, kNow);
  }
  const Clock::time_point now = kNow + kExpiryTimeout + nanoseconds(1);
  // Begins a pass at `now`; expire_slice then carries it forward in steps.
  connections.start_expiry(now);
  loop_time = now + kExpirySlice;  // the deadline has come
  Lines cleared =
      logged([&] { EXPECT_FALSE(expire_slice(connections, now + kExpirySlice, loop_clock)); });
  EXPECT_TRUE(connections.expiring());
  EXPECT_LT(cleared.size(), 200u);
  // One line per cleared address, so the line count equals the clients already dropped.
  EXPECT_EQ(connections.client_count(), 200u - cleared.size());

  // With the clock back before the deadline, the slice finishes the pass, returns true, and
  // expiring() turns false.
  loop_time = now;  // plenty of time left
  const Lines rest =
      logged([&] { EXPECT_TRUE(expire_slice(connections, now + kExpirySlice, loop_clock)); });
  EXPECT_FALSE(connections.expiring());
  // Together, the two slices cleared each of the 200 addresses exactly once.
  EXPECT_EQ(cleared.size() + rest.size(), 200u);
  EXPECT_TRUE(connections.empty());
}

}  // namespace
}  // namespace kestrum
