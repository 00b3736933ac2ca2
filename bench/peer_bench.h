// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Benchmarks of the client library: many peers connecting to one hub through
// a running relay, the core's cost per datagram against the number of peers,
// and the longest `Session::process` under a stranger's flood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum::bench {

struct HubResult {
  int spokes = 0;
  int connected = 0;       // spokes connected to the hub, both ways
  double seconds = 0;      // from the first request until the last connection
  std::uint64_t sent = 0;  // datagrams sent by the hub and all spokes meanwhile
};

// `spokes` peers, each on an address of its own (127.1.x.y), ask at once for
// a hub (127.0.0.2) through the relay on 127.0.0.1:`relay_port`; every side
// accepts every offer, and nobody asks twice. Bounded by `limit_seconds`.
[[nodiscard]] std::optional<HubResult> run_hub(std::uint16_t relay_port, int spokes,
                                               double limit_seconds);

struct CostResult {
  std::size_t peers = 0;
  double ns_per_datagram = 0;  // a datagram of a connected peer, through `Peer::receive`
};

// The core with 10, 1,000 and 20,000 connected peers.
[[nodiscard]] std::vector<CostResult> run_peer_cost();

struct ProcessFloodResult {
  double longest_ms = 0;        // the longest `Session::process` call, wall-clock
  double longest_cpu_ms = 0;    // the most CPU time one call took
  std::uint64_t calls = 0;      // calls made
  std::uint64_t flooded = 0;    // datagrams the stranger sent
  double seconds = 0;
  int backlog = 0;              // datagrams waiting before one more call
  double backlog_cpu_ms = 0;    // that call's CPU time
};

// A stranger floods a session on loopback from one socket for `seconds`
// while the session is processed in a loop; then leaves thousands of
// datagrams waiting for one more call, as a flood faster than the loop does.
[[nodiscard]] std::optional<ProcessFloodResult> run_process_flood(double seconds);

}  // namespace kestrum::bench
