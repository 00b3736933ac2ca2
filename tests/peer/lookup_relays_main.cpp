// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Looks up the set of relays NAME through both interfaces of the library and
// prints it, one endpoint a line; the C++ error on standard error and exit
// status 1 when the lookup fails; status 2 when the two interfaces disagree.
// For the test with a DNS server of its own, run inside its network
// namespace.
//   kestrum_lookup_relays NAME
#include <kestrum/peer.h>

#include <cstdio>
#include <kestrum/peer.hpp>
#include <string>
#include <vector>

namespace {

int disagree(const char* what) {
  std::fprintf(stderr, "C interface: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kestrum_lookup_relays NAME\n", stderr);
    return 2;
  }
  namespace peer = kestrum::peer;
  const auto found = peer::lookup_relays(argv[1]);
  std::size_t count = 0;
  if (const auto* error = std::get_if<std::string>(&found)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    char reason[1024];
    const int status = kestrum_lookup_relays(argv[1], nullptr, 0, &count, reason, sizeof reason);
    if (status != KESTRUM_ERROR_NOT_FOUND || count != 0)
      return disagree("no KESTRUM_ERROR_NOT_FOUND");
    if (*error != reason) return disagree("another reason");
    return 1;
  }
  const auto& relays = std::get<std::vector<peer::Endpoint>>(found);
  for (const peer::Endpoint& relay : relays) std::printf("%s\n", peer::to_string(relay).c_str());

  // Too small a buffer says how large it must be; one that large gets the set.
  std::vector<kestrum_endpoint> c_relays(relays.size());
  if (kestrum_lookup_relays(argv[1], c_relays.data(), relays.size() - 1, &count, nullptr, 0) !=
          KESTRUM_ERROR_BUFFER ||
      count != relays.size()) {
    return disagree("no KESTRUM_ERROR_BUFFER with the size needed");
  }
  if (kestrum_lookup_relays(argv[1], c_relays.data(), c_relays.size(), &count, nullptr, 0) !=
          KESTRUM_OK ||
      count != relays.size()) {
    return disagree("no KESTRUM_OK with the size needed");
  }
  for (std::size_t i = 0; i < count; ++i) {
    const peer::Endpoint relay{
        .ip = {c_relays[i].ip[0], c_relays[i].ip[1], c_relays[i].ip[2], c_relays[i].ip[3]},
        .port = c_relays[i].port};
    if (relay != relays[i]) return disagree("another set");
  }
  return 0;
}
