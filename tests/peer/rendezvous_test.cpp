// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/rendezvous.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kestrum::peer {
namespace {

using Address = std::array<std::uint8_t, 4>;

constexpr Endpoint kOne{.ip = {{192, 0, 2, 1}}, .port = 14763};
constexpr Endpoint kTwo{.ip = {{192, 0, 2, 2}}, .port = 14763};
constexpr Endpoint kThree{.ip = {{192, 0, 2, 3}}, .port = 14763};
constexpr Endpoint kFour{.ip = {{192, 0, 2, 4}}, .port = 14763};
const std::vector<Endpoint> kThreeRelays = {kOne, kTwo, kThree};

// 10.0.0.0 and the `count` - 1 addresses after it.
std::vector<Address> addresses(int count) {
  std::vector<Address> out;
  for (int n = 0; n < count; ++n) {
    out.push_back({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n)});
  }
  return out;
}

// The weights and orders are part of the protocol between peers: these values
// were computed apart from this code, and must never change.
TEST(Rendezvous, OrdersAreFixedForAllTime) {
  struct Case {
    Address address;
    std::vector<Endpoint> order;
  };
  const Case cases[] = {
      {{198, 51, 100, 7}, {kThree, kOne, kTwo}},    {{203, 0, 113, 9}, {kThree, kTwo, kOne}},
      {{10, 0, 0, 1}, {kThree, kTwo, kOne}},        {{0, 0, 0, 0}, {kOne, kThree, kTwo}},
      {{255, 255, 255, 255}, {kTwo, kOne, kThree}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendezvous_order(kThreeRelays, c.address), c.order)
        << ::testing::PrintToString(c.address);
    // The order of the set as given does not matter.
    EXPECT_EQ(rendezvous_order(std::vector{kThree, kTwo, kOne}, c.address), c.order);
  }
  EXPECT_EQ(rendezvous_weight({198, 51, 100, 7}, kOne), 0x7F24D4DB0CBFFA28u);
  EXPECT_EQ(rendezvous_weight({0, 0, 0, 0}, kOne), 0xF99ED5ED9FFCE539u);
  EXPECT_TRUE(rendezvous_order({}, {1, 2, 3, 4}).empty());
}

TEST(Rendezvous, SpreadsAddressesEvenly) {
  constexpr int kCount = 30000;
  for (const auto& relays : {kThreeRelays, std::vector{kOne, kTwo, kThree, kFour}}) {
    std::map<std::uint8_t, int> homes;
    for (const Address& address : addresses(kCount)) {
      ++homes[rendezvous_order(relays, address).front().ip.ipv4()[3]];
    }
    ASSERT_EQ(homes.size(), relays.size());
    const int share = kCount / static_cast<int>(relays.size());
    for (const auto& [relay, count] : homes) {
      EXPECT_NEAR(count, share, share / 20) << "relay " << int{relay};  // within 5 %
    }
  }
}

TEST(Rendezvous, MovesOnlyTheAddressesOfTheRelayAddedOrRemoved) {
  constexpr int kCount = 30000;
  int to_new = 0;
  for (const Address& address : addresses(kCount)) {
    const std::vector<Endpoint> before = rendezvous_order(kThreeRelays, address);
    const std::vector<Endpoint> added =
        rendezvous_order(std::vector{kOne, kTwo, kThree, kFour}, address);
    // Adding kFour: an address either keeps its home or moves to kFour.
    if (added.front() == kFour) {
      ++to_new;
    } else {
      EXPECT_EQ(added.front(), before.front());
    }
    // Removing kTwo: only kTwo's addresses move, each to its second relay.
    const std::vector<Endpoint> removed = rendezvous_order(std::vector{kOne, kThree}, address);
    EXPECT_EQ(removed.front(), before.front() == kTwo ? before[1] : before.front());
  }
  EXPECT_NEAR(to_new, kCount / 4, kCount / 80);  // a quarter, within 5 %
}

}  // namespace
}  // namespace kestrum::peer
