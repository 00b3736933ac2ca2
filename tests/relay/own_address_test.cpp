// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "relay/own_address.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

// Runs `body` on a thread of its own in a network namespace of its own, set
// up by `commands` (ip(8) command lines, run by the shell from that thread,
// so in that namespace). The namespace is removed when the thread ends.
// Returns why it could not, or "".
template <typename Body>
std::string in_new_network_namespace(const std::vector<std::string>& commands, Body body) {
  if (::geteuid() != 0) return "creating a network namespace needs root";
  if (std::system("command -v ip >/dev/null") != 0) return "ip (iproute2) is not installed";
  std::string why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = "unshare(CLONE_NEWNET) failed";
      return;
    }
    for (const std::string& command : commands) {
      if (std::system(command.c_str()) != 0) {
        why = "failed: " + command;
        return;
      }
    }
    body();
  }).join();
  return why;
}

Ipv4 ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }

// The addresses of every interface but those in 127.0.0.0/8, each once,
// whichever interface holds them (the loopback one included).
TEST(InterfaceAddresses, AreEveryInterfacesButTheLoopbackRange) {
  std::optional<std::vector<Ipv4>> addresses;
  const std::string why = in_new_network_namespace(
      {
          "ip link set lo up",
          "ip address add 127.0.0.9/8 dev lo",
          "ip address add 203.0.113.4/32 dev lo",
          "ip link add kt0 type veth peer name kt1",
          "ip address add 192.0.2.1/24 dev kt0",
          "ip address add 198.51.100.7/24 dev kt0",
          "ip address add 192.0.2.1/24 dev kt1",
          "ip link set kt0 up",
          "ip link set kt1 up",
      },
      [&] { addresses = interface_addresses(); });
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(addresses.has_value());
  std::vector<Ipv4> sorted = *addresses;
  std::ranges::sort(sorted, {}, &Ipv4::octets);
  EXPECT_EQ(sorted,
            (std::vector<Ipv4>{ip(192, 0, 2, 1), ip(198, 51, 100, 7), ip(203, 0, 113, 4)}));
}

// With the loopback interface alone, there is nothing but 127.0.0.0/8.
TEST(InterfaceAddresses, AreNoneWithTheLoopbackAlone) {
  std::optional<std::vector<Ipv4>> addresses;
  const std::string why = in_new_network_namespace({"ip link set lo up"},
                                                   [&] { addresses = interface_addresses(); });
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(addresses, std::vector<Ipv4>{});
}

}  // namespace
}  // namespace kestrum
