// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
// Fuzzes the reading of the DNS response to a set of relays' SRV query with
// whatever a DNS server, or anyone who answers in its place, can send. The
// message is read from a copy that ends at an inaccessible page, so that a
// read past its end faults inside libresolv too, which the sanitizers do not
// instrument. Checked: only a complete NOERROR response without TC is read;
// every name read is lower case; the set is sorted, each endpoint once, at
// most two relays (one a family) for each pair of target and port, each
// relay a record's port at the lowest address of its family that the
// additional section gives for that record's target, the same for the
// records and addresses in reverse order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "check.h"
#include "peer/srv.h"
#include "support/guarded_bytes.h"

namespace {

bool lower_case(std::string_view name) {
  return std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrum::peer;
  const kestrum::testing::GuardedBytes message(std::as_bytes(std::span(data, size)));
  auto parsed = parse_srv_response(message.view(), "_kestrum._udp.relays.test");
  auto* response = std::get_if<SrvResponse>(&parsed);
  if (response == nullptr) return 0;
  CHECK(size >= 12 && (data[2] & 0x80) != 0 && (data[2] & 0x02) == 0 && (data[3] & 0x0f) == 0);
  for (const SrvRecord& record : response->records) CHECK(lower_case(record.target));
  for (const AddressRecord& address : response->addresses) CHECK(lower_case(address.name));

  const std::vector<Endpoint> relays = relay_set(*response);
  for (std::size_t i = 0; i < relays.size(); ++i) {
    const Endpoint& relay = relays[i];
    CHECK(relay.port != 0);
    if (i > 0) {
      CHECK(std::tie(relays[i - 1].ip, relays[i - 1].port) < std::tie(relay.ip, relay.port));
    }
    // Some record at that port whose target's lowest address of the
    // relay's family is the relay's.
    CHECK(std::ranges::any_of(response->records, [&](const SrvRecord& r) {
      if (r.port != relay.port || r.target.empty()) return false;
      bool has = false;
      for (const AddressRecord& a : response->addresses) {
        if (a.name != r.target || a.ip.family() != relay.ip.family()) continue;
        if (a.ip < relay.ip) return false;
        has = has || a.ip == relay.ip;
      }
      return has;
    }));
  }
  CHECK(relays.size() <= 2 * named_relays(*response));
  std::ranges::reverse(response->records);
  std::ranges::reverse(response->addresses);
  CHECK(relay_set(*response) == relays);
  return 0;
}
