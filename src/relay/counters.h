// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// The relay's own figures: what the server loop received, sent and holds.
// Owned by `main`, lent to the handler, read by the status and metrics code.
#pragma once

#include "base/counter.h"

namespace kestrum {

// Written only by the server loop's thread. Counts (`_total` in the metrics)
// only grow; `clients`, `addresses` and `longest_expiry_pass_ns` are levels.
struct RelayCounters {
  // Datagrams received, by the kind their length gives.
  Counter probes;                 // 1 byte
  Counter registrations;          // 2 bytes
  Counter introduction_requests;  // 8 bytes
  Counter invalid_lengths;        // any other length

  Counter introductions;    // requests whose target was found: one pair sent each
  Counter unknown_targets;  // requests whose target was not found
  Counter send_failures;    // echoes and introductions the socket refused

  Counter registrations_refused;  // new clients the registry's limits kept out

  // Datagrams dropped over the per-endpoint budget: those received and not
  // served, and echoes and introductions not sent.
  Counter budget_drops;

  Counter clients;    // entries in the registry
  Counter addresses;  // public addresses in the registry

  // Messages to the service manager that its notify socket did not take.
  Counter notifications_dropped;

  Counter expiry_passes;  // passes over both registries
  Counter longest_expiry_pass_ns;

  // The same figures for the IPv6 socket; the ones above are the IPv4
  // socket's. `clients` and `addresses` are the IPv6 registry's.
  struct Ipv6Counters {
    Counter probes;                 // 1 byte
    Counter registrations;          // 2 bytes
    Counter introduction_requests;  // 20 bytes
    Counter invalid_lengths;        // any other length
    Counter introductions;
    Counter unknown_targets;
    Counter send_failures;
    Counter registrations_refused;
    Counter budget_drops;
    Counter clients;
    Counter addresses;
  };
  Ipv6Counters ipv6;
};

}  // namespace kestrum
