// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The registry's limits on the real relay: the settings are read from the
// environment, and a client beyond them is refused but still introduced.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrum::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// Lets the registry hold a single client, then has a second client ask for the first, and checks
// that it is introduced without being registered.
TEST(RegistryLimitsEndToEnd, AClientBeyondTheBoundIsRefusedAndStillIntroduced) {
  auto [relay, port] = start_relay({"KESTRUM_MAX_CLIENTS=1"});
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  UdpClient a(2), b(3);
  a.send(u16(700), port);
  ASSERT_TRUE(relay.wait_for_stderr("setting mapping: 127.0.0.2:700")) << relay.err();
  // B, refused, asks for A: both are introduced all the same.
  Bytes request = u16(500);
  request.insert(request.end(), {127, 0, 0, 2, 0x02, 0xBC});
  b.send(request, port);
  EXPECT_EQ(b.receive(),
            (Bytes{0x02, 0xBC, std::uint8_t(a.port >> 8), std::uint8_t(a.port), 127, 0, 0, 2}));
  EXPECT_EQ(a.receive(),
            (Bytes{0x01, 0xF4, std::uint8_t(b.port >> 8), std::uint8_t(b.port), 127, 0, 0, 3}));
  // And again: no second warning within 10 seconds.
  b.send(request, port);
  // The second request is still served, but the expected log below holds only one refusal warning.
  EXPECT_TRUE(b.receive().has_value());
  a.send(u16(700), port);  // a refresh is taken
  // Waiting for this 3-byte packet's warning makes sure the refresh and every earlier datagram are
  // already in the log before it is compared.
  a.send(Bytes(3, 0), port);
  ASSERT_TRUE(relay.wait_for_stderr("ignored packet of invalid length 3")) << relay.err();
  const std::string requested = fmt::format(
      "INFO  kestrum] client 127.0.0.3:500 (nat={}) requested target: 127.0.0.2:700 (nat={})",
      b.port, a.port);
  // A's refresh adds no second mapping line.
  EXPECT_EQ(log_lines(relay.err()),
            (Lines{fmt::format("INFO  kestrum] Listening on port {}", port),
                   fmt::format("INFO  kestrum] setting mapping: 127.0.0.2:700 (nat={})", a.port),
                   fmt::format("WARN  kestrum] not registering client 127.0.0.3:500 (nat={}): the "
                               "registry holds its most clients, 1 (KESTRUM_MAX_CLIENTS)",
                               b.port),
                   requested, requested,
                   fmt::format("WARN  kestrum] ignored packet of invalid length 3 from "
                               "127.0.0.2:{}",
                               a.port)}));
}

TEST(RegistryLimitsEndToEnd, FaultySettingsWarnAndTheRelayStarts) {
  // One value is not a number and the other is below the range. Both should fall back to their
  // defaults.
  auto [relay, port] =
      start_relay({"KESTRUM_MAX_CLIENTS=lots", "KESTRUM_MAX_CLIENTS_PER_ADDRESS=0"});
  ASSERT_TRUE(relay.wait_for_stderr(fmt::format("Listening on port {}\n", port))) << relay.err();
  const std::string err = relay.err();
  // Ends just past the second newline, so the first two lines of stderr, the plain warnings, are
  // cut off from the logged lines.
  const std::size_t warnings = err.find("\n", err.find('\n') + 1) + 1;
  EXPECT_EQ(err.substr(0, warnings),
            "warning: invalid KESTRUM_MAX_CLIENTS 'lots' (want a number from 1 to 100000000; the "
            "default 4000000 applies), ignoring it\n"
            "warning: invalid KESTRUM_MAX_CLIENTS_PER_ADDRESS '0' (want a number from 1 to 65536; "
            "the default 16384 applies), ignoring it\n");
  EXPECT_EQ(log_lines(err.substr(warnings)),
            Lines{fmt::format("INFO  kestrum] Listening on port {}", port)});
}

}  // namespace
}  // namespace kestrum::testing
