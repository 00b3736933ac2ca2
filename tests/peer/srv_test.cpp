// SPDX-License-Identifier: Apache-2.0
// Copyright 2026 The kestrum authors
#include "peer/srv.h"

#include <gtest/gtest.h>
#include <kestrum/peer.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/guarded_bytes.h"

namespace kestrum::peer {
namespace {

using Bytes = std::vector<std::byte>;

// Responses of dnsmasq 2.90 (Debian's dnsmasq-base) to SRV queries without
// EDNS, as res_nquery sends them, recorded from a UDP socket in a network
// namespace of their own where dnsmasq ran with
//   local=/test/
//   srv-host=_kestrum._udp.relays.test,relay2.relays.test,14763,10,5
//   srv-host=_kestrum._udp.relays.test,relay1.relays.test,14764,20,0
//   srv-host=_kestrum._udp.relays.test,relay3.relays.test,14763,0,0
//   host-record=relay1.relays.test,192.0.2.11
//   host-record=relay2.relays.test,192.0.2.22
//   host-record=relay2.relays.test,192.0.2.2
//   srv-host=_kestrum._udp.bare.test,relay9.bare.test,4000
//   srv-host=_kestrum._udp.none.test
// and --no-resolv --no-hosts. dnsmasq shuffles the records of each answer;
// it points the owner names at the question and the additional section's
// names into the SRV data, and gives no address for relay3 and relay9.
// _kestrum._udp.relays.test, 205 bytes
constexpr std::uint8_t kRelays[] = {
    0x4b, 0x53, 0x85, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x08, 0x5f, 0x6b, 0x65,
    0x73, 0x74, 0x72, 0x75, 0x6d, 0x04, 0x5f, 0x75, 0x64, 0x70, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79,
    0x73, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x21, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x21, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x39, 0xab, 0x06, 0x72, 0x65,
    0x6c, 0x61, 0x79, 0x33, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x73, 0x04, 0x74, 0x65, 0x73, 0x74,
    0x00, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x14, 0x00,
    0x00, 0x39, 0xac, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x31, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79,
    0x73, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x1a, 0x00, 0x0a, 0x00, 0x05, 0x39, 0xab, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x32,
    0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x73, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0xc0, 0x63, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x0b, 0xc0, 0x89, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x16, 0xc0, 0x89, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x02,
};

// _kestrum._udp.bare.test, 77 bytes
constexpr std::uint8_t kBare[] = {
    0x4b, 0x53, 0x85, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x5f, 0x6b, 0x65,
    0x73, 0x74, 0x72, 0x75, 0x6d, 0x04, 0x5f, 0x75, 0x64, 0x70, 0x04, 0x62, 0x61, 0x72, 0x65, 0x04,
    0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x21, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x0f, 0xa0, 0x06, 0x72, 0x65, 0x6c, 0x61,
    0x79, 0x39, 0x04, 0x62, 0x61, 0x72, 0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00,
};

// _kestrum._udp.none.test, 60 bytes
constexpr std::uint8_t kNone[] = {
    0x4b, 0x53, 0x85, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x08, 0x5f, 0x6b,
    0x65, 0x73, 0x74, 0x72, 0x75, 0x6d, 0x04, 0x5f, 0x75, 0x64, 0x70, 0x04, 0x6e, 0x6f, 0x6e,
    0x65, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x21, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x21,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
};

// _kestrum._udp.nothing.test, 44 bytes
constexpr std::uint8_t kNxdomain[] = {
    0x4b, 0x53, 0x81, 0x83, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x5f, 0x6b,
    0x65, 0x73, 0x74, 0x72, 0x75, 0x6d, 0x04, 0x5f, 0x75, 0x64, 0x70, 0x07, 0x6e, 0x6f, 0x74,
    0x68, 0x69, 0x6e, 0x67, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x21, 0x00, 0x01,
};

// _KESTRUM._udp.Relays.TEST, 205 bytes
constexpr std::uint8_t kRelaysShuffled[] = {
    0x4b, 0x53, 0x85, 0x80, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x08, 0x5f, 0x4b, 0x45,
    0x53, 0x54, 0x52, 0x55, 0x4d, 0x04, 0x5f, 0x75, 0x64, 0x70, 0x06, 0x52, 0x65, 0x6c, 0x61, 0x79,
    0x73, 0x04, 0x54, 0x45, 0x53, 0x54, 0x00, 0x00, 0x21, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x21, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x14, 0x00, 0x00, 0x39, 0xac, 0x06, 0x72, 0x65,
    0x6c, 0x61, 0x79, 0x31, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x73, 0x04, 0x74, 0x65, 0x73, 0x74,
    0x00, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x0a, 0x00,
    0x05, 0x39, 0xab, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x32, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79,
    0x73, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x00, 0x39, 0xab, 0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x33,
    0x06, 0x72, 0x65, 0x6c, 0x61, 0x79, 0x73, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0xc0, 0x63, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x02, 0xc0, 0x63, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x16, 0xc0, 0x3d, 0x00,
    0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x0b,
};

// _kestrum._udp.dual.test, 207 bytes, from dnsmasq with
//   srv-host=_kestrum._udp.dual.test,both.dual.test,14763
//   srv-host=_kestrum._udp.dual.test,v6.dual.test,14764
//   host-record=both.dual.test,192.0.2.31,2001:db8::31
//   host-record=both.dual.test,2001:db8::3
//   host-record=v6.dual.test,2001:db8::32
// recorded as the others: A and AAAA records in the additional section.
constexpr std::uint8_t kDual[] = {
    0x4b, 0x53, 0x85, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x08, 0x5f, 0x6b, 0x65,
    0x73, 0x74, 0x72, 0x75, 0x6d, 0x04, 0x5f, 0x75, 0x64, 0x70, 0x04, 0x64, 0x75, 0x61, 0x6c, 0x04,
    0x74, 0x65, 0x73, 0x74, 0x00, 0x00, 0x21, 0x00, 0x01, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x39, 0xac, 0x02, 0x76, 0x36, 0x04, 0x64,
    0x75, 0x61, 0x6c, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0xc0, 0x0c, 0x00, 0x21, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x39, 0xab, 0x04, 0x62, 0x6f, 0x74, 0x68,
    0x04, 0x64, 0x75, 0x61, 0x6c, 0x04, 0x74, 0x65, 0x73, 0x74, 0x00, 0xc0, 0x5b, 0x00, 0x01, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x1f, 0xc0, 0x5b, 0x00, 0x1c, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0xc0, 0x5b, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x03, 0xc0, 0x3b, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x20,
    0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x32,
};

template <std::size_t N>
Bytes bytes(const std::uint8_t (&data)[N]) {
  Bytes out;
  for (const std::uint8_t b : data) out.push_back(std::byte{b});
  return out;
}

Bytes resized(Bytes message, std::size_t size) {
  message.resize(size);
  return message;
}

// `message` with the bytes from `offset` on replaced by `values`.
Bytes with(Bytes message, std::size_t offset, std::initializer_list<std::uint8_t> values) {
  for (const std::uint8_t b : values) message.at(offset++) = std::byte{b};
  return message;
}

// Parsed from a copy that ends at an inaccessible page, so that a read past
// the end inside libresolv faults.
std::variant<SrvResponse, std::string> parse(const Bytes& message, std::string_view name) {
  const testing::GuardedBytes guarded(message);
  return parse_srv_response(guarded.view(), name);
}

constexpr std::string_view kRelaysName = "_kestrum._udp.relays.test";
constexpr std::string_view kBareName = "_kestrum._udp.bare.test";

constexpr std::array<std::uint8_t, 4> ip(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                         std::uint8_t d) {
  return {a, b, c, d};
}

// An address record of the additional section for kBare's target (a pointer
// to it at 59), of `type` (1 A, 28 AAAA) and `klass`, with `data`.
Bytes address_record(std::uint8_t type, const std::vector<std::uint8_t>& data,
                     std::uint8_t klass = 1) {
  const std::vector<std::uint8_t> head = {
      0xc0, 0x3b, 0x00, type, 0x00, klass, 0x00, 0x00, 0x00, 0x00, 0x00,
      static_cast<std::uint8_t>(data.size())};
  Bytes record;
  for (const std::uint8_t b : head) record.push_back(std::byte{b});
  for (const std::uint8_t b : data) record.push_back(std::byte{b});
  return record;
}

std::vector<std::uint8_t> octets(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> out(size, 0);
  if (size > 0) out[0] = first;
  return out;
}

// 2001:db8::`last`, as an AAAA record's data and as an address.
std::vector<std::uint8_t> aaaa(std::uint8_t last) {
  return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}
Address ip6(std::uint8_t last) {
  return Address::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}

// kBare, its one SRV record naming relay9.bare.test at port 4000, with
// `records` in its additional section.
Bytes bare_with(std::initializer_list<Bytes> records) {
  Bytes message = with(bytes(kBare), 11, {static_cast<std::uint8_t>(records.size())});
  for (const Bytes& record : records) message.insert(message.end(), record.begin(), record.end());
  return message;
}

TEST(SrvResponse, ReadsRecordedResponses) {
  struct Case {
    const char* what;
    Bytes message;
    std::string_view name;
    std::vector<SrvRecord> records;
    std::vector<AddressRecord> addresses;
  };
  const std::vector<SrvRecord> relays = {
      {.priority = 0, .weight = 0, .port = 14763, .target = "relay3.relays.test"},
      {.priority = 20, .weight = 0, .port = 14764, .target = "relay1.relays.test"},
      {.priority = 10, .weight = 5, .port = 14763, .target = "relay2.relays.test"}};
  const Case cases[] = {
      {"three records, addresses for two targets",
       bytes(kRelays),
       kRelaysName,
       relays,
       {{.name = "relay1.relays.test", .ip = ip(192, 0, 2, 11)},
        {.name = "relay2.relays.test", .ip = ip(192, 0, 2, 22)},
        {.name = "relay2.relays.test", .ip = ip(192, 0, 2, 2)}}},
      {"the same, shuffled, asked in other case",
       bytes(kRelaysShuffled),
       kRelaysName,
       {relays[1], relays[2], relays[0]},
       {{.name = "relay2.relays.test", .ip = ip(192, 0, 2, 2)},
        {.name = "relay2.relays.test", .ip = ip(192, 0, 2, 22)},
        {.name = "relay1.relays.test", .ip = ip(192, 0, 2, 11)}}},
      {"no additional section",
       bytes(kBare),
       kBareName,
       {{.priority = 0, .weight = 0, .port = 4000, .target = "relay9.bare.test"}},
       {}},
      {"no service: target \".\"",
       bytes(kNone),
       "_kestrum._udp.none.test",
       {{.priority = 0, .weight = 0, .port = 1, .target = ""}},
       {}},
      {"asked for another name", bytes(kBare), kRelaysName, {}, {}},
      {"A and AAAA records",
       bytes(kDual),
       "_kestrum._udp.dual.test",
       {{.priority = 0, .weight = 0, .port = 14764, .target = "v6.dual.test"},
        {.priority = 0, .weight = 0, .port = 14763, .target = "both.dual.test"}},
       {{.name = "both.dual.test", .ip = ip(192, 0, 2, 31)},
        {.name = "both.dual.test", .ip = ip6(0x31)},
        {.name = "both.dual.test", .ip = ip6(3)},
        {.name = "v6.dual.test", .ip = ip6(0x32)}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.message, c.name);
    const auto* response = std::get_if<SrvResponse>(&parsed);
    ASSERT_NE(response, nullptr) << c.what << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(response->records, c.records) << c.what;
    EXPECT_EQ(response->addresses, c.addresses) << c.what;
  }
}

TEST(SrvResponse, RefusesMalformedResponses) {
  // kBare: header 0-11, question 12-40, its answer's owner 41-42 (a pointer
  // to the question), type 43-44, class 45-46, data length 51-52, priority,
  // weight and port 53-58, target 59-76. kRelays: its last A record's data
  // length at 199-200, the address at 201-204.
  const Bytes bare = bytes(kBare);
  const Bytes relays = bytes(kRelays);
  constexpr std::string_view kMalformed = "malformed DNS response";
  struct Case {
    const char* what;
    Bytes message;
    std::string_view error;
  };
  const Case cases[] = {
      {"empty", {}, kMalformed},
      {"a header alone, short", Bytes(bare.begin(), bare.begin() + 11), kMalformed},
      {"a query, not a response", with(bare, 2, {0x05}), kMalformed},
      {"one byte too many", resized(bare, 78), kMalformed},
      {"one answer more than there is", with(bare, 7, {0x02}), kMalformed},
      {"an additional record more than there is", with(bare, 11, {0x01}), kMalformed},
      {"owner name pointing at itself", with(bare, 41, {0xc0, 0x29}), kMalformed},
      {"owner name pointing past the end", with(bare, 41, {0xc0, 0xff}), kMalformed},
      {"owner name pointing at the end", with(bare, 41, {0xc0, 0x4d}), kMalformed},
      {"pointer into the pointer's own second byte", with(bare, 41, {0xc0, 0x2a}), kMalformed},
      {"reserved label type", with(bare, 12, {0x40}), kMalformed},
      {"label running past the question", with(bare, 12, {0x3f}), kMalformed},
      {"SRV data one byte longer than its target", with(resized(bare, 78), 51, {0x00, 0x19}),
       kMalformed},
      {"SRV data without a target", with(resized(bare, 59), 51, {0x00, 0x06}), kMalformed},
      {"SRV data running past the end", with(bare, 51, {0x00, 0x19}), kMalformed},
      {"SRV target pointing at itself",
       with(with(resized(bare, 61), 51, {0x00, 0x08}), 59, {0xc0, 0x3b}), kMalformed},
      {"A data of 5 bytes", with(resized(relays, 206), 199, {0x00, 0x05}), kMalformed},
      {"A data of 3 bytes", with(resized(relays, 204), 199, {0x00, 0x03}), kMalformed},
      {"A data of 16 bytes", bare_with({address_record(1, octets(16, 0x20))}), kMalformed},
      {"AAAA data of 4 bytes", with(relays, 191, {0x00, 0x1c}), kMalformed},
      {"AAAA data of 15 bytes", bare_with({address_record(28, octets(15, 0x20))}), kMalformed},
      {"AAAA data of 17 bytes", bare_with({address_record(28, octets(17, 0x20))}), kMalformed},
      {"AAAA data of 0 bytes", bare_with({address_record(28, {})}), kMalformed},
      {"AAAA data running past the end",
       resized(bare_with({address_record(28, octets(16, 0x20))}), 77 + 12 + 15), kMalformed},
      {"truncated (TC)", with(bare, 2, {0x87}), "truncated DNS response"},
      {"NXDOMAIN, recorded", bytes(kNxdomain), "DNS server answered NXDOMAIN"},
      {"SERVFAIL", with(bare, 3, {0x82}), "DNS server answered SERVFAIL"},
      {"response code 9", with(bare, 3, {0x89}), "DNS server answered RCODE 9"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.message, kBareName);
    const auto* error = std::get_if<std::string>(&parsed);
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(*error, c.error) << c.what;
  }
}

TEST(SrvResponse, RefusesEveryPrefixOfARecording) {
  for (const Bytes& message : {bytes(kRelays), bytes(kBare), bytes(kNone), bytes(kDual)}) {
    for (std::size_t size = 0; size < message.size(); ++size) {
      const auto parsed =
          parse(Bytes(message.begin(), message.begin() + static_cast<long>(size)), kRelaysName);
      EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << size << " of " << message.size();
    }
  }
}

// kBare with `extra` bytes inside the SRV data after its target, and an
// additional A record for the target, 192.0.2.9, after them.
Bytes bare_with_bytes_after_the_target(std::initializer_list<std::uint8_t> extra) {
  Bytes message = with(bytes(kBare), 51, {0x00, static_cast<std::uint8_t>(0x18 + extra.size())});
  message = with(message, 11, {0x01});
  for (const std::uint8_t b : extra) message.push_back(std::byte{b});
  constexpr std::uint8_t kAddressRecord[] = {0xc0, 0x3b, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x04, 0xc0, 0x00, 0x02, 0x09};
  for (const std::uint8_t b : kAddressRecord) message.push_back(std::byte{b});
  return message;
}

// The SRV data ends where its target does, wherever the record is, and a
// response may be its header alone.
TEST(SrvResponse, BoundariesOfTheSrvDataAndOfTheMessage) {
  const Bytes bare = bytes(kBare);
  constexpr std::string_view kMalformed = "malformed DNS response";
  const auto parsed_whole = parse(bare_with_bytes_after_the_target({}), kBareName);
  const auto* whole = std::get_if<SrvResponse>(&parsed_whole);
  ASSERT_NE(whole, nullptr) << std::get<std::string>(parsed_whole);
  EXPECT_EQ(whole->records,
            (std::vector<SrvRecord>{
                {.priority = 0, .weight = 0, .port = 4000, .target = "relay9.bare.test"}}));
  EXPECT_EQ(whole->addresses,
            (std::vector<AddressRecord>{{.name = "relay9.bare.test", .ip = ip(192, 0, 2, 9)}}));

  // A header alone: an answer with nothing in it, unless it says otherwise.
  const Bytes header = with(resized(bare, 12), 4, {0x00, 0x00, 0x00, 0x00});
  const auto parsed_header = parse(header, kBareName);
  const auto* empty = std::get_if<SrvResponse>(&parsed_header);
  ASSERT_NE(empty, nullptr) << std::get<std::string>(parsed_header);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_TRUE(empty->addresses.empty());

  struct Case {
    const char* what;
    Bytes message;
    std::string_view error;
  };
  const Case cases[] = {
      {"a byte after the target, then an A record", bare_with_bytes_after_the_target({0x00}),
       kMalformed},
      {"a name after the target, then an A record",
       bare_with_bytes_after_the_target({0x01, 0x61, 0x00}), kMalformed},
      {"a byte after a compressed target",
       with(with(resized(bare, 62), 51, {0x00, 0x09}), 59, {0xc0, 0x1a, 0x00}), kMalformed},
      {"a header alone, one answer announced", with(header, 7, {0x01}), kMalformed},
      {"a header alone, NXDOMAIN", with(header, 3, {0x83}), "DNS server answered NXDOMAIN"},
      {"a header alone, a query", with(header, 2, {0x05}), kMalformed},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.message, kBareName);
    const auto* error = std::get_if<std::string>(&parsed);
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(*error, c.error) << c.what;
  }
}

TEST(SrvResponse, SkipsRecordsOfOtherNamesTypesAndClasses) {
  const Bytes bare = bytes(kBare);
  const Bytes relays = bytes(kRelays);
  struct Case {
    const char* what;
    Bytes message;
    std::string_view name;
    std::size_t records;
    std::size_t addresses;
    std::string_view target = "";  // of the first record, when given
  };
  const Case cases[] = {
      {"owner bare.test (pointer into the question)", with(bare, 41, {0xc0, 0x1a}), kBareName, 0,
       0},
      {"type TXT", with(bare, 43, {0x00, 0x10}), kBareName, 0, 0},
      {"class CH", with(bare, 45, {0x00, 0x03}), kBareName, 0, 0},
      {"target compressed into the question: bare.test",
       with(with(resized(bare, 61), 51, {0x00, 0x08}), 59, {0xc0, 0x1a}), kBareName, 1, 0,
       "bare.test"},
      {"last A record of class CH", with(relays, 193, {0x00, 0x03}), kRelaysName, 3, 2},
      {"last A record of type 29 (LOC)", with(relays, 191, {0x00, 0x1d}), kRelaysName, 3, 2},
      {"AAAA of class CH", bare_with({address_record(28, octets(16, 0x20), 3)}), kBareName, 1, 0},
      // ::ffff:192.0.2.9 names no IPv6 host, and an AAAA record is no A record.
      {"AAAA of an IPv4-mapped address",
       bare_with({address_record(28, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9})}),
       kBareName, 1, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.message, c.name);
    const auto* response = std::get_if<SrvResponse>(&parsed);
    ASSERT_NE(response, nullptr) << c.what << ": " << std::get<std::string>(parsed);
    EXPECT_EQ(response->records.size(), c.records) << c.what;
    EXPECT_EQ(response->addresses.size(), c.addresses) << c.what;
    if (!c.target.empty()) {
      EXPECT_EQ(response->records.at(0).target, c.target) << c.what;
    }
  }
}

TEST(RelaySet, OneEndpointPerRecordTheSameForEveryOrder) {
  const Endpoint relay1{.ip = ip(192, 0, 2, 11), .port = 14764};
  const Endpoint relay2{.ip = ip(192, 0, 2, 2), .port = 14763};  // the lower of its two
  // relay3 has no address: the caller resolves it first.
  const std::vector<Endpoint> expected = {relay2, relay1};
  for (const Bytes& message : {bytes(kRelays), bytes(kRelaysShuffled)}) {
    auto parsed = parse(message, kRelaysName);
    SrvResponse& response = std::get<SrvResponse>(parsed);
    EXPECT_EQ(relay_set(response), expected);

    // Any order of records and addresses gives the same set.
    response.records.push_back(response.records[0]);  // a duplicate
    response.records.push_back({.priority = 1, .weight = 1, .port = 14763, .target = ""});
    response.records.push_back(
        {.priority = 1, .weight = 1, .port = 0, .target = "relay1.relays.test"});
    response.addresses.push_back({.name = "elsewhere.test", .ip = ip(10, 0, 0, 1)});
    std::mt19937 random(16);
    for (int round = 0; round < 50; ++round) {
      std::ranges::shuffle(response.records, random);
      std::ranges::shuffle(response.addresses, random);
      ASSERT_EQ(relay_set(response), expected) << round;
    }
  }
}

TEST(SrvResponse, ReadsAaaaRecordsBesideARecords) {
  const std::string target = "relay9.bare.test";
  const auto parsed =
      parse(bare_with({address_record(28, aaaa(9)), address_record(1, {192, 0, 2, 9}),
                       address_record(28, aaaa(1))}),
            kBareName);
  const auto* response = std::get_if<SrvResponse>(&parsed);
  ASSERT_NE(response, nullptr) << std::get<std::string>(parsed);
  EXPECT_EQ(response->addresses,
            (std::vector<AddressRecord>{{.name = target, .ip = ip6(9)},
                                        {.name = target, .ip = ip(192, 0, 2, 9)},
                                        {.name = target, .ip = ip6(1)}}));
  EXPECT_EQ(relay_set(*response), (std::vector<Endpoint>{{.ip = ip(192, 0, 2, 9), .port = 4000},
                                                         {.ip = ip6(1), .port = 4000}}));

  const auto recorded = parse(bytes(kDual), "_kestrum._udp.dual.test");
  ASSERT_TRUE(std::holds_alternative<SrvResponse>(recorded));
  EXPECT_EQ(relay_set(std::get<SrvResponse>(recorded)),
            (std::vector<Endpoint>{{.ip = ip(192, 0, 2, 31), .port = 14763},
                                   {.ip = ip6(3), .port = 14763},
                                   {.ip = ip6(0x32), .port = 14764}}));

  const auto only_ipv6 = parse(bare_with({address_record(28, aaaa(7))}), kBareName);
  ASSERT_TRUE(std::holds_alternative<SrvResponse>(only_ipv6));
  EXPECT_EQ(relay_set(std::get<SrvResponse>(only_ipv6)),
            (std::vector<Endpoint>{{.ip = ip6(7), .port = 4000}}));
}

// Each target is a relay of each family it has an address of, at the lowest
// address of that family; IPv4 sorts before IPv6, whatever the octets.
TEST(RelaySet, ATargetOfBothFamiliesIsTwoRelaysTheLowestOfEach) {
  struct Case {
    const char* what;
    std::vector<SrvRecord> records;
    std::vector<AddressRecord> addresses;
    std::vector<Endpoint> expected;
  };
  const auto record = [](std::string target, std::uint16_t port) {
    return SrvRecord{.priority = 0, .weight = 0, .port = port, .target = std::move(target)};
  };
  const Case cases[] = {
      {"IPv4 only",
       {record("a", 1)},
       {{.name = "a", .ip = ip(10, 0, 0, 9)}, {.name = "a", .ip = ip(10, 0, 0, 2)}},
       {{.ip = ip(10, 0, 0, 2), .port = 1}}},
      {"IPv6 only",
       {record("a", 1)},
       {{.name = "a", .ip = ip6(9)}, {.name = "a", .ip = ip6(5)}},
       {{.ip = ip6(5), .port = 1}}},
      {"both families, two of each",
       {record("a", 1)},
       {{.name = "a", .ip = ip6(9)},
        {.name = "a", .ip = ip(200, 0, 0, 9)},
        {.name = "a", .ip = ip6(5)},
        {.name = "a", .ip = ip(200, 0, 0, 2)}},
       {{.ip = ip(200, 0, 0, 2), .port = 1}, {.ip = ip6(5), .port = 1}}},
      {"a target of each kind",
       {record("v4", 1), record("v6", 2), record("both", 3), record("both", 4)},
       {{.name = "both", .ip = ip6(3)},
        {.name = "v6", .ip = ip6(2)},
        {.name = "both", .ip = ip(10, 0, 0, 3)},
        {.name = "v4", .ip = ip(10, 0, 0, 1)}},
       {{.ip = ip(10, 0, 0, 1), .port = 1},
        {.ip = ip(10, 0, 0, 3), .port = 3},
        {.ip = ip(10, 0, 0, 3), .port = 4},
        {.ip = ip6(2), .port = 2},
        {.ip = ip6(3), .port = 3},
        {.ip = ip6(3), .port = 4}}},
      {"two targets at one IPv6 address and port: one relay",
       {record("a", 1), record("b", 1), record("", 1), record("a", 0)},
       {{.name = "a", .ip = ip6(1)}, {.name = "b", .ip = ip6(1)}},
       {{.ip = ip6(1), .port = 1}}},
      {"the other family's addresses of other targets do not count",
       {record("a", 1), record("b", 2)},
       {{.name = "a", .ip = ip6(8)},
        {.name = "b", .ip = ip6(1)},
        {.name = "b", .ip = ip(9, 9, 9, 9)},
        {.name = "c", .ip = ip6(0)},
        {.name = "c", .ip = ip(1, 1, 1, 1)}},
       {{.ip = ip(9, 9, 9, 9), .port = 2}, {.ip = ip6(1), .port = 2}, {.ip = ip6(8), .port = 1}}},
  };
  std::mt19937 random(31);
  for (const Case& c : cases) {
    SrvResponse response{.records = c.records, .addresses = c.addresses};
    EXPECT_EQ(relay_set(response), c.expected) << c.what;
    for (int round = 0; round < 20; ++round) {
      std::ranges::shuffle(response.records, random);
      std::ranges::shuffle(response.addresses, random);
      ASSERT_EQ(relay_set(response), c.expected) << c.what << ", round " << round;
    }
  }
}

// The bound on a DNS answer: distinct pairs of target and port, up to
// kMaxRelays; repeats, "." and port 0 do not count.
TEST(RelaySet, CountsTheRelaysTheRecordsNameUpToTheMost) {
  SrvResponse response;
  const auto add = [&](std::string target, std::uint16_t port) {
    response.records.push_back(
        {.priority = 0, .weight = 0, .port = port, .target = std::move(target)});
  };
  for (std::size_t i = 1; i < kMaxRelays; ++i) add("r" + std::to_string(i) + ".test", 14763);
  add("r1.test", 14763);  // a repeat
  add("", 14763);         // no service
  add("r2.test", 0);      // no port
  EXPECT_EQ(named_relays(response), kMaxRelays - 1);
  add("r1.test", 14764);  // the same target at another port is another relay
  EXPECT_EQ(named_relays(response), kMaxRelays);
  add("r0.test", 14763);
  EXPECT_EQ(named_relays(response), kMaxRelays + 1);
  EXPECT_EQ(kMaxRelays, 64U);
}

TEST(RelaySet, SortsByAddressThenPortEachOnce) {
  const SrvResponse response{.records = {{.priority = 0, .weight = 0, .port = 2, .target = "b"},
                                         {.priority = 0, .weight = 0, .port = 1, .target = "b"},
                                         {.priority = 9, .weight = 9, .port = 1, .target = "a"},
                                         {.priority = 0, .weight = 0, .port = 7, .target = "c"},
                                         {.priority = 0, .weight = 0, .port = 7, .target = "c"}},
                             .addresses = {{.name = "a", .ip = ip(10, 0, 0, 9)},
                                           {.name = "b", .ip = ip(9, 0, 0, 200)},
                                           {.name = "c", .ip = ip(9, 0, 0, 200)}}};
  EXPECT_EQ(relay_set(response), (std::vector<Endpoint>{{.ip = ip(9, 0, 0, 200), .port = 1},
                                                        {.ip = ip(9, 0, 0, 200), .port = 2},
                                                        {.ip = ip(9, 0, 0, 200), .port = 7},
                                                        {.ip = ip(10, 0, 0, 9), .port = 1}}));
}

TEST(SrvName, TakesHostNamesOnly) {
  // 239 bytes: three labels of 63 and one of 47.
  std::string labels;
  for (int i = 0; i < 3; ++i) labels += std::string(63, 'b') + '.';
  labels += std::string(239 - labels.size(), 'c');
  struct Case {
    std::string name;
    std::optional<std::string_view> fault;
  };
  const Case cases[] = {
      {"example.net", std::nullopt},
      {"Relays-2_x.EXAMPLE.net", std::nullopt},
      {"net", std::nullopt},
      {std::string(63, 'a') + ".net", std::nullopt},
      {labels, std::nullopt},
      {std::string(239, 'a'), "label longer than 63 bytes"},
      {std::string(64, 'a') + ".net", "label longer than 63 bytes"},
      {labels + "c", "longer than 239 bytes"},
      {"", "empty"},
      {".", "empty label"},
      {".example.net", "empty label"},
      {"example..net", "empty label"},
      {"example.net.", "empty label"},  // the caller strips one final '.'
      {"exa mple.net", "bytes other than letters, digits, '-', '_' and '.'"},
      {std::string("example\0net", 11), "bytes other than letters, digits, '-', '_' and '.'"},
      {"a\\.b.net", "bytes other than letters, digits, '-', '_' and '.'"},
      {"exa\x7fmple.net", "bytes other than letters, digits, '-', '_' and '.'"},
      {"ex\nample.net", "bytes other than letters, digits, '-', '_' and '.'"},
      {"r\xc3\xa9seau.net", "bytes other than letters, digits, '-', '_' and '.'"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_fault(c.name), c.fault) << c.name;
}

// Only names refused before any query: these tests never reach a resolver.
TEST(LookupRelays, RefusesBadNamesBeforeAsking) {
  const auto found = lookup_relays("example..net");
  ASSERT_TRUE(std::holds_alternative<std::string>(found));
  EXPECT_EQ(std::get<std::string>(found), "not a DNS name: empty label");
  EXPECT_EQ(std::get<std::string>(lookup_relays(".")), "not a DNS name: empty");

  kestrum_endpoint relays[2];
  std::size_t count = 7;
  EXPECT_EQ(kestrum_lookup_relays("a b", relays, 2, &count, nullptr, 0), KESTRUM_ERROR_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(kestrum_lookup_relays(nullptr, relays, 2, &count, nullptr, 0), KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_lookup_relays("example.net", relays, 2, nullptr, nullptr, 0),
            KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_lookup_relays("example.net", nullptr, 2, &count, nullptr, 0),
            KESTRUM_ERROR_NULL);
  EXPECT_EQ(kestrum_lookup_relays("a..b", nullptr, 0, &count, nullptr, 0), KESTRUM_ERROR_NOT_FOUND);
  EXPECT_EQ(kestrum_lookup_relays("example.net", nullptr, 0, &count, nullptr, 1),
            KESTRUM_ERROR_NULL);
}

// The C lookup gives the reason the C++ one does, as much of it as fits.
TEST(LookupRelays, GivesTheSameReasonInC) {
  const std::string reason = std::get<std::string>(lookup_relays("a..b"));
  ASSERT_EQ(reason, "not a DNS name: empty label");
  struct Case {
    std::size_t size;  // of the reason's buffer
    std::string expected;
  };
  const Case cases[] = {
      {1, ""},
      {4, "not"},
      {reason.size(), reason.substr(0, reason.size() - 1)},
      {reason.size() + 1, reason},
      {512, reason},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.size, 'x');
    std::size_t count = 7;
    EXPECT_EQ(kestrum_lookup_relays("a..b", nullptr, 0, &count, buffer.data(), buffer.size()),
              KESTRUM_ERROR_NOT_FOUND)
        << c.size;
    EXPECT_STREQ(buffer.data(), c.expected.c_str()) << c.size;
  }
}

}  // namespace
}  // namespace kestrum::peer
