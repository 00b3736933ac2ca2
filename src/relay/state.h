// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// What the relay keeps from one datagram to the next: one record, owned by
// `main` for the life of the process and lent whole to the handler and the
// server loop.
#pragma once

#include "relay/budget.h"
#include "relay/counters.h"
#include "relay/local_addresses.h"
#include "relay/own_address.h"
#include "relay/registry.h"

namespace kestrum {

struct RelayState {
  OwnAddresses own;         // the socket addresses that are the relay's own, of both sockets
  LocalAddresses local{};   // the relay's addresses that clients registered at
  Connections connections;  // the registry
  // The IPv6 socket's: where its clients registered, and its registry. IPv6
  // clients are introduced to IPv6 clients only.
  LocalAddresses6 local6{};
  Connections6 connections6{};
  Budget budget;           // what each remote endpoint may still cause
  RelayCounters counters;  // read by the metrics and the notifier, written here only
};

}  // namespace kestrum
