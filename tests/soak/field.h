// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The soak's field rounds: a relay of its own, started fresh, meets what a
// large deployment sends it. First a restart: 10^6 clients on 250,000
// addresses come back within 5 seconds, so the registry grows through every
// doubling under load. Then the steady state: the same clients refresh at a
// steady rate, with introduction requests mixed in, while the expiry passes
// go over the full table. Probes go out every millisecond throughout. Each
// round reports the datagrams the relay's socket dropped and the probes'
// round trips, and must drop none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kestrum::soak {

struct FieldOptions {
  // Refreshes a second in the steady state; 0: 500,000 where there are four
  // CPUs or more for the relay and the generator, else 200,000.
  std::size_t rate = 0;
  // KESTRUM_RECEIVE_BUFFER for the relay; none: the relay's own default.
  std::optional<std::size_t> receive_buffer;
  // Where the steady round's figures go as JSON, for the benchmarks' chart;
  // empty: nowhere.
  std::string results_path;
};

// Runs both rounds against a relay that writes its log to `log_path`, prints
// what they measured and whether they passed; true when they did.
bool run_field_rounds(const FieldOptions& options, const std::string& log_path);

}  // namespace kestrum::soak
