// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Prints a set of relays in rendezvous order for one public address, one
// relay a line, home first: the relay set test's own view of where each peer
// must register and where it goes next, computed apart from kestrum-peer.
//
// Usage: rendezvous_order_tool ADDRESS RELAY-IP:PORT...
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "peer/rendezvous.h"

int main(int argc, char** argv) {
  using namespace kestrum::peer;
  const std::optional<Endpoint> address =
      argc > 1 ? parse_endpoint(std::string(argv[1]) + ":1") : std::nullopt;
  std::vector<Endpoint> relays;
  for (int i = 2; i < argc; ++i) {
    const std::optional<Endpoint> relay = parse_endpoint(argv[i]);
    if (!relay) {
      std::fprintf(stderr, "rendezvous_order_tool: not IP:PORT: %s\n", argv[i]);
      return 2;
    }
    relays.push_back(*relay);
  }
  if (!address || relays.empty()) {
    std::fputs("usage: rendezvous_order_tool ADDRESS RELAY-IP:PORT...\n", stderr);
    return 2;
  }
  for (const Endpoint& relay : rendezvous_order(relays, address->ip)) {
    std::printf("%s\n", to_string(relay).c_str());
  }
}
