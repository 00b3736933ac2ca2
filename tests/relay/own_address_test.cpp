// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/own_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.h"

namespace kestrum {
namespace {

using ::kestrum::testing::NetworkNamespace;

Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }

// The addresses of every interface but those in 127.0.0.0/8, each once,
// whichever interface holds them (the loopback one included).
TEST(InterfaceAddresses, AreEveryInterfacesButTheLoopbackRange) {
  std::string why;
  const auto ns = NetworkNamespace::create(
      {
          "link set lo up",
          "address add 127.0.0.9/8 dev lo",
          "address add 203.0.113.4/32 dev lo",
          "link add kt0 type veth peer name kt1",
          "address add 192.0.2.1/24 dev kt0",
          "address add 198.51.100.7/24 dev kt0",
          "address add 192.0.2.1/24 dev kt1",
          "link set kt0 up",
          "link set kt1 up",
      },
      why);
  if (!ns) GTEST_SKIP() << why;
  std::optional<std::vector<Ipv4>> addresses;
  ASSERT_TRUE(ns->run([&] { addresses = interface_addresses(); }));
  ASSERT_TRUE(addresses.has_value());
  std::vector<Ipv4> sorted = *addresses;
  std::ranges::sort(sorted, {}, &Ipv4::octets);
  EXPECT_EQ(sorted, (std::vector<Ipv4>{ip(192, 0, 2, 1), ip(198, 51, 100, 7), ip(203, 0, 113, 4)}));
}

// With the loopback interface alone, there is nothing but 127.0.0.0/8.
TEST(InterfaceAddresses, AreNoneWithTheLoopbackAlone) {
  std::string why;
  const auto ns = NetworkNamespace::create({"link set lo up"}, why);
  if (!ns) GTEST_SKIP() << why;
  std::optional<std::vector<Ipv4>> addresses;
  ASSERT_TRUE(ns->run([&] { addresses = interface_addresses(); }));
  EXPECT_EQ(addresses, std::vector<Ipv4>{});
}

}  // namespace
}  // namespace kestrum
