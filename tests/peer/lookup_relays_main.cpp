// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Looks up the set of relays NAME through both interfaces of the library and
// prints it, one endpoint a line ("a.b.c.d:port" or "[ipv6]:port"); the C++
// error on standard error and exit status 1 when the lookup fails; status 2
// when the two interfaces disagree: another endpoint, family or text.
// For the test with a DNS server of its own, run inside its network
// namespace.
//   kestrum_lookup_relays NAME
#include <kestrum/peer.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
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
    const kestrum_endpoint& c = c_relays[i];
    std::array<std::uint8_t, 16> octets;
    std::copy(std::begin(c.ip), std::end(c.ip), octets.begin());
    const peer::Address ip = c.family == KESTRUM_IPV6
                                 ? peer::Address::ipv6(octets)
                                 : peer::Address(c.ip[0], c.ip[1], c.ip[2], c.ip[3]);
    if (c.family != KESTRUM_IPV4 && c.family != KESTRUM_IPV6) return disagree("another family");
    if ((peer::Endpoint{.ip = ip, .port = c.port}) != relays[i]) return disagree("another set");
    char text[KESTRUM_ENDPOINT_TEXT_SIZE];
    if (kestrum_endpoint_format(c, text, sizeof text) != KESTRUM_OK ||
        peer::to_string(relays[i]) != text) {
      return disagree("another text");
    }
  }
  return 0;
}
